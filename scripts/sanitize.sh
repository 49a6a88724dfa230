#!/usr/bin/env bash
# Runs the whole suite under AddressSanitizer + UndefinedBehaviorSanitizer, then
# under ThreadSanitizer. Extra arguments go to ctest (e.g. -R Pool).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
for san in address,undefined thread; do
  dir=build-${san%%,*}
  [ "$san" = thread ] && dir=build-tsan
  [ "$san" = address,undefined ] && dir=build-asan
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSANITIZE="$san" -DDNSF_BUILD_BENCH=OFF >/dev/null
  cmake --build "$dir"
  # Leaks and races fail the run; TSan needs the full history for thread pools.
  ASAN_OPTIONS=detect_leaks=1 TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp" \
    ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" "$@"
done
