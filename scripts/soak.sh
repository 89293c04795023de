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
# Then 600 NFSv4.1 session starts and ends over five simulators, four of
# which refuse some of them on purpose (every third CREATE_SESSION told to
# wait, every fourth told its client ID is stale or misordered, every
# second DESTROY_CLIENTID told the client is busy, every fifth
# CREATE_SESSION's reply undecodable), with starts to an address where
# nothing listens among them: registrations, evictions, destructions, the
# retries of the start and the release that destroys every client, with
# the retry waits skipped (a preloaded sleep), checked as above.
# Last, NFSv4.1 primitives on sessions that the array keeps forgetting
# (every third SEQUENCE answered: bad session; stale client ID, with every
# second CREATE_SESSION refused as misordered so that the client is evicted,
# destroyed and registered again; misordered), so that one request in two
# or three re-establishes its session and is sent again, and on an array
# that drops connections after every fourth reply and before every fifth
# (requests sent again, new connections bound to their session before it
# ends), checked as above.
# Then many threads on one NFSv4.1 session, in the process of the unit test
# that shares it (its scripted array): requests side by side on the slots,
# a loss under several slots re-established once for all, a request that
# gets no slot in time, the end that waits for a request in flight; and
# the transport's further connections in the process of their unit test
# (calls side by side, one that ends under its call, a peer that takes no
# more, every connection closed with its client).
# Then the NFSv4.1 primitives at length: 1,000 NFSv4.1 session starts and
# ends with 10,000 primitives among them (the NFSv3 mix, with clones into
# another VM folder, which fall back to creating their target, in place of
# the dry runs), and 100 sessions with 1,000 more against an array whose
# vendor operation fails every time (each clone with creation then closes
# its target in a request of its own), with clones onto a name that is no
# virtual disk (given up before anything is sent) among them.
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
skip_sleep=$bin/tests/support/libveltra_skip_sleep.so
for f in "$array_bin" "$host_bin" "$plugin" "$skip_sleep"; do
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
nfs41_pids=
cleanup() {
  for pid in $array_pid $hostile_pid $nfs41_pids; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  [ -n "${SOAK_KEEP:-}" ] && echo "soak: kept $work" || rm -rf "$work"
}
trap cleanup EXIT

# The datastore: one VM folder with a thin disk and a disk to reserve.
mkdir -p "$work/ds1/vm1" "$work/ds1/vm2"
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
# NFSv4.1: one plain array and one for each kind of refusal.
nfs41_pids=
start_array 127.0.0.4 "$work/v41plain.out"
nfs41_pids="$nfs41_pids $started_pid"
start_array 127.0.0.5 "$work/v41delay.out" "nfs4 1 status 10008 op=create_session every=3"
nfs41_pids="$nfs41_pids $started_pid"
start_array 127.0.0.6 "$work/v41stale.out" "nfs4 1 status 10022 op=create_session every=4"
nfs41_pids="$nfs41_pids $started_pid"
start_array 127.0.0.7 "$work/v41misordered.out" "nfs4 1 status 10063 op=create_session every=4" \
  "nfs4 1 status 10074 op=destroy_clientid every=2"
nfs41_pids="$nfs41_pids $started_pid"
start_array 127.0.0.8 "$work/v41close.out" "nfs4 1 malformed badlen op=create_session every=5"
nfs41_pids="$nfs41_pids $started_pid"
# NFSv4.1 sessions forgotten over and over.
start_array 127.0.0.10 "$work/v41badsession.out" "nfs4 1 status 10052 op=sequence every=3"
nfs41_pids="$nfs41_pids $started_pid"
start_array 127.0.0.11 "$work/v41staleclient.out" "nfs4 1 status 10022 op=sequence every=3" \
  "nfs4 1 status 10063 op=create_session every=2"
nfs41_pids="$nfs41_pids $started_pid"
start_array 127.0.0.12 "$work/v41lostslot.out" "nfs4 1 status 10063 op=sequence every=3"
nfs41_pids="$nfs41_pids $started_pid"
# NFSv4.1 connections dropped: after every fourth reply (the next request,
# or the session's end, on a new connection bound to the session) and
# before every fifth (the request sent again on a new connection).
start_array 127.0.0.14 "$work/v41dropped.out" "nfs4 1 closeafter every=4" "nfs4 1 reset every=5"
nfs41_pids="$nfs41_pids $started_pid"
# NFSv4.1 primitives against a vendor operation that always fails.
start_array 127.0.0.13 "$work/v41notsupp.out" "nfs4 1 status 10004 op=vaai_extension"
nfs41_pids="$nfs41_pids $started_pid"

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

