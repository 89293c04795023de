#!/usr/bin/env bash
# The whole test suite from a fresh machine: packages, then the release
# build, the ASan+UBSan build and the TSan build, each with all its tests
# (the release one also builds and tries the Debian package), the build
# without tests and benchmark, every fuzz target for a short while (any
# crash, leak, time-out or out-of-memory fails), then the valgrind soak of
# session and primitive loops.
#
# The terminal gets one line per stage (name, result, time) and a closing
# table; what each stage printed (ctest's line per test case, the fuzz
# table, the soak's report) is in its log file, named on its line. A stage
# that fails shows its failures there too. Every stage runs (the tests of a
# flavour whose build failed are skipped); any failure makes the exit
# status 1. The last line is "N passed, N failed", counting test cases,
# fuzz targets and the soak.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test || exit 1

jobs=$(nproc)
[ "$jobs" -lt 4 ] && jobs=4
mkdir -p build/logs

names=() results=() times=() logs=()
passed=0 failed=0 status=0

# report NAME RESULT SECONDS LOG: one line now, one row of the closing table
report() {
  names+=("$1") results+=("$2") times+=("$3") logs+=("$4")
  printf '%-22s %-28s %5s s   %s\n' "$1" "$2" "$3" "$4"
}

# build FLAVOUR: scripts/build.sh into its log; 0 when it built
build() {
  local flavour=$1 log=build/logs/build-$1.log start rc=0
  start=$(date +%s)
  scripts/build.sh "$flavour" > "$log" 2>&1 || rc=$?
  if [ "$rc" -eq 0 ]; then
    report "$flavour build" "built" "$(( $(date +%s) - start ))" "$log"
  else
    report "$flavour build" "FAILED (exit $rc)" "$(( $(date +%s) - start ))" "$log"
    tail -20 "$log" | sed 's/^/    /'
    failed=$((failed + 1)) status=1
  fi
  return "$rc"
}

# tests FLAVOUR: every ctest case of the flavour, their lines in the log
tests() {
  local flavour=$1 log=build/logs/tests-$1.log start rc=0 summary total=0 bad=0 good
  start=$(date +%s)
  ctest --test-dir "build/$flavour" --output-on-failure -j "$jobs" --timeout 600 \
    > "$log" 2>&1 || rc=$?
  summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
  if [[ $summary =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
    bad=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]}
  fi
  good=$((total - bad))
  passed=$((passed + good)) failed=$((failed + bad))
  if [ "$rc" -eq 0 ] && [ "$total" -gt 0 ]; then
    report "$flavour tests" "$good of $total passed" "$(( $(date +%s) - start ))" "$log"
  else
    [ "$total" -eq 0 ] && failed=$((failed + 1))
    report "$flavour tests" "FAILED: $good of $total passed" "$(( $(date +%s) - start ))" "$log"
    sed -n '/^The following tests FAILED:/,$p' "$log" | head -40 | sed 's/^/    /'
    status=1
  fi
}

for flavour in release asan tsan; do
  if build "$flavour"; then
    tests "$flavour"
  else
    report "$flavour tests" "SKIPPED (no build)" 0 "-"
  fi
done

build minimal || true

# fuzz targets, 20 s each: one case per target
log=build/logs/fuzz.log
start=$(date +%s)
rc=0
scripts/fuzz.sh all 20 > "$log" 2>&1 || rc=$?
targets=$(grep -cE '^[a-z0-9_]+ +[0-9?]+ +[0-9?]+ +[0-9?]+ +[0-9?]+  (ok|FAILED)' "$log")
bad=$(grep -cE '^[a-z0-9_]+ +[0-9?]+ +[0-9?]+ +[0-9?]+ +[0-9?]+  FAILED' "$log")
if [ "$rc" -eq 0 ] && [ "$targets" -gt 0 ]; then
  passed=$((passed + targets))
  report "fuzz, 20 s each" "$targets of $targets targets clean" "$(( $(date +%s) - start ))" "$log"
else
  passed=$((passed + targets - bad)) failed=$((failed + (bad > 0 ? bad : 1)))
  report "fuzz, 20 s each" "FAILED: $bad of $targets targets" "$(( $(date +%s) - start ))" "$log"
  grep -E 'FAILED|error' "$log" | head -20 | sed 's/^/    /'
  status=1
fi

if [ -x scripts/soak.sh ]; then
  log=build/logs/soak.log
  start=$(date +%s)
  rc=0
  scripts/soak.sh build/release > "$log" 2>&1 || rc=$?
  if [ "$rc" -eq 0 ]; then
    passed=$((passed + 1))
    report "valgrind soak" "clean" "$(( $(date +%s) - start ))" "$log"
  else
    failed=$((failed + 1)) status=1
    report "valgrind soak" "FAILED (exit $rc)" "$(( $(date +%s) - start ))" "$log"
    tail -20 "$log" | sed 's/^/    /'
  fi
fi

echo
printf '%-22s %-28s %7s   %s\n' stage result time log
for i in "${!names[@]}"; do
  printf '%-22s %-28s %5s s   %s\n' "${names[$i]}" "${results[$i]}" "${times[$i]}" "${logs[$i]}"
done
echo
echo "$passed passed, $failed failed"
exit "$status"
