#!/usr/bin/env bash
# Installs the Debian packages a job needs, when any of them is missing.
#   install-deps.sh demo   what the demo needs: the compilers, CMake, the RPC
#                          library and rpcgen, the namespace tools
#   install-deps.sh test   (the default) the demo's and what the test suite
#                          adds: GoogleTest, Google Benchmark, valgrind,
#                          dpkg-dev (package dependencies), lintian (the
#                          package's check), clang's libFuzzer
#                          runtime (libclang-rt-dev), the NFS tools
#                          the simulator is tried with (rpcinfo, showmount,
#                          nfs-ls, nfs-cat), and tshark (the NFSv4.1 traffic
#                          dissected)
# VELTRA_NO_INSTALL=1 installs nothing: it only lists what is missing (exit
# status 1 when something is).
#
# The NFS tools' packages (rpcbind, nfs-common) come with services: they are
# installed with service starts refused and rpcbind left disabled, so that
# nothing listens on this machine's port 111 (the tests use private network
# namespaces).
set -euo pipefail

set_name=${1:-test}
demo=(
  g++ clang cmake make pkg-config binutils
  libtirpc-dev libtirpc-common rpcsvc-proto
  iproute2 util-linux
)
nfs_tools=(rpcbind nfs-common libnfs-utils)
case "$set_name" in
  demo) packages=("${demo[@]}") ;;
  test) packages=("${demo[@]}" libgtest-dev libgmock-dev libbenchmark-dev valgrind dpkg-dev
                  lintian libclang-rt-dev "${nfs_tools[@]}" tshark) ;;
  *) echo "usage: $0 [demo|test]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "${VELTRA_NO_INSTALL:-}" = 1 ]; then
  echo "missing (VELTRA_NO_INSTALL=1, not installed): ${missing[*]}" >&2
  exit 1
fi

echo "installing ($set_name): ${missing[*]}"
sudo_cmd=""
[ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
policy=/usr/sbin/policy-rc.d
own_policy=""
if [ ! -e "$policy" ]; then
  # refuse service starts during this install (Debian's policy-rc.d rule)
  printf '#!/bin/sh\nexit 101\n' | $sudo_cmd tee "$policy" > /dev/null
  $sudo_cmd chmod 755 "$policy"
  own_policy=1
fi
trap '[ -z "$own_policy" ] || $sudo_cmd rm -f "$policy"' EXIT
$sudo_cmd apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -q --no-install-recommends "${missing[@]}"
if [[ " ${missing[*]} " == *" rpcbind "* ]] && command -v systemctl > /dev/null &&
   [ -d /run/systemd/system ]; then
  $sudo_cmd systemctl disable --now rpcbind.socket rpcbind.service > /dev/null 2>&1 || true
fi
