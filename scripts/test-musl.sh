#!/usr/bin/env bash
# Builds the project against musl (static, Zig's compilers, libc++) and runs
# the tests there:
#   - x86_64-linux-musl into build-musl-x86_64/: the whole suite, run natively
#     (static binaries need nothing from the host's C library);
#   - aarch64-linux-musl into build-musl-aarch64/: the suite under
#     qemu-aarch64, without the tests labelled emulator_unsupported
#     (tests/emulation_labels.cmake says why for each).
# Benchmarks are off in both. Extra arguments go to both ctest runs (for
# example: scripts/test-musl.sh -R Cache). TARGETS (default: both), BUILD_TYPE
# and JOBS may be set.
#
# scripts/test-musl.sh --ci [ctest arguments]: the part that fits continuous
# integration's time budget: the whole x86_64-linux-musl suite as above, then
# the aarch64-linux-musl programs that ship (scripts/build-device.sh), which
# fails when dns_filterd is above its size budget. The aarch64 suite under
# qemu is left to full runs: it costs the most and finds the least that the
# glibc aarch64 suite (scripts/test-aarch64.sh) and the x86_64 musl suite do
# not already find.
set -euo pipefail
cd "$(dirname "$0")/.."

ci=0
if [ "${1:-}" = --ci ]; then
  ci=1
  shift
fi
TARGETS=${TARGETS:-"x86_64-linux-musl aarch64-linux-musl"}
[ $ci = 0 ] || TARGETS=x86_64-linux-musl
JOBS=${JOBS:-$(nproc)}
# shellcheck disable=SC2086
./scripts/install-musl-deps.sh $TARGETS
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

for target in $TARGETS; do
  dir=build-musl-${target%%-*}
  echo "== $target ($dir)"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/zig-musl.cmake" -DZIG_TARGET="$target" \
    -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" -DDNSF_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
  cmake --build "$dir" -j "$JOBS"
  if [ "$target" = "${target#x86_64-}" ]; then
    ctest --test-dir "$dir" --output-on-failure -j "$JOBS" -LE emulator_unsupported "$@"
  else
    ctest --test-dir "$dir" --output-on-failure -j "$JOBS" "$@"
  fi
done

if [ $ci = 1 ]; then
  echo "== aarch64-linux-musl: the device programs"
  FAIL_OVER_BUDGET=1 JOBS=$JOBS ./scripts/build-device.sh
fi
