#!/usr/bin/env bash
# The whole test suite from a fresh machine: packages, then the release
# build, the ASan+UBSan build and the TSan build, each with all its tests
# (the release one also builds and tries the Debian package), the build
# without tests and benchmark, every fuzz target for a short while (any
# crash, leak, time-out or out-of-memory fails), then the valgrind soak of
# session and primitive loops.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test

jobs=$(nproc)
[ "$jobs" -lt 4 ] && jobs=4

for flavour in release asan tsan; do
  echo "=== $flavour build"
  scripts/build.sh "$flavour"
  echo "=== $flavour tests"
  ctest --test-dir "build/$flavour" --output-on-failure -j "$jobs" --timeout 600
done

echo "=== build without tests and benchmark"
scripts/build.sh minimal

echo "=== fuzz targets, 20 s each"
scripts/fuzz.sh all 20

if [ -x scripts/soak.sh ]; then
  echo "=== valgrind soak"
  scripts/soak.sh build/release
fi
