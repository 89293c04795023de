#!/usr/bin/env bash
# Configures and builds one flavour into build/<name>.
#   build.sh release | asan | tsan
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-release}
case "$flavour" in
  release) opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan)    opts=(-DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address -DBUILD_BENCH=OFF) ;;
  tsan)    opts=(-DCMAKE_BUILD_TYPE=Debug -DSANITIZE=thread -DBUILD_BENCH=OFF) ;;
  *) echo "usage: $0 release|asan|tsan" >&2; exit 2 ;;
esac
mkdir -p build
cmake -S . -B "build/$flavour" "${opts[@]}" > "build/$flavour.log" 2>&1 || { cat "build/$flavour.log"; exit 1; }
cmake --build "build/$flavour" -j "$(nproc)" >> "build/$flavour.log" 2>&1 || { tail -50 "build/$flavour.log"; exit 1; }
rm -f "build/$flavour.log"
