#!/usr/bin/env bash
# Builds the release flavour and runs the benchmark inside a private
# network namespace: the plug-in's extended stat, space reservation, clone
# and NFSv3 session start and end against a direct libtirpc client sending
# the same RPCs to the same simulated array. Ends with a table of medians.
#   bench.sh [--no-build] [--build-dir DIR] [benchmark options...]
# DIR defaults to build/release (built by scripts/build.sh release unless
# --no-build); other arguments go to veltra_bench, e.g.
#   --benchmark_repetitions=5 --benchmark_filter=statx
set -euo pipefail
cd "$(dirname "$0")/.."

build=1
dir=build/release
while [ $# -gt 0 ]; do
  case "$1" in
    --no-build) build=0; shift ;;
    --build-dir) dir=${2:?--build-dir needs a directory}; shift 2 ;;
    *) break ;;
  esac
done

if [ "$build" = 1 ]; then
  if [ "$dir" = build/release ]; then
    scripts/build.sh release
  else
    cmake --build "$dir" -j "$(nproc)" --target veltra_bench
  fi
fi

dir=$(cd "$dir" && pwd)
bin=$dir/bench/veltra_bench
if [ ! -x "$bin" ]; then
  echo "bench.sh: no $bin (configured with -DBUILD_BENCH=OFF?)" >&2
  exit 1
fi
export VELTRA_ARRAY="$dir/array/veltra-array"
export VELTRA_PLUGIN="$dir/plugin/libveltraqznas.so"
export VELTRA_BENCH_IN_NETNS=1
exec tests/netns_run.sh "$bin" "$@"
