#!/usr/bin/env bash
# The programs that ship, built for the device: static, stripped Release
# binaries for aarch64-linux-musl in dist/aarch64-linux-musl/, ready to copy
# onto it (nothing else to install: musl, libc++, OpenSSL and cJSON are inside).
# TARGET (default aarch64-linux-musl), BUILD_DIR, DIST and JOBS may be set;
# FAIL_OVER_BUDGET=1 makes a dns_filterd above its size budget an error
# (continuous integration) instead of a warning.
set -euo pipefail
cd "$(dirname "$0")/.."

TARGET=${TARGET:-aarch64-linux-musl}
BUILD_DIR=${BUILD_DIR:-build-device-${TARGET%%-*}}
DIST=${DIST:-dist/$TARGET}
PROGRAMS=(dns_filterd dns_filter_tool dns_filter_kmod qv_tool)
# The size the device's flash budget allows dns_filterd, fully static: 4 MB
# in decimal megabytes, the one definition of the README's target.
MAX_DAEMON_BYTES=$((4 * 1000 * 1000))

./scripts/install-musl-deps.sh "$TARGET"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# Stripped after the link with binutils' strip for the target (the toolchain
# file finds it): linking with -s would make Zig build its C library once more.
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/zig-musl.cmake" -DZIG_TARGET="$TARGET" \
  -DCMAKE_BUILD_TYPE=Release -DDNSF_BUILD_TESTS=OFF -DDNSF_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build "$BUILD_DIR" -j "${JOBS:-$(nproc)}" --target "${PROGRAMS[@]}"

strip=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "$BUILD_DIR/CMakeCache.txt")
[ -x "$strip" ] || { echo "no strip program for $TARGET" >&2; exit 1; }
mkdir -p "$DIST"
for p in "${PROGRAMS[@]}"; do
  cp "$BUILD_DIR/bin/$p" "$DIST/$p.tmp"
  "$strip" --strip-all "$DIST/$p.tmp"
  mv "$DIST/$p.tmp" "$DIST/$p"
done
echo "$DIST ($TARGET, static, stripped):"
for p in "${PROGRAMS[@]}"; do
  printf '  %-16s %10s bytes\n' "$p" "$(stat -c %s "$DIST/$p")"
done
size=$(stat -c %s "$DIST/dns_filterd")
# Said, and enforced only when asked: the programs are still what the
# sources make.
if [ "$size" -gt "$MAX_DAEMON_BYTES" ]; then
  if [ "${FAIL_OVER_BUDGET:-0}" = 1 ]; then
    echo "error: dns_filterd is $size bytes, above the $MAX_DAEMON_BYTES-byte budget" >&2
    exit 1
  fi
  echo "warning: dns_filterd is $size bytes, above the $MAX_DAEMON_BYTES-byte budget" >&2
fi
