#!/usr/bin/env bash
# The layer check must catch what it is for: on a copy of the layer folders
# with one upward include planted per kind (a plug-in header in rpc/, an
# NFSv4.1 header in nfs3/, an rpc header in common/), it fails and names
# each planted line, and on the untouched copy it passes.
set -u
src=$1
work=$(mktemp -d /tmp/veltra-layers.XXXXXX)
trap 'rm -rf "$work"' EXIT
for d in common rpc nfs3 nfs41 plugin scripts; do cp -r "$src/$d" "$work/"; done
"$work/scripts/check_layers.sh" "$work" > "$work/clean.out" || { cat "$work/clean.out"; echo "FAIL: the untouched copy does not pass"; exit 1; }

echo '#include "pluginInt.h"' >> "$work/rpc/rpc_reply.cpp"
echo '#include "compound41.h"' >> "$work/nfs3/lookupfh.cpp"
echo '#include "rpc_client.h"' >> "$work/common/paths.cpp"
if "$work/scripts/check_layers.sh" "$work" > "$work/planted.out"; then
  cat "$work/planted.out"; echo "FAIL: planted upward includes passed"; exit 1
fi
status=0
for want in 'rpc/rpc_reply.cpp:.*"pluginInt.h"' 'nfs3/lookupfh.cpp:.*"compound41.h"' \
            'common/paths.cpp:.*"rpc_client.h"'; do
  grep -q -E "$want" "$work/planted.out" || { echo "FAIL: not reported: $want"; status=1; }
done
cat "$work/planted.out"
exit $status
