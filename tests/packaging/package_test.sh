#!/usr/bin/env bash
# The package as an integrator builds and installs it: cmake --install into
# a scratch prefix, cpack -G DEB, the .deb's contents and metadata, lintian
# --pedantic with no error or warning (the .deb and its -dbgsym .ddeb),
# then the .deb unpacked into a scratch root and its nashost probing the
# unpacked simulator (NFSv3 and NFSv4.1) inside a private network
# namespace, finding the unpacked plug-in by itself.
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
         share/man/man1/nashost.1.gz share/man/man1/veltra-array.1.gz \
         share/doc/veltra-nas-offload/copyright share/doc/veltra-nas-offload/changelog.gz; do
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
         ./usr/share/man/man1/nashost.1.gz ./usr/share/man/man1/veltra-array.1.gz \
         ./usr/share/doc/veltra-nas-offload/copyright ./usr/share/doc/veltra-nas-offload/changelog.gz; do
  grep -q " $f\$" "$work/contents" || { cat "$work/contents" >&2; fail "$f not in the package"; }
done
if grep -E ' \./usr/share/man/.*\.[0-9]$| \./usr/share/doc/veltra_' "$work/contents"; then
  fail "an uncompressed manual page, or a documentation folder not named after the package"
fi
# no maintainer scripts (the plug-in's directory is private: no ldconfig)
dpkg-deb --ctrl-tarfile "$deb" | tar -t > "$work/control-files"
if grep -E 'postinst|postrm|preinst|prerm' "$work/control-files"; then
  fail "maintainer scripts in the package"
fi
# stripped, with the debugging information in the -dbgsym package
ddeb=$(ls "$work"/pkg/*.ddeb)
case "$(basename "$ddeb")" in veltra-nas-offload-dbgsym_1.2.0_*.ddeb) ;; *) fail "debug package $ddeb" ;; esac
size=$(dpkg-deb -f "$deb" Installed-Size)
[ "$size" -lt 4096 ] || fail "Installed-Size $size KiB: debugging information in the package?"
[ "$(dpkg-deb -c "$ddeb" | grep -c '/usr/lib/debug/\.build-id/.*\.debug$')" -eq 3 ] ||
  { dpkg-deb -c "$ddeb" >&2; fail "the .ddeb does not hold the three binaries' debugging information"; }
[ "$(dpkg-deb -f "$deb" Package)" = veltra-nas-offload ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = 1.2.0 ] || fail "package version"
dpkg-deb -f "$deb" Depends | grep -q libtirpc || fail "Depends lacks libtirpc: $(dpkg-deb -f "$deb" Depends)"

# lintian, pedantic: no error, no warning
command -v lintian > /dev/null || fail "lintian is not installed (scripts/install-deps.sh test)"
lintian_status=0
lintian --pedantic --fail-on error,warning "$deb" "$ddeb" > "$work/lintian.out" 2>&1 || lintian_status=$?
if [ "$lintian_status" -ne 0 ] || grep -E '^[EW]: ' "$work/lintian.out"; then
  cat "$work/lintian.out" >&2
  fail "lintian --pedantic (exit $lintian_status)"
fi
echo "lintian --pedantic: no error, no warning ($(basename "$deb"), $(basename "$ddeb"))"

# unpacked into a scratch root: the binaries are stripped and hardened, the
# changelog is of this version; nashost finds the plug-in beside it and
# probes the unpacked simulator
root=$work/root
dpkg -x "$deb" "$root"
for f in usr/bin/nashost usr/bin/veltra-array usr/lib/veltra/libveltraqznas.so; do
  # whole outputs first: grep -q would end the pipe early (pipefail)
  sections=$(readelf -SW "$root/$f")
  dynamic=$(readelf -dW "$root/$f")
  segments=$(readelf -lW "$root/$f")
  symbols=$(readelf -W --dyn-syms "$root/$f")
  if grep -qE '\.debug_|\.symtab' <<< "$sections"; then fail "$f is not stripped"; fi
  grep -q '\.gnu_debuglink' <<< "$sections" || fail "$f has no debug link"
  grep -qE 'BIND_NOW|FLAGS_1.*NOW' <<< "$dynamic" || fail "$f is not linked with -z now"
  grep -q GNU_RELRO <<< "$segments" || fail "$f is not linked with -z relro"
  grep -q __stack_chk_fail <<< "$symbols" || fail "$f has no stack protector"
  grep -qE '__[a-z0-9_]+_chk' <<< "$symbols" || fail "$f is not built with _FORTIFY_SOURCE"
done
changelog=$(zcat "$root/usr/share/doc/veltra-nas-offload/changelog.gz")
grep -q '^veltra-nas-offload (1\.2\.0) ' <<< "${changelog%%$'\n'*}" ||
  fail "the changelog's first entry is not 1.2.0"
# without a plug-in beside it, the package's own directory is where nashost looks
mkdir -p "$work/lone"
cp "$root/usr/bin/nashost" "$work/lone/nashost"
lone_status=0
"$work/lone/nashost" init > "$work/lone.out" 2>&1 || lone_status=$?
if [ ! -e /usr/lib/veltra/libveltraqznas.so ]; then
  [ "$lone_status" -eq 2 ] && grep -q '^  /usr/lib/veltra/libveltraqznas.so$' "$work/lone.out" ||
    { cat "$work/lone.out" >&2; fail "nashost does not look for the plug-in at /usr/lib/veltra"; }
fi
mkdir -p "$work/ds1/vm1"
echo data > "$work/ds1/vm1/disk-flat.vmdk"
cat > "$work/probe.sh" <<PROBE
set -eu
"$root/usr/bin/veltra-array" --addr 127.0.0.2 --array-id 0x1 --export "/ds1=$work/ds1" > "$work/array.out" 2>&1 &
array=\$!
for _ in \$(seq 100); do grep -q ready "$work/array.out" && break; sleep 0.05; done
status=0
"$root/usr/bin/nashost" probe ip=127.0.0.2 export=/ds1 timeout=1000 > "$work/probe.out" 2>&1 || status=\$?
"$root/usr/bin/nashost" --quiet probe ip=127.0.0.2 export=/ds1 fs=NFS41 timeout=1000 > "$work/probe41.out" 2>&1 || status=\$?
kill \$array
wait \$array || true
exit \$status
PROBE
status=0
"$netns_run" bash "$work/probe.sh" || status=$?
cat "$work/probe.out" "$work/probe41.out"
[ "$status" -eq 0 ] || fail "nashost probe from the package exited $status"
grep -q "^plugin VeltraQZNasPlugin version 1.2 type NAS(1) from $root/usr/lib/veltra/libveltraqznas.so\$" \
  "$work/probe.out" || fail "the unpacked nashost did not load the unpacked plug-in"
grep -q -- "-> SUPPORTED " "$work/probe.out" || fail "probe verdict"
grep -q "^  vendor     ok   NFS4_OK: operation 48732 answers" "$work/probe41.out" || fail "NFSv4.1 probe's vendor layer"
grep -q -- "-> SUPPORTED " "$work/probe41.out" || fail "NFSv4.1 probe verdict"
echo "package test passed: $(basename "$deb")"
