#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, scripts/build.sh fuzz) and runs one
# or every target for SECONDS each, all at once, inside a private network
# namespace; prints per target its executions, executions per second,
# coverage and the failures found.
#   fuzz.sh [TARGET|all] [SECONDS]        (default: all, 600)
# Corpora grow in build/fuzz/corpus/<target> (from the seeds the build
# makes in build/fuzz/fuzz/seeds); failing inputs land in
# build/fuzz/artifacts/<target>/, logs in build/fuzz/logs/. Exits non-zero
# when any target found a crash, leak, time-out or out-of-memory.
set -euo pipefail
cd "$(dirname "$0")/.."

targets=(mount_mnt nfs3_lookup nfs3_getattr nfs3_vendor rpcb_getaddr universal_address
         portmap_getport rpc_transport compound41_res nfs41_offload nfs41_session_start
         fattr41 nfs41_shapes array_call)
which=${1:-all}
seconds=${2:-600}
if [ "$which" != all ]; then
  found=0
  for t in "${targets[@]}"; do [ "$t" = "$which" ] && found=1; done
  [ "$found" = 1 ] || { echo "usage: $0 [all|${targets[*]// /|}] [SECONDS]" >&2; exit 2; }
  targets=("$which")
fi
case "$seconds" in ''|*[!0-9]*) echo "SECONDS must be a number" >&2; exit 2 ;; esac

scripts/build.sh fuzz

root=$PWD/build/fuzz
mkdir -p "$root/logs"
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$root/corpus/$t" "$root/artifacts/$t"
  rm -f "$root/logs/$t.log"
  # One input running 10 s is a hang. The transport's records may be long
  # enough for its large-read path.
  extra=()
  [ "$t" = rpc_transport ] && extra=(-max_len=20000)
  VELTRA_FUZZ_ARRAY_EXPORT=$root/fuzz/seeds/array_call.export \
  tests/netns_run.sh "$root/fuzz/fuzz_$t" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=512 -malloc_limit_mb=256 \
    -print_final_stats=1 -artifact_prefix="$root/artifacts/$t/" "${extra[@]}" \
    "$root/corpus/$t" "$root/fuzz/seeds/$t" > "$root/logs/$t.log" 2>&1 &
  pids+=($!)
done

failed=0
printf '%-20s %12s %10s %8s %8s  %s\n' target executions exec/s cov ft result
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  rc=0
  wait "${pids[$i]}" || rc=$?
  log=$root/logs/$t.log
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  result=ok
  if [ "$rc" -ne 0 ]; then
    result=$(grep -m1 -oE 'ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|libFuzzer)[^(]*' "$log" ||
             grep -m1 -oE 'runtime error: .*|deadly signal|out-of-memory.*|timeout after.*' "$log" ||
             echo "exit $rc")
    result="FAILED: $result (see build/fuzz/logs/$t.log)"
    failed=1
  fi
  printf '%-20s %12s %10s %8s %8s  %s\n' "$t" "${execs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" "$result"
done
exit "$failed"
