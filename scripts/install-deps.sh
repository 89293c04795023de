#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need,
# when any of them is missing.
set -euo pipefail

packages=(
  g++ clang cmake make pkg-config binutils
  libtirpc-dev libtirpc-common rpcsvc-proto
  libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 util-linux valgrind
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
