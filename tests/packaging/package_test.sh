#!/usr/bin/env bash
# The package as an integrator builds and installs it: cmake --install into
# a scratch prefix, cpack -G DEB, the .deb's contents and metadata, then the
# .deb unpacked into a scratch root and its nashost probing the unpacked
# simulator inside a private network namespace, finding the unpacked
# plug-in by itself.
#   package_test.sh BUILD_DIR NETNS_RUN
set -euo pipefail
build=$1
netns_run=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/veltra-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# cmake --install
cmake --install "$build" --prefix "$work/prefix" > "$work/install.log"
for f in lib/veltra/libveltraqznas.so bin/nashost bin/veltra-array \
         share/man/man1/nashost.1 share/man/man1/veltra-array.1; do
  [ -f "$work/prefix/$f" ] || fail "cmake --install did not install $f"
done
"$work/prefix/bin/nashost" --version | grep -qx "nashost 1.2.0" || fail "installed nashost --version"

# cpack -G DEB
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" > "$work/cpack.log" 2>&1) \
  || { cat "$work/cpack.log" >&2; fail "cpack -G DEB"; }
deb=$(ls "$work"/pkg/*.deb)
[ "$(echo "$deb" | wc -l)" -eq 1 ] || fail "expected one .deb, got: $deb"
case "$(basename "$deb")" in veltra-nas-offload_1.2.0_*.deb) ;; *) fail "package file name $deb" ;; esac
dpkg-deb -c "$deb" > "$work/contents"
for f in ./usr/lib/veltra/libveltraqznas.so ./usr/bin/nashost ./usr/bin/veltra-array \
         ./usr/share/man/man1/nashost.1; do
  grep -q " $f\$" "$work/contents" || { cat "$work/contents" >&2; fail "$f not in the package"; }
done
[ "$(dpkg-deb -f "$deb" Package)" = veltra-nas-offload ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = 1.2.0 ] || fail "package version"
dpkg-deb -f "$deb" Depends | grep -q libtirpc || fail "Depends lacks libtirpc: $(dpkg-deb -f "$deb" Depends)"

# unpacked into a scratch root: nashost finds the plug-in beside it and
# probes the unpacked simulator
root=$work/root
dpkg -x "$deb" "$root"
mkdir -p "$work/ds1/vm1"
echo data > "$work/ds1/vm1/disk-flat.vmdk"
cat > "$work/probe.sh" <<PROBE
set -eu
"$root/usr/bin/veltra-array" --addr 127.0.0.2 --array-id 0x1 --export "/ds1=$work/ds1" > "$work/array.out" 2>&1 &
array=\$!
for _ in \$(seq 100); do grep -q ready "$work/array.out" && break; sleep 0.05; done
status=0
"$root/usr/bin/nashost" probe ip=127.0.0.2 export=/ds1 timeout=1000 > "$work/probe.out" 2>&1 || status=\$?
kill \$array
wait \$array || true
exit \$status
PROBE
status=0
"$netns_run" bash "$work/probe.sh" || status=$?
cat "$work/probe.out"
[ "$status" -eq 0 ] || fail "nashost probe from the package exited $status"
grep -q "^plugin VeltraQZNasPlugin version 1.2 type NAS(1) from $root/usr/lib/veltra/libveltraqznas.so\$" \
  "$work/probe.out" || fail "the unpacked nashost did not load the unpacked plug-in"
grep -q -- "-> SUPPORTED " "$work/probe.out" || fail "probe verdict"
echo "package test passed: $(basename "$deb")"