# The NFSv4.1 mix: a clone into another VM folder in place of the dry run.
primitive41() { # k target
  case $1 in
    5) echo "clone s $DISK $V/vm2/clone-$2-flat.vmdk|VIX_OK" ;;
    *) primitive "$@" ;;
  esac
}

# The NFSv4.1 mix against the array whose vendor operation fails
# (NFS4ERR_NOTSUPP): the requests that reach it fail; the clone onto a name
# that is no virtual disk, in place of the statx of a clone, is given up.
primitive41_notsupp() { # k target
  case $1 in
    0) echo "statx s $DISK|VIX_E_FILE_ERROR" ;;
    1) echo "reserve s $THICK|VIX_E_FILE_ERROR" ;;
    2) echo "clone s $DISK $V/vm1/clone-$2-flat.vmdk|VIX_E_FILE_ERROR" ;;
    3) echo "support s statx|VIX_E_NOT_SUPPORTED" ;;
    4) echo "clone s $DISK $V/vm1/notes.txt|VIX_E_FAIL" ;;
    5) echo "clone s $DISK $V/vm2/failed-$2-flat.vmdk|VIX_E_FILE_ERROR" ;;
    *) primitive "$@" ;;
  esac
}

# One session's steps: its start, PER primitives of the mix (the function
# named by mix, primitive unless set; leaving out the kinds given), its
# end. The mix goes on from session to session (mix_n).
mix=primitive
mix_n=0
session_steps() { # fs array-address per [kind to leave out...]
  local fs=$1 ip=$2 per=$3 j
  shift 3
  echo "start s fs=$fs ip=$ip export=/ds1 mount=$V|VIX_OK"
  for ((j = 0; j < per; j++)); do
    while [[ " $* " == *" $((mix_n % 10)) "* ]]; do mix_n=$((mix_n + 1)); done
    $mix $((mix_n % 10)) "$([ $((mix_n / 10 % 2)) = 0 ] && echo a || echo b)"
    mix_n=$((mix_n + 1))
  done
  echo "end s|VIX_OK"
}

# Writes NAME.steps (the nashost script) and NAME.expected ("LABEL ->
# RESULT" per step, as nashost labels them: the step without options).
generate() { # name sessions primitives-per-session [array address [fs [mix]]]
  local name=$1 sessions=$2 per=$3 ip=${4:-127.0.0.2} fs=${5:-NFS} i
  mix=${6:-primitive}
  mix_n=0
  {
    echo "init|VIX_OK"
    for ((i = 0; i < sessions; i++)); do
      session_steps "$fs" "$ip" "$per"
    done
    echo "done|returned"
  } > "$work/$name.pairs"
  mix=primitive
  split_pairs "$name"
}

# NAME.pairs into NAME.steps and NAME.expected.
split_pairs() { # name
  local name=$1
  cut -d'|' -f1 "$work/$name.pairs" > "$work/$name.steps"
  awk -F'|' '{
      step = $1
      sub(/ (fs|ip|export|mount)=[^ ]*/, "", step); sub(/ (fs|ip|export|mount)=[^ ]*/, "", step)
      sub(/ (fs|ip|export|mount)=[^ ]*/, "", step); sub(/ (fs|ip|export|mount)=[^ ]*/, "", step)
      sub(/ dryrun$/, "", step)
      print step " -> " $2
    }' "$work/$name.pairs" > "$work/$name.expected"
}

# The NFSv4.1 mix: ROUNDS rounds of a start and an end to each of the
# arrays that end every start well (the plain one and those that refuse
# some on purpose), and a start to the array that spoils the reply of
# every fifth CREATE_SESSION (a connection closed before the reply would
# only make the call go again): that start fails at once (VIX_E_FAIL) and
# has nothing to end. Every tenth round also starts a session to an
# address where nothing listens (VIX_E_FILE_ERROR after both passes).
generate41() { # name rounds
  local name=$1 rounds=$2 i ip
  {
    echo "init|VIX_OK"
    for ((i = 1; i <= rounds; i++)); do
      for ip in 127.0.0.4 127.0.0.5 127.0.0.6 127.0.0.7; do
        echo "start s fs=NFS41 ip=$ip export=/ds1 mount=$V|VIX_OK"
        echo "end s|VIX_OK"
      done
      if [ $((i % 5)) = 0 ]; then
        echo "start c fs=NFS41 ip=127.0.0.8 export=/ds1 mount=$V|VIX_E_FAIL"
      else
        echo "start c fs=NFS41 ip=127.0.0.8 export=/ds1 mount=$V|VIX_OK"
        echo "end c|VIX_OK"
      fi
      if [ $((i % 10)) = 0 ]; then
        echo "start u fs=NFS41 ip=127.0.0.9 export=/ds1 mount=$V|VIX_E_FILE_ERROR"
      fi
    done
    echo "done|returned"
  } > "$work/$name.pairs"
  split_pairs "$name"
}

