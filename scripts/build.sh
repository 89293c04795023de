#!/usr/bin/env bash
# Configures and builds one flavour into build/<name>, keeping the output
# in build/<name>.log.
#   build.sh release   optimised with debug information, tests and benchmark
#   build.sh asan      ASan + UBSan, tests
#   build.sh tsan      ThreadSanitizer, tests
#   build.sh minimal   optimised, without tests and benchmark (the demo's,
#                      and what a package is built from)
#   build.sh fuzz      clang, ASan + UBSan and libFuzzer: only the fuzz
#                      targets and their seed corpus
# BUILD_JOBS sets how many compilers run at once (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-release}
case "$flavour" in
  release) opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan)    opts=(-DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address -DBUILD_BENCH=OFF) ;;
  tsan)    opts=(-DCMAKE_BUILD_TYPE=Debug -DSANITIZE=thread -DBUILD_BENCH=OFF) ;;
  minimal) opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DBUILD_BENCH=OFF) ;;
  fuzz)    opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
                 -DSANITIZE=address -DBUILD_FUZZ=ON -DBUILD_TESTING=OFF -DBUILD_BENCH=OFF) ;;
  *) echo "usage: $0 release|asan|tsan|minimal|fuzz" >&2; exit 2 ;;
esac
targets=()
[ "$flavour" = fuzz ] && targets=(--target fuzz_all)
mkdir -p build
log=build/$flavour.log
echo "building $flavour into build/$flavour (${opts[*]}); output in $log"
start=$(date +%s)
cmake -S . -B "build/$flavour" "${opts[@]}" > "$log" 2>&1 || { cat "$log"; exit 1; }
cmake --build "build/$flavour" -j "${BUILD_JOBS:-$(nproc)}" "${targets[@]}" >> "$log" 2>&1 || { tail -50 "$log"; exit 1; }
echo "built $flavour in $(( $(date +%s) - start )) s"
