#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, scripts/build.sh fuzz) and runs one
# or every target for SECONDS each, at most N at once, each inside a
# private network namespace; prints per target its executions, executions
# per second, coverage and the failures found.
#   fuzz.sh [-j N] [TARGET|all] [SECONDS]   (default: half the cores, all, 600)
# Corpora grow in build/fuzz/corpus/<target> (from the seeds the build
# makes in build/fuzz/fuzz/seeds); failing inputs land in
# build/fuzz/artifacts/<target>/, logs in build/fuzz/logs/. Exits non-zero
# when any target found a crash, leak, time-out or out-of-memory.
set -euo pipefail
cd "$(dirname "$0")/.."

targets=(mount_mnt nfs3_lookup nfs3_getattr nfs3_vendor rpcb_getaddr universal_address
         portmap_getport rpc_transport compound41_res nfs41_offload nfs41_session_start nfs41_stateful
         fattr41 nfs41_shapes array_call)
usage() { echo "usage: $0 [-j N] [all|$(IFS='|'; echo "${targets[*]}")] [SECONDS]" >&2; exit 2; }
cores=$(nproc)
jobs=$(( cores / 2 ))
[ "$jobs" -ge 1 ] || jobs=1
case "${1:-}" in
  -j) [ $# -ge 2 ] || usage; jobs=$2; shift 2 ;;
  -j*) jobs=${1#-j}; shift ;;
esac
case "$jobs" in ''|*[!0-9]*|0) echo "-j takes a number of targets at once (1 or more), not '$jobs'" >&2; exit 2 ;; esac
which=${1:-all}
seconds=${2:-600}
if [ "$which" != all ]; then
  found=0
  for t in "${targets[@]}"; do [ "$t" = "$which" ] && found=1; done
  [ "$found" = 1 ] || usage
  targets=("$which")
fi
case "$seconds" in ''|*[!0-9]*) echo "SECONDS must be a number" >&2; exit 2 ;; esac

scripts/build.sh fuzz

root=$PWD/build/fuzz
mkdir -p "$root/logs"
# Each target's exit status goes to logs/<target>.rc; at most $jobs run
# at once.
run_target() {
  local t=$1 rc=0
  # One input running 10 s is a hang. The transport's records may be long
  # enough for its large-read path; its quarantined buffers keep the RSS
  # above half the limit, where libFuzzer would hand the allocator's memory
  # back every second (and the target fault it in again: half its speed).
  # Those buffers are small ones of several sizes, each chunk with its
  # redzones and the allocator's free lists per size: with the quarantine
  # full (256 MB of them) the process holds 400-500 MB, while an input
  # itself holds a few KiB; its limit leaves room for that.
  local extra=() rss=512
  [ "$t" = rpc_transport ] && extra=(-max_len=20000 -purge_allocator_interval=-1) && rss=1024
  VELTRA_FUZZ_ARRAY_EXPORT=$root/fuzz/seeds/array_call.export \
  tests/netns_run.sh "$root/fuzz/fuzz_$t" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb="$rss" -malloc_limit_mb=256 \
    -print_final_stats=1 -artifact_prefix="$root/artifacts/$t/" "${extra[@]}" \
    "$root/corpus/$t" "$root/fuzz/seeds/$t" > "$root/logs/$t.log" 2>&1 || rc=$?
  echo "$rc" > "$root/logs/$t.rc"
}
echo "fuzzing ${#targets[@]} target(s) for $seconds s each, $jobs at once"
running=0
for t in "${targets[@]}"; do
  mkdir -p "$root/corpus/$t" "$root/artifacts/$t"
  rm -f "$root/logs/$t.log" "$root/logs/$t.rc"
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_target "$t" &
  running=$((running + 1))
done
wait || true

failed=0
printf '%-20s %12s %10s %8s %8s  %s\n' target executions exec/s cov ft result
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  rc=$(cat "$root/logs/$t.rc" 2>/dev/null || echo "no exit status")
  log=$root/logs/$t.log
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  result=ok
  if [ "$rc" != 0 ]; then
    result=$(grep -m1 -oE 'ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|libFuzzer)[^(]*' "$log" ||
             grep -m1 -oE 'runtime error: .*|deadly signal|out-of-memory.*|timeout after.*' "$log" ||
             echo "exit $rc")
    result="FAILED: $result (see build/fuzz/logs/$t.log)"
    failed=1
  fi
  printf '%-20s %12s %10s %8s %8s  %s\n' "$t" "${execs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" "$result"
done
# The functions a target exists for, and how many of their edges its
# corpus now reaches: the corpus is run once more with libFuzzer's
# coverage listing (no mutation, a few seconds).
declare -A focus=(
  [rpc_transport]="send_and_receive read_replies take receive_record fail_connection usable_connection reconnect exchange"
  [nfs41_session_start]="CreateClient41 CreateSession41"
  [nfs41_offload]="send_session_compound_41 veltra_clonefile_41 veltra_clonefile_dry_run_41"
  [nfs41_stateful]="CreateSessionFlow41 CreateClientAndConfirmSession CreateSession41 RecoverSession41 ReestablishSession41 send_session_compound_41 Destroy41Client Destroy41ClientWithRetries veltra_clonefile_dry_run_41"
)
echo "edges covered of the functions each target is for:"
for t in "${targets[@]}"; do
  [ -n "${focus[$t]:-}" ] || continue
  listing=$root/logs/$t.coverage
  tests/netns_run.sh "$root/fuzz/fuzz_$t" -runs=0 -print_coverage=1 \
    "$root/corpus/$t" "$root/fuzz/seeds/$t" > "$listing" 2>&1 || true
  for f in ${focus[$t]}; do
    edges=$(grep -E '^(UN)?COVERED_FUNC: ' "$listing" | grep -E "edges: [0-9]+/[0-9]+ (.*::)?$f\(" |
            head -1 | sed -E 's/.*edges: ([0-9]+\/[0-9]+).*/\1/' || true)
    printf '  %-20s %-32s %s\n' "$t" "$f" "${edges:-not in the target}"
  done
done
exit "$failed"
