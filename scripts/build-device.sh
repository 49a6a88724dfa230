#!/usr/bin/env bash
# The programs that ship, built for the device: static, stripped Release
# binaries for aarch64-linux-musl in dist/aarch64-linux-musl/, ready to copy
# onto it (nothing else to install: musl, libc++, OpenSSL and cJSON are inside).
# TARGET (default aarch64-linux-musl), BUILD_DIR, DIST and JOBS may be set.
set -euo pipefail
cd "$(dirname "$0")/.."

TARGET=${TARGET:-aarch64-linux-musl}
BUILD_DIR=${BUILD_DIR:-build-device-${TARGET%%-*}}
DIST=${DIST:-dist/$TARGET}
PROGRAMS=(dns_filterd dns_filter_tool dns_filter_kmod qv_tool)
# The size the device's flash budget allows dns_filterd, fully static.
MAX_DAEMON_BYTES=$((4 * 1000 * 1000))

./scripts/install-musl-deps.sh "$TARGET"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# -s: the linker leaves out symbols and debug information.
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/zig-musl.cmake" -DZIG_TARGET="$TARGET" \
  -DCMAKE_BUILD_TYPE=Release -DDNSF_BUILD_TESTS=OFF -DDNSF_BUILD_BENCH=OFF -DCMAKE_EXE_LINKER_FLAGS=-s \
  "${launcher[@]}" >/dev/null
cmake --build "$BUILD_DIR" -j "${JOBS:-$(nproc)}" --target "${PROGRAMS[@]}"

mkdir -p "$DIST"
for p in "${PROGRAMS[@]}"; do
  cp "$BUILD_DIR/bin/$p" "$DIST/$p.tmp"
  mv "$DIST/$p.tmp" "$DIST/$p"
done
echo "$DIST ($TARGET, static, stripped):"
for p in "${PROGRAMS[@]}"; do
  printf '  %-16s %10s bytes\n' "$p" "$(stat -c %s "$DIST/$p")"
done
size=$(stat -c %s "$DIST/dns_filterd")
if [ "$size" -gt "$MAX_DAEMON_BYTES" ]; then
  echo "dns_filterd is $size bytes, above the $MAX_DAEMON_BYTES-byte budget" >&2
  exit 1
fi
