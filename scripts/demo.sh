#!/usr/bin/env bash
# The demo: builds everything, then, inside a private network namespace,
# starts three simulated arrays on loopback addresses and drives the
# plug-in through the host program, on NFSv3 datastores (v3ds*) and on
# NFSv4.1 datastores (v41ds*) side by side: a probe, support check,
# extended stat, space reservation, clones within and across datastores
# (over NFSv4.1 also into another VM folder), a dry run (NFSv3), a clone
# between two arrays that the plug-in refuses, and the support check of an
# array without the vendor extension (not supported). It ends with a table
# of the steps, what each was expected to give and gave, and "N of N as
# expected".
#   demo.sh [--verbose]   --verbose: every line the plug-in logs ([log]
#                         lines, and the warnings of steps that succeeded)
set -euo pipefail
cd "$(dirname "$0")/.."

verbose=0
in_namespace=0
for arg in "$@"; do
  case $arg in
    --verbose) verbose=1 ;;
    --in-namespace) in_namespace=1 ;;
    *) echo "usage: $0 [--verbose]" >&2; exit 2 ;;
  esac
done
if [ "$in_namespace" = 0 ]; then
  scripts/install-deps.sh demo
  scripts/build.sh minimal
  flags=(--in-namespace)
  [ "$verbose" = 1 ] && flags+=(--verbose)
  exec tests/netns_run.sh "$0" "${flags[@]}"
fi

bin=${VELTRA_BUILD:-build/minimal}
work=$(mktemp -d /tmp/veltra-demo.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Exports: /ds1 and /ds2 (NFSv3) and /ds41 and /ds42 (NFSv4.1) on array A,
# /ds3 on array B, /ds5 on array C, which lacks the vendor extension.
mkdir -p "$work/ds1/vm1" "$work/ds2/vm2" "$work/ds3/vm3" "$work/ds41/vm1" "$work/ds41/vm2" \
  "$work/ds42/vm2" "$work/ds5/vm5"
truncate -s 64M "$work/ds1/vm1/disk-flat.vmdk"               # sparse: thin
dd if=/dev/urandom of="$work/ds1/vm1/disk-flat.vmdk" bs=1M count=4 conv=notrunc status=none
cp --sparse=always "$work/ds1/vm1/disk-flat.vmdk" "$work/ds2/vm2/template-flat.vmdk"
cp --sparse=always "$work/ds1/vm1/disk-flat.vmdk" "$work/ds3/vm3/other-flat.vmdk"
cp --sparse=always "$work/ds1/vm1/disk-flat.vmdk" "$work/ds41/vm1/disk-flat.vmdk"
cp --sparse=always "$work/ds1/vm1/disk-flat.vmdk" "$work/ds42/vm2/template-flat.vmdk"
cp --sparse=always "$work/ds1/vm1/disk-flat.vmdk" "$work/ds5/vm5/disk-flat.vmdk"

start_array() { # addr id record exports... [--fault=RULE]
  local addr=$1 id=$2 record=$3; shift 3
  local args=()
  for e in "$@"; do
    case $e in --fault=*) args+=(--fault "${e#--fault=}") ;; *) args+=(--export "$e") ;; esac
  done
  "$bin/array/veltra-array" --addr "$addr" --array-id "$id" --record "$record" "${args[@]}" \
    > "$work/array-$addr.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    grep -q "ready" "$work/array-$addr.out" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "array $addr did not start" >&2; cat "$work/array-$addr.out" >&2; exit 1
}
start_array 127.0.0.2 0x00000000A11A0001 "$work/calls-a.jsonl" "/ds1=$work/ds1" "/ds2=$work/ds2" \
  "/ds41=$work/ds41" "/ds42=$work/ds42"
start_array 127.0.0.3 0x00000000B22B0002 "$work/calls-b.jsonl" "/ds3=$work/ds3"
start_array 127.0.0.4 0x00000000C33C0003 "$work/calls-c.jsonl" "/ds5=$work/ds5" --fault=noext

