#!/usr/bin/env bash
# Valgrind memcheck soak of the plug-in, loaded by nashost, against the
# array simulator inside a private network namespace: 1,000 NFSv3 session
# starts and ends with 10,000 primitives among them (extended stats, space
# reservations, clones, dry-run clones, support checks, and failing ones:
# missing files and paths outside the mount point).
#   soak.sh BUILD_DIR
# Fails when memcheck reports any error or any definitely, indirectly or
# possibly lost byte, when a step's result is not the expected one, or
# when the descriptors open at exit differ from those of a short run of
# 10 starts and 10 primitives (they must not grow with the operations).
# A third run goes to a second simulator that misbehaves on every call of
# some procedures (closes the connection after answering the reachability
# call, so the session's first request connects again; sends every LOOKUP
# reply twice; puts an empty fragment before every vendor reply): the same
# results, over reconnections and stray replies.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" != "--in-namespace" ]; then
  if [ $# -ne 1 ] || [ ! -d "$1" ]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
  fi
  exec tests/netns_run.sh "$0" --in-namespace "$(cd "$1" && pwd)"
fi

bin=$2
array_bin=$bin/array/veltra-array
host_bin=$bin/host/nashost
plugin=$bin/plugin/libveltraqznas.so
for f in "$array_bin" "$host_bin" "$plugin"; do
  [ -e "$f" ] || { echo "soak: missing $f (build $bin first)" >&2; exit 1; }
done
command -v valgrind > /dev/null || { echo "soak: valgrind is not installed" >&2; exit 1; }

# libtirpc keeps a few blocks for the life of the library (descriptor lock
# tables, the reserved-port list, the shared null authenticator), reachable
# only from its own static data. Were it unmapped with the plug-in at
# Done, those blocks would turn into "definitely lost" the same 168 bytes
# whatever the number of operations. nashost links it for its probe, and
# preloading it as well keeps it mapped whatever nashost links, as in a
# host that uses it itself, so they stay reachable and no suppression is
# needed.
tirpc=$(ldd "$plugin" | awk '/libtirpc/ { print $3; exit }')
[ -e "$tirpc" ] || { echo "soak: cannot find the libtirpc of $plugin" >&2; exit 1; }

started=$(date +%s)
work=$(mktemp -d /tmp/veltra-soak.XXXXXX)
array_pid=
hostile_pid=
cleanup() {
  for pid in $array_pid $hostile_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  [ -n "${SOAK_KEEP:-}" ] && echo "soak: kept $work" || rm -rf "$work"
}
trap cleanup EXIT

# The datastore: one VM folder with a thin disk and a disk to reserve.
mkdir -p "$work/ds1/vm1"
truncate -s 16M "$work/ds1/vm1/disk-flat.vmdk"
head -c 4096 /dev/urandom | dd of="$work/ds1/vm1/disk-flat.vmdk" conv=notrunc status=none
truncate -s 1M "$work/ds1/vm1/thick-flat.vmdk"

start_array() { # address output-file [fault rules...]
  local addr=$1 out=$2
  shift 2
  local rules=()
  for r in "$@"; do rules+=(--fault "$r"); done
  "$array_bin" --addr "$addr" --array-id 0x00000000A11A0001 --export "/ds1=$work/ds1" \
    "${rules[@]}" > "$out" 2>&1 &
  started_pid=$!
  for _ in $(seq 100); do
    grep -q "^veltra-array ready" "$out" && break
    kill -0 "$started_pid" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -q "^veltra-array ready" "$out"; then
    echo "soak: the simulator on $addr did not start" >&2
    cat "$out" >&2
    exit 1
  fi
}
start_array 127.0.0.2 "$work/array.out"
array_pid=$started_pid
start_array 127.0.0.3 "$work/hostile-array.out" "nfs 0 closeafter" "nfs 3 dup" \
  "nfs 48732 malformed zerofrag"
hostile_pid=$started_pid

V=/vmfs/volumes/ds1
DISK=$V/vm1/disk-flat.vmdk
THICK=$V/vm1/thick-flat.vmdk
MISSING=$V/vm1/missing-flat.vmdk
OUTSIDE=/vmfs/volumes/ds2/vm1/disk-flat.vmdk

# Primitive k (0-9) of the mix: "STEP|EXPECTED RESULT". Clones alternate
# between two targets, so that later ones replace an existing file.
primitive() { # k target
  local k=$1 target=$V/vm1/clone-$2-flat.vmdk
  case $k in
    0) echo "statx s $DISK|VIX_OK" ;;
    1) echo "reserve s $THICK|VIX_OK" ;;
    2) echo "clone s $DISK $target|VIX_OK" ;;
    3) echo "support s statx|VIX_OK" ;;
    4) echo "statx s $V/vm1/clone-a-flat.vmdk|VIX_OK" ;; # made by the first 2
    5) echo "clone s $DISK $V/vm1/dry-flat.vmdk dryrun|VIX_OK" ;;
    6) echo "statx s $MISSING|VIX_E_FILE_NOT_FOUND" ;;
    7) echo "statx s $OUTSIDE|VIX_E_INVALID_ARG" ;;
    8) echo "reserve s $MISSING|VIX_E_FILE_NOT_FOUND" ;;
    9) echo "clone s $MISSING $target|VIX_E_FILE_NOT_FOUND" ;;
  esac
}

