#!/usr/bin/env bash
# Cross-builds everything for 64-bit ARM Linux (glibc) into build-aarch64/ and
# runs the test suite under qemu-user, then the micro benchmarks once (their
# figures only show that nothing is pathologically slow on ARM; emulation
# makes them no measure of the device).
# Extra arguments go to ctest (for example: scripts/test-aarch64.sh -R Cache).
# BUILD_DIR, BUILD_TYPE, JOBS and BENCH=0 (skip the benchmarks) may be set.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-cross-deps.sh
BUILD_DIR=${BUILD_DIR:-build-aarch64}
JOBS=${JOBS:-$(nproc)}
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake" \
  -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" "${launcher[@]}" >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS"
# Tests that cannot run under user-mode emulation carry the label
# emulator_unsupported; tests/emulation_labels.cmake says why for each.
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" -LE emulator_unsupported "$@"

if [ "${BENCH:-1}" != 0 ] && [ $# -eq 0 ] && [ -x "$BUILD_DIR/bin/qv_bench" ]; then
  # Micro benchmarks only: the daemon and cloud benchmarks start other processes.
  qemu-aarch64 "$BUILD_DIR/bin/qv_bench" --benchmark_filter='-(Daemon|Cloud)' \
    --benchmark_min_time=0.05
fi