V=/vmfs/volumes
cat > "$work/demo.steps" <<STEPS
init
datastore v3ds1 fs=NFS ip=127.0.0.2 export=/ds1 mount=$V/v3ds1
datastore v3ds2 fs=NFS ip=127.0.0.2 export=/ds2 mount=$V/v3ds2
datastore v3ds3 fs=NFS ip=127.0.0.3 export=/ds3 mount=$V/v3ds3
datastore v41ds1 fs=NFS41 ip=127.0.0.2 export=/ds41 mount=$V/v41ds1
datastore v41ds2 fs=NFS41 ip=127.0.0.2 export=/ds42 mount=$V/v41ds2
datastore v41ds5 fs=NFS41 ip=127.0.0.4 export=/ds5 mount=$V/v41ds5
probe v3ds1
start v3ds1
support v3ds1 clone
statx v3ds1 $V/v3ds1/vm1/disk-flat.vmdk
reserve v3ds1 $V/v3ds1/vm1/disk-flat.vmdk
statx v3ds1 $V/v3ds1/vm1/disk-flat.vmdk
clone v3ds1 $V/v3ds1/vm1/disk-flat.vmdk $V/v3ds1/vm1/disk-copy-flat.vmdk
statx v3ds1 $V/v3ds1/vm1/disk-copy-flat.vmdk
clone v3ds1 $V/v3ds2/vm2/template-flat.vmdk $V/v3ds1/vm1/from-ds2-flat.vmdk src-ds=v3ds2
clone v3ds1 $V/v3ds1/vm1/disk-flat.vmdk $V/v3ds1/vm1/dry-run-flat.vmdk dryrun
clone v3ds1 $V/v3ds3/vm3/other-flat.vmdk $V/v3ds1/vm1/from-array-b-flat.vmdk src-ds=v3ds3 expect=VIX_E_FAIL
end v3ds1
probe v41ds1
start v41ds1
support v41ds1 clone
statx v41ds1 $V/v41ds1/vm1/disk-flat.vmdk
reserve v41ds1 $V/v41ds1/vm1/disk-flat.vmdk
statx v41ds1 $V/v41ds1/vm1/disk-flat.vmdk
clone v41ds1 $V/v41ds1/vm1/disk-flat.vmdk $V/v41ds1/vm1/disk-copy-flat.vmdk
statx v41ds1 $V/v41ds1/vm1/disk-copy-flat.vmdk
clone v41ds1 $V/v41ds1/vm1/disk-flat.vmdk $V/v41ds1/vm2/disk-flat.vmdk
clone v41ds1 $V/v41ds2/vm2/template-flat.vmdk $V/v41ds1/vm1/from-ds42-flat.vmdk src-ds=v41ds2
end v41ds1
start v41ds5
support v41ds5 clone expect=VIX_E_NOT_SUPPORTED
end v41ds5
done
STEPS

# Without --verbose the plug-in's [log] lines are left out, and its
# warnings are shown only for the steps that did not succeed (the two
# expected refusals say why).
output=(--brief)
[ "$verbose" = 1 ] && output=()
"$bin/host/nashost" --check --summary "${output[@]}" "$bin/plugin/libveltraqznas.so" \
  --script "$work/demo.steps"

echo
echo "Files on datastore v3ds1 (NFSv3) after the demo:"
ls -ls "$work/ds1/vm1"
echo "Files on datastore v41ds1 (NFSv4.1) after the demo:"
ls -ls "$work/ds41/vm1" "$work/ds41/vm2"
# The arrays write out the rest of their call records as they stop.
for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
wait "${pids[@]}" 2>/dev/null || true
pids=()
echo
echo "Calls received: array A $(wc -l < "$work/calls-a.jsonl"), array B $(wc -l < "$work/calls-b.jsonl"), array C $(wc -l < "$work/calls-c.jsonl")"
