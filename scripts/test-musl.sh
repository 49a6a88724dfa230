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
set -euo pipefail
cd "$(dirname "$0")/.."

TARGETS=${TARGETS:-"x86_64-linux-musl aarch64-linux-musl"}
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