# Writes NAME.steps (the nashost script) and NAME.expected ("LABEL ->
# RESULT" per step, as nashost labels them: the step without options).
generate() { # name sessions primitives-per-session [array address]
  local name=$1 sessions=$2 per=$3 ip=${4:-127.0.0.2} n=0 i j line step
  {
    echo "init|VIX_OK"
    for ((i = 0; i < sessions; i++)); do
      echo "start s fs=NFS ip=$ip export=/ds1 mount=$V|VIX_OK"
      for ((j = 0; j < per; j++)); do
        primitive $((n % 10)) "$([ $((n / 10 % 2)) = 0 ] && echo a || echo b)"
        n=$((n + 1))
      done
      echo "end s|VIX_OK"
    done
    echo "done|returned"
  } > "$work/$name.pairs"
  cut -d'|' -f1 "$work/$name.pairs" > "$work/$name.steps"
  awk -F'|' '{
      step = $1
      sub(/ (fs|ip|export|mount)=[^ ]*/, "", step); sub(/ (fs|ip|export|mount)=[^ ]*/, "", step)
      sub(/ (fs|ip|export|mount)=[^ ]*/, "", step); sub(/ (fs|ip|export|mount)=[^ ]*/, "", step)
      sub(/ dryrun$/, "", step)
      print step " -> " $2
    }' "$work/$name.pairs" > "$work/$name.expected"
}

# Runs one script under memcheck; prints nothing, leaves NAME.out,
# NAME.valgrind and NAME.rc.
run() { # name
  local name=$1 rc=0
  # Without the descriptors this shell inherited, only nashost's own are
  # open at its exit.
  (
    for fd in $(ls /proc/$BASHPID/fd); do
      [ "$fd" -gt 2 ] && eval "exec $fd>&-"
    done
    LD_PRELOAD=$tirpc exec valgrind --leak-check=full --show-leak-kinds=definite,indirect,possible \
    --errors-for-leak-kinds=definite,indirect,possible --error-exitcode=99 --track-fds=yes \
    --num-callers=30 --keep-debuginfo=yes --log-file="$work/$name.valgrind" \
    "$host_bin" --quiet "$plugin" --script "$work/$name.steps"
  ) > "$work/$name.out" 2>&1 || rc=$?
  echo "$rc" > "$work/$name.rc"
}

# "N" of valgrind's "FILE DESCRIPTORS: N open (M std) at exit."
open_fds() { # name
  sed -n 's/.*FILE DESCRIPTORS: \([0-9]*\) open.*/\1/p' "$work/$1.valgrind" | tail -1
}

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

check() { # name
  local name=$1 rc
  rc=$(cat "$work/$name.rc")
  [ "$rc" = 0 ] || fail "$name: nashost under valgrind exited with $rc (99: memcheck error or leak)"
  grep -q "ERROR SUMMARY: 0 errors" "$work/$name.valgrind" ||
    fail "$name: memcheck errors: $(grep 'ERROR SUMMARY' "$work/$name.valgrind" | tail -1)"
  if ! grep -q "All heap blocks were freed" "$work/$name.valgrind"; then
    for kind in "definitely lost" "indirectly lost" "possibly lost"; do
      grep -q "$kind: 0 bytes in 0 blocks" "$work/$name.valgrind" ||
        fail "$name: $(grep "$kind:" "$work/$name.valgrind" | tail -1 | sed 's/^==[0-9]*== *//')"
    done
  fi
  grep -q "Open .*socket" "$work/$name.valgrind" &&
    fail "$name: a socket is still open at exit: $(grep -m1 'Open .*socket' "$work/$name.valgrind")"
  grep ' -> ' "$work/$name.out" | sed 's/^\(.* -> [A-Za-z_]*\).*/\1/' > "$work/$name.actual" || true
  if ! cmp -s "$work/$name.expected" "$work/$name.actual"; then
    fail "$name: step results differ from the expected ones (expected <, got >):"
    diff "$work/$name.expected" "$work/$name.actual" | head -10 || true
  fi
  [ -n "$(open_fds "$name")" ] || fail "$name: no FILE DESCRIPTORS summary from valgrind"
}

generate short 10 1
generate long 1000 10
generate hostile 100 10 127.0.0.3
run short
run long
run hostile
check short
check long
check hostile

short_fds=$(open_fds short)
long_fds=$(open_fds long)
[ "$short_fds" = "$long_fds" ] ||
  fail "descriptors open at exit: $long_fds after the long run, $short_fds after the short one"

steps=$(($(wc -l < "$work/long.steps") - 2))
ok=$(grep -c -- '-> VIX_OK' "$work/long.out" || true)
refused=$(grep -c -- '-> VIX_E_' "$work/long.out" || true)
echo "soak: $(grep -c '^start ' "$work/long.steps") session starts and ends, $((steps - 2 * $(grep -c '^start ' "$work/long.steps"))) primitives"
echo "      results as expected: $ok VIX_OK, $refused expected failures (missing file, outside the mount point)"
grep -E "ERROR SUMMARY|definitely lost|indirectly lost|possibly lost|still reachable|All heap blocks" \
  "$work/long.valgrind" | sed 's/^==[0-9]*== */      /'
echo "      open descriptors at exit: $long_fds (short run: $short_fds):"
sed -n '/FILE DESCRIPTORS/,/^==[0-9]*== *$/p' "$work/long.valgrind" | grep -E "Open|FILE" |
  sed 's/^==[0-9]*== */        /'
echo "      hostile array: $(grep -c -- '-> VIX_OK' "$work/hostile.out" || true) VIX_OK over reconnections and stray replies, descriptors at exit: $(open_fds hostile)"
echo "      $(($(date +%s) - started)) s"
if [ "$failures" -ne 0 ]; then
  echo "soak: FAILED ($failures)"
  exit 1
fi
echo "soak: passed"
