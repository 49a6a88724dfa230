#!/usr/bin/env bash
# Installs what building against musl needs, for each target given
# (default: x86_64-linux-musl aarch64-linux-musl):
#   - the Zig toolchain from PyPI (pinned), whose C and C++ compilers bring
#     musl and libc++ for every target with no further sysroot;
#   - static OpenSSL (libssl, libcrypto), cJSON and GoogleTest built with it
#     from Debian's source packages, the versions Debian ships, into
#       ${XDG_CACHE_HOME:-$HOME/.cache}/dns_filterd-musl/<target>/
#     (DNSF_MUSL_CACHE overrides the folder), one prefix per library, each
#     rebuilt only when missing or when Debian's version changed;
#   - the compiler wrappers cmake/zig-musl.cmake uses: <cache>/bin/zig-cc,
#     zig-c++, zig-ar, zig-ranlib.
# Quiet, and quick when everything is already present.
set -euo pipefail

ZIG_VERSION=0.17.1
TARGETS=("$@")
[ ${#TARGETS[@]} -gt 0 ] || TARGETS=(x86_64-linux-musl aarch64-linux-musl)
CACHE=${DNSF_MUSL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/dns_filterd-musl}
JOBS=${JOBS:-$(nproc)}
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
here=$(cd "$(dirname "$0")" && pwd)

# What the library builds need from Debian: the build tools, GoogleTest's
# sources (/usr/src/googletest) and the packages whose versions we follow.
"$here/install-deps.sh"
# An aarch64 build runs its tests under qemu-user and strips with binutils'
# cross strip.
extra=()
for t in "${TARGETS[@]}"; do
  case $t in aarch64-*) extra+=(qemu-user binutils-aarch64-linux-gnu) ;; esac
done
missing=()
for p in "${extra[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# ---- Zig ---------------------------------------------------------------------
if [ "$(python3 -m ziglang version 2>/dev/null)" != "$ZIG_VERSION" ]; then
  echo "installing ziglang $ZIG_VERSION"
  python3 -m pip install --quiet --disable-pip-version-check "ziglang==$ZIG_VERSION"
fi
zig=$(python3 -c 'import ziglang, os; print(os.path.join(os.path.dirname(ziglang.__file__), "zig"))')

# The wrappers: CMake wants one executable per tool. The Zig version is part of
# each, so a new toolchain changes the wrapper and ccache sees a new compiler.
mkdir -p "$CACHE/bin"
write_wrapper() {  # name zig-subcommand
  local file=$CACHE/bin/$1 body
  body=$(printf '#!/bin/sh\n# zig %s\nexec "%s" %s "$@"\n' "$ZIG_VERSION" "$zig" "$2")
  if [ ! -x "$file" ] || [ "$(cat "$file")" != "$body" ]; then
    printf '%s\n' "$body" >"$file.tmp"
    chmod +x "$file.tmp"
    mv "$file.tmp" "$file"
  fi
}
write_wrapper zig-cc cc
write_wrapper zig-c++ c++
write_wrapper zig-ar ar
write_wrapper zig-ranlib ranlib

# ---- Debian's sources ----------------------------------------------------------
# The version Debian ships now (the candidate of the binary package), without a
# binary-only rebuild suffix: the source package's version.
debian_version() {  # binary package
  apt-cache policy "$1" | sed -n 's/^ *Candidate: *//p' | sed 's/+b[0-9]*$//'
}
OPENSSL_VERSION=$(debian_version libssl-dev)
CJSON_VERSION=$(debian_version libcjson-dev)
GTEST_VERSION=$(dpkg-query -W -f='${Version}' googletest)

# OpenSSL's Configure options, part of the cache's stamp: a change rebuilds.
# No "-static" here: Configure then builds OpenSSL without thread support
# (no locks at all), which the multi-threaded client cannot use; no-shared
# already makes the static libraries, and the toolchain links statically.
# Nothing loaded at run time: no providers, engines or shared objects.
OPENSSL_OPTIONS=(no-shared no-module no-dso no-tests no-engine no-async no-afalgeng no-comp)
# Only what the programs use: TLS 1.2 and 1.3 over TCP (ECDHE or DHE key
# exchange, RSA and ECDSA certificates, AES-GCM and ChaCha20-Poly1305), X.509
# chain and host checks, MD5 and SHA-2 digests. Left out: the legacy provider's
# ciphers and digests, DTLS, SRP, PSK, the message formats and side protocols
# (CMS, TS, OCSP, CT, CMP, SRTP, NPN, RFC 3779) and the national or retired
# algorithms. The static daemon is smaller and the library builds faster.
OPENSSL_OPTIONS+=(no-legacy no-ssl3 no-dtls no-srp no-psk no-cms no-ts no-ocsp no-ct no-cmp no-srtp
  no-nextprotoneg no-rfc3779 no-idea no-rc2 no-rc4 no-md4 no-mdc2 no-whirlpool no-rmd160 no-blake2
  no-camellia no-seed no-aria no-bf no-cast no-des no-dsa no-sm2 no-sm3 no-sm4 no-gost no-ec2m
  no-siphash no-ocb no-siv no-scrypt no-ui-console)
OPENSSL_STAMP="$OPENSSL_VERSION ${OPENSSL_OPTIONS[*]}"

current() {  # prefix version -> true when the prefix holds that version
  [ -f "$1/.version" ] && [ "$(cat "$1/.version")" = "$2" ]
}
need_sources=0
for t in "${TARGETS[@]}"; do
  current "$CACHE/$t/openssl" "$OPENSSL_STAMP" || need_sources=1
  current "$CACHE/$t/cjson" "$CJSON_VERSION" || need_sources=1
done

enable_deb_src() {
  # Debian's archive as source repositories, mirroring the binary ones.
  # (Whole output first: grep -q would end the pipe early, and pipefail
  # would take apt-cache's broken pipe for a failure.)
  local known
  known=$(apt-cache showsrc openssl 2>/dev/null || true)
  grep -q '^Package:' <<<"$known" && return 0
  local list=/etc/apt/sources.list.d/debian.sources src=/etc/apt/sources.list.d/dns_filterd-deb-src.sources
  if [ -f "$list" ]; then
    sed 's/^Types: *deb *$/Types: deb-src/' "$list" | $SUDO tee "$src" >/dev/null
  else
    grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' |
      $SUDO tee /etc/apt/sources.list.d/dns_filterd-deb-src.list >/dev/null
  fi
  $SUDO apt-get update -qq
}

fetch_source() {  # source-package version -> prints the unpacked folder
  local dir=$CACHE/src/$1-$2
  if [ ! -f "$dir/.complete" ]; then
    rm -rf "$dir"
    mkdir -p "$dir"
    if ! (cd "$dir" && apt-get source -qq "$1=$2" >"$dir/.fetch.log" 2>&1); then
      # Some mirrors serve a security update's upstream tarball but not its
      # Debian packaging (.dsc, .debian.tar.xz): then build the upstream
      # sources of the very version Debian ships, without Debian's patches
      # (packaging and defaults; the fixes are upstream's), and say so.
      local orig
      orig=$(find "$dir" -maxdepth 1 -name "${1}_*.orig.tar.*" ! -name '*.asc' | head -n1)
      if [ -z "$orig" ]; then
        cat "$dir/.fetch.log" >&2
        return 1
      fi
      echo "warning: Debian's packaging of $1 $2 could not be fetched; building its upstream sources" >&2
      tar -xf "$orig" -C "$dir"
    fi
    touch "$dir/.complete"
  fi
  find "$dir" -mindepth 1 -maxdepth 1 -type d | head -n1
}

if [ $need_sources = 1 ]; then
  enable_deb_src
  OPENSSL_SRC=$(fetch_source openssl "$OPENSSL_VERSION")
  CJSON_SRC=$(fetch_source cjson "$CJSON_VERSION")
  [ -n "$OPENSSL_SRC" ] && [ -n "$CJSON_SRC" ] || { echo "no sources for OpenSSL or cJSON" >&2; exit 1; }
fi

# ---- the libraries, per target ---------------------------------------------------
openssl_target() {  # zig target -> OpenSSL's Configure target
  case $1 in
    x86_64-*) echo linux-x86_64 ;;
    aarch64-*) echo linux-aarch64 ;;
    *) echo "no OpenSSL target for $1" >&2; return 1 ;;
  esac
}