# One session to each of the arrays that forget sessions, with PER
# primitives of the NFSv4.1 mix on it (those of the NFSv3 mix that send a
# request, but the dry-run clone).
generate41lost() { # name primitives-per-session
  local name=$1 per=$2 ip
  mix_n=0
  {
    echo "init|VIX_OK"
    for ip in 127.0.0.10 127.0.0.11 127.0.0.12 127.0.0.14; do
      session_steps NFS41 "$ip" "$per" 5 7
    done
    echo "done|returned"
  } > "$work/$name.pairs"
  split_pairs "$name"
}

# Runs one script under memcheck; prints nothing, leaves NAME.out,
# NAME.valgrind and NAME.rc. With "skip-sleeps" the retry waits of the
# plug-in are not waited out (see tests/support/skip_sleep.c).
run() { # name [skip-sleeps]
  local name=$1 rc=0 preload=$tirpc
  [ "${2:-}" = skip-sleeps ] && preload=$tirpc:$skip_sleep
  # Without the descriptors this shell inherited, only nashost's own are
  # open at its exit.
  (
    for fd in $(ls /proc/$BASHPID/fd); do
      [ "$fd" -gt 2 ] && eval "exec $fd>&-"
    done
    LD_PRELOAD=$preload exec valgrind --leak-check=full --show-leak-kinds=definite,indirect,possible \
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
  grep ' -> ' "$work/$name.out" | grep -v '^\[' | sed 's/^\(.* -> [A-Za-z_]*\).*/\1/' > "$work/$name.actual" || true
  if ! cmp -s "$work/$name.expected" "$work/$name.actual"; then
    fail "$name: step results differ from the expected ones (expected <, got >):"
    diff "$work/$name.expected" "$work/$name.actual" | head -10 || true
  fi
  [ -n "$(open_fds "$name")" ] || fail "$name: no FILE DESCRIPTORS summary from valgrind"
}

generate short 10 1
generate long 1000 10
generate hostile 100 10 127.0.0.3
generate41 short41 5
generate41 long41 100
generate41lost short41lost 4
generate41lost long41lost 200
generate prim41short 10 1 127.0.0.4 NFS41 primitive41
generate prim41long 1000 10 127.0.0.4 NFS41 primitive41
generate prim41notsupp 100 10 127.0.0.13 NFS41 primitive41_notsupp
run short
run long
run hostile
run short41 skip-sleeps
run long41 skip-sleeps
run short41lost skip-sleeps
run long41lost skip-sleeps
run prim41short
run prim41long
run prim41notsupp
check short
check long
check hostile
check short41
check long41
check short41lost
check long41lost
check prim41short
check prim41long
check prim41notsupp

short_fds=$(open_fds short)
long_fds=$(open_fds long)
[ "$short_fds" = "$long_fds" ] ||
  fail "descriptors open at exit: $long_fds after the long run, $short_fds after the short one"
short41_fds=$(open_fds short41)
long41_fds=$(open_fds long41)
[ "$short41_fds" = "$long41_fds" ] ||
  fail "descriptors open at exit: $long41_fds after the long NFSv4.1 run, $short41_fds after the short one"
# The refusals reached the plug-in (its warnings say so), and it waited
# (the waits skipped).
refusals=0
for refusal in "NFS status 10008" "NFS status 10022" "NFS status 10063" "RPC status"; do
  n=$(grep -c "CREATE_SESSION41 .* failed with $refusal" "$work/long41.out" || true)
  [ "$n" -gt 0 ] || fail "long41: no CREATE_SESSION failed with $refusal"
  refusals=$((refusals + n))
done
skipped=$(sed -n 's/^skip_sleep: \(.*\)/\1/p' "$work/long41.out" | tail -1)
[ -n "$skipped" ] || fail "long41: no report of the skipped waits"
short41lost_fds=$(open_fds short41lost)
long41lost_fds=$(open_fds long41lost)
prim41short_fds=$(open_fds prim41short)
prim41long_fds=$(open_fds prim41long)
[ "$prim41short_fds" = "$prim41long_fds" ] ||
  fail "descriptors open at exit: $prim41long_fds after the long run of NFSv4.1 primitives, $prim41short_fds after the short one"
# The clones against the failing vendor operation failed after their OPEN,
# and each separate close of the created target went through (a failed
# one would say so).
closes=$(grep -c "VAAI op @ 11 failed with 10004" "$work/prim41notsupp.out" || true)
[ "$closes" -gt 0 ] || fail "prim41notsupp: no clone failed after creating its target"
grep -q "closing of file .* failed" "$work/prim41notsupp.out" &&
  fail "prim41notsupp: $(grep -m1 'closing of file .* failed' "$work/prim41notsupp.out")"
[ "$short41lost_fds" = "$long41lost_fds" ] ||
  fail "descriptors open at exit: $long41lost_fds after the long run of forgotten sessions, $short41lost_fds after the short one"
# Every kind of loss was found and cured, and requests were sent again.
for loss in 10052 10022 10063; do
  n=$(grep -c "lost with NFS status $loss; re-establishing it" "$work/long41lost.out" || true)
  [ "$n" -gt 0 ] || fail "long41lost: no session lost with NFS status $loss"
done
losses=$(grep -c "; re-establishing it" "$work/long41lost.out" || true)
unrecovered=$(grep -c "re-establishing session .* failed" "$work/long41lost.out" || true)
reregistered=$(grep -c "CREATE_SESSION41 .* failed with NFS status 10063" "$work/long41lost.out" || true)
[ "$losses" -gt 300 ] && [ "$unrecovered" = 0 ] && [ "$reregistered" -gt 100 ] ||
  fail "long41lost: $losses sessions lost, $unrecovered not re-established, $reregistered clients refused and registered again"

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
echo "      NFSv4.1: $(grep -c '^start ' "$work/long41.steps") session starts ($(grep -c -- '^start .* -> VIX_OK' "$work/long41.out" || true) VIX_OK, $(grep -c -- '^start .* -> VIX_E_' "$work/long41.out" || true) expected failures), $refusals refused session creations, $skipped; descriptors at exit: $long41_fds (short run: $short41_fds)"
grep -E "definitely lost|indirectly lost|possibly lost|All heap blocks" "$work/long41.valgrind" |
  sed 's/^==[0-9]*== */        /'
echo "      NFSv4.1 sessions forgotten: $(grep -c -- '^[a-z].* -> VIX_OK' "$work/long41lost.out" || true) VIX_OK, $losses sessions lost and re-established ($reregistered with a client registered again), each request sent again; descriptors at exit: $long41lost_fds (short run: $short41lost_fds)"
grep -E "definitely lost|indirectly lost|possibly lost|All heap blocks" "$work/long41lost.valgrind" |
  sed 's/^==[0-9]*== */        /'

# A unit test of many threads run whole under memcheck: fails the soak on
# any error or lost byte.
#   valgrind_unit_test NAME BINARY WHAT
valgrind_unit_test() {
  local name=$1 binary=$2 what=$3 rc=0
  if [ ! -x "$binary" ]; then
    fail "$what: missing $binary (a build with tests)"
    return
  fi
  valgrind --leak-check=full --show-leak-kinds=definite,indirect,possible \
    --errors-for-leak-kinds=definite,indirect,possible --error-exitcode=99 \
    --log-file="$work/$name.valgrind" "$binary" > "$work/$name.out" 2>&1 || rc=$?
  [ "$rc" = 0 ] || fail "$what: the test under valgrind exited with $rc (99: memcheck error or leak)"
  echo "      $what: $(grep -c '^\[       OK \]' "$work/$name.out" || true) cases"
  grep -E "ERROR SUMMARY|definitely lost|indirectly lost|possibly lost" "$work/$name.valgrind" |
    sed 's/^==[0-9]*== */        /'
}
valgrind_unit_test shared41 "$bin/tests/unit/unit_shared_session41_test" \
  "one NFSv4.1 session shared by many threads"
valgrind_unit_test connections "$bin/tests/unit/unit_rpc_connections_test" \
  "calls side by side on connections of their own"

steps41=$(($(wc -l < "$work/prim41long.steps") - 2))
starts41=$(grep -c '^start ' "$work/prim41long.steps")
echo "      NFSv4.1 primitives: $starts41 session starts and ends, $((steps41 - 2 * starts41)) primitives ($(grep -c -- '^[a-z].* -> VIX_OK' "$work/prim41long.out" || true) VIX_OK, $(grep -c -- '^[a-z].* -> VIX_E_' "$work/prim41long.out" || true) expected failures); against a failing vendor operation $(grep -c -- '^[a-z].* -> VIX_E_' "$work/prim41notsupp.out" || true) expected failures, $closes clones that closed their created target separately; descriptors at exit: $prim41long_fds (short run: $prim41short_fds)"
for name in prim41long prim41notsupp; do
  grep -E "definitely lost|indirectly lost|possibly lost|All heap blocks" "$work/$name.valgrind" |
    sed "s/^==[0-9]*== */        $name: /"
done

echo "      $(($(date +%s) - started)) s"
if [ "$failures" -ne 0 ]; then
  echo "soak: FAILED ($failures)"
  exit 1
fi
echo "soak: passed"
