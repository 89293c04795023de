#!/usr/bin/env bash
# Builds the release flavour and runs the benchmark inside a private
# network namespace: the plug-in against a minimal libtirpc client that
# sends the same RPCs to the same simulated array, with client and
# simulator pinned to CPUs of their own.
#  - latency: extended stat, space reservation, clone, NFSv3 session start
#    and end, NFSv4.1 session start (one that finds its client record, and
#    a first start that registers the client), the NFSv4.1 primitives
#    (extended stat, reservation, clone within a folder, support check: one
#    COMPOUND each, against a minimal client sending the same COMPOUND on
#    one connection) and their times beside the NFSv3 ones for the same
#    file, the sides (plug-in, minimal
#    client, and an identical second minimal client as A/A control)
#    rotated operation by operation; the
#    paired ratio per round, its median and range, the CPU per operation of
#    each side, and the round-trip floor of the RPC library (NULL against a
#    canned-reply server) beside the simulator's CPU per RPC;
#  - scaling: 1, 4, 16 and 64 sessions in as many threads doing extended
#    stats, CPU-bound and latency-bound (the simulator delays every LOOKUP);
#  - versions: NFSv3 and NFSv4.1 statx, reserve and clone in one paired
#    phase, the plug-in beside the libtirpc minimal client and a bare-socket
#    minimal client (RPC records built by hand on a plain TCP socket, no
#    library client and its lock) with its twin as A/A control; median and
#    99th percentile;
#  - sessions: N threads (1, 4, 16; 64 on request) sharing one plug-in session against
#    N threads with a session each (and again, the A/A control): statx,
#    clone, and clones from a second datastore (the plug-in starts a
#    session to the source for each), NFSv3 and NFSv4.1; throughput ratio,
#    median, p99 and the longest single operation.
# Every latency figure has its p99 beside its median. The heap is glibc's
# default (the environment's malloc settings are removed here; the program
# calls no mallopt and prints what it finds); the latency tables show how
# often a plug-in request shrank the heap.
# A run whose A/A control drifts beyond 2 % reports itself unreliable.
# The full run takes about fifteen minutes, --quick about one.
#   bench.sh [--no-build] [--build-dir DIR] [benchmark options...]
# DIR defaults to build/release (built by scripts/build.sh release unless
# --no-build); other arguments go to veltra_bench (--help lists them), e.g.
#   --only=latency --rounds=11   or   --only=sessions,versions   or   --quick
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
# The host's heap as glibc makes it: trimmed at the top by default.
unset MALLOC_TRIM_THRESHOLD_ MALLOC_TOP_PAD_ MALLOC_MMAP_THRESHOLD_ MALLOC_MMAP_MAX_
case "${GLIBC_TUNABLES:-}" in *glibc.malloc.*) unset GLIBC_TUNABLES ;; esac
exec tests/netns_run.sh "$bin" "$@"
