#!/usr/bin/env bash
# Installs the Debian packages the project needs to build, test and run.
# Quiet, and quick when everything is already present.
#   scripts/install-deps.sh         what the build, the tests and the demo need
#   scripts/install-deps.sh fuzz    also clang and its sanitizer runtimes (fuzz targets, thread-safety check)
#   scripts/install-deps.sh tidy    also clang and clang-tidy (scripts/tidy.sh)
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libssl-dev openssl libcjson-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  python3 tinyproxy
  python3-prometheus-client groff-base
  dnsmasq-base bind9-dnsutils dnsperf
)
case "${1:-}" in
  fuzz) PACKAGES+=(clang libclang-rt-14-dev) ;;
  tidy) PACKAGES+=(clang clang-tidy) ;;
esac

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
