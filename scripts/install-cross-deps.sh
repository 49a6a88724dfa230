#!/usr/bin/env bash
# Installs what cross-building for 64-bit ARM (aarch64, glibc) and running the
# result under user-mode emulation needs: the cross compiler, qemu-user and the
# arm64 development packages of the libraries the project links.
# Quiet, and quick when everything is already present.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PACKAGES=(
  g++-aarch64-linux-gnu qemu-user
  libssl-dev:arm64 libcjson-dev:arm64
  libgtest-dev:arm64 libgmock-dev:arm64 libbenchmark-dev:arm64
)

if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $SUDO dpkg --add-architecture arm64
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# The package lists must know the arm64 architecture (just added, or stale on
# a fresh machine): refresh them before installing.
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
