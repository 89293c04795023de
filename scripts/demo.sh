#!/usr/bin/env bash
# The demo: builds everything, then, inside a private network namespace,
# starts two simulated arrays on loopback addresses and drives the plug-in
# through the host program: a probe, support check, extended stat, space
# reservation, clones within and across datastores, a dry run, and a
# clone between two arrays that the plug-in refuses.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" != "--in-namespace" ]; then
  scripts/install-deps.sh demo
  scripts/build.sh minimal
  exec tests/netns_run.sh "$0" --in-namespace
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

# Datastores: ds1 and ds2 on array A, ds3 on array B.
mkdir -p "$work/ds1/vm1" "$work/ds2/vm2" "$work/ds3/vm3"
truncate -s 64M "$work/ds1/vm1/disk-flat.vmdk"               # sparse: thin
dd if=/dev/urandom of="$work/ds1/vm1/disk-flat.vmdk" bs=1M count=4 conv=notrunc status=none
cp --sparse=always "$work/ds1/vm1/disk-flat.vmdk" "$work/ds2/vm2/template-flat.vmdk"
cp --sparse=always "$work/ds1/vm1/disk-flat.vmdk" "$work/ds3/vm3/other-flat.vmdk"

start_array() { # addr id record exports...
  local addr=$1 id=$2 record=$3; shift 3
  local args=()
  for e in "$@"; do args+=(--export "$e"); done
  "$bin/array/veltra-array" --addr "$addr" --array-id "$id" --record "$record" "${args[@]}" \
    > "$work/array-$addr.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    grep -q "ready" "$work/array-$addr.out" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "array $addr did not start" >&2; cat "$work/array-$addr.out" >&2; exit 1
}
start_array 127.0.0.2 0x00000000A11A0001 "$work/calls-a.jsonl" "/ds1=$work/ds1" "/ds2=$work/ds2"
start_array 127.0.0.3 0x00000000B22B0002 "$work/calls-b.jsonl" "/ds3=$work/ds3"

V=/vmfs/volumes
cat > "$work/demo.steps" <<STEPS
init
datastore ds1 fs=NFS ip=127.0.0.2 export=/ds1 mount=$V/ds1
datastore ds2 fs=NFS ip=127.0.0.2 export=/ds2 mount=$V/ds2
datastore ds3 fs=NFS ip=127.0.0.3 export=/ds3 mount=$V/ds3
probe ds1
start ds1
support ds1 clone
statx ds1 $V/ds1/vm1/disk-flat.vmdk
reserve ds1 $V/ds1/vm1/disk-flat.vmdk
statx ds1 $V/ds1/vm1/disk-flat.vmdk
clone ds1 $V/ds1/vm1/disk-flat.vmdk $V/ds1/vm1/disk-copy-flat.vmdk
statx ds1 $V/ds1/vm1/disk-copy-flat.vmdk
clone ds1 $V/ds2/vm2/template-flat.vmdk $V/ds1/vm1/from-ds2-flat.vmdk src-ds=ds2
clone ds1 $V/ds1/vm1/disk-flat.vmdk $V/ds1/vm1/dry-run-flat.vmdk dryrun
clone ds1 $V/ds3/vm3/other-flat.vmdk $V/ds1/vm1/from-array-b-flat.vmdk src-ds=ds3 expect=VIX_E_FAIL
end ds1
done
STEPS

"$bin/host/nashost" --check --summary "$bin/plugin/libveltraqznas.so" --script "$work/demo.steps"

echo
echo "Files on datastore ds1 after the demo:"
ls -ls "$work/ds1/vm1"
# The arrays write out the rest of their call records as they stop.
for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
wait "${pids[@]}" 2>/dev/null || true
pids=()
echo
echo "Calls received: array A $(wc -l < "$work/calls-a.jsonl"), array B $(wc -l < "$work/calls-b.jsonl")"