# A library goes into the cache whole: installed into a staging folder next
# to it (DESTDIR, the same file system) and renamed over the old one at the
# end. A project build that links while another checkout's installer
# rebuilds the library then finds the old library or the new one, not a
# folder emptied at the start of a build that takes minutes.
publish() {  # staging-root prefix stamp
  local staged=$1$2
  echo "$3" >"$staged/.version"
  rm -rf "$2.old"
  [ ! -d "$2" ] || mv "$2" "$2.old"
  mv "$staged" "$2"
  rm -rf "$2.old" "$1"
}

build_openssl() {  # target
  local t=$1 prefix=$CACHE/$1/openssl work stage
  work=$(mktemp -d)
  echo "building OpenSSL $OPENSSL_VERSION for $t"
  cp -a "$OPENSSL_SRC/." "$work/"
  stage=$(mktemp -d -p "$CACHE/$t" .stage.XXXXXX)
  # Static libssl and libcrypto only: no engines or providers loaded at run
  # time (no-module, no-dso), no tests, only the libraries built. Hand-written assembly
  # stays on: it is the fast path on both CPUs. The certificate store is the
  # device's own file (dns_filterd reads its CA file by path).
  (cd "$work" && CC="$CACHE/bin/zig-cc -target $t" AR="$CACHE/bin/zig-ar" RANLIB="$CACHE/bin/zig-ranlib" \
    ./Configure "$(openssl_target "$t")" "${OPENSSL_OPTIONS[@]}" --prefix="$prefix" --libdir=lib \
    --openssldir=/etc/ssl >/dev/null &&
    perl -I. -Mconfigdata -e 'exit($disabled{threads} ? 1 : 0)' &&
    make -s -j"$JOBS" build_libs >/dev/null 2>"$work/build.err" &&
    make -s install_dev DESTDIR="$stage" >/dev/null) ||
    { cat "$work/build.err" >&2; rm -rf "$work" "$stage"; return 1; }
  publish "$stage" "$prefix" "$OPENSSL_STAMP"
  rm -rf "$work"
}

build_cmake_lib() {  # target name version source [cmake args...]
  local t=$1 name=$2 version=$3 source=$4 prefix=$CACHE/$1/$2 work stage
  shift 4
  work=$(mktemp -d)
  stage=$(mktemp -d -p "$CACHE/$t" .stage.XXXXXX)
  echo "building $name $version for $t"
  cmake -Wno-dev -Wno-deprecated --no-warn-unused-cli -S "$source" -B "$work" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER="$CACHE/bin/zig-cc" -DCMAKE_CXX_COMPILER="$CACHE/bin/zig-c++" \
    -DCMAKE_C_FLAGS="-target $t" -DCMAKE_CXX_FLAGS="-target $t" \
    -DCMAKE_AR="$CACHE/bin/zig-ar" -DCMAKE_RANLIB="$CACHE/bin/zig-ranlib" \
    -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF "$@" >/dev/null
  cmake --build "$work" -j "$JOBS" >/dev/null
  DESTDIR=$stage cmake --install "$work" >/dev/null
  publish "$stage" "$prefix" "$version"
  rm -rf "$work"
}

for t in "${TARGETS[@]}"; do
  mkdir -p "$CACHE/$t"
  # One builder per target at a time (two worktrees may run this at once);
  # the other waits and then finds the libraries current.
  exec {lock}>"$CACHE/$t/.lock"
  flock "$lock"
  current "$CACHE/$t/openssl" "$OPENSSL_STAMP" || build_openssl "$t"
  current "$CACHE/$t/cjson" "$CJSON_VERSION" ||
    build_cmake_lib "$t" cjson "$CJSON_VERSION" "$CJSON_SRC" -DENABLE_CJSON_TEST=OFF \
      -DENABLE_CJSON_UTILS=OFF -DENABLE_CUSTOM_COMPILER_FLAGS=OFF -DENABLE_TARGET_EXPORT=ON
  # GoogleTest: Debian's libraries are built against libstdc++, the musl
  # builds use libc++, so the tests link their own build of the same sources.
  current "$CACHE/$t/googletest" "$GTEST_VERSION" ||
    build_cmake_lib "$t" googletest "$GTEST_VERSION" /usr/src/googletest -DINSTALL_GTEST=ON -DBUILD_GMOCK=ON
  exec {lock}>&-
done
exit 0
