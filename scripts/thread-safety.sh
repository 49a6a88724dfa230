#!/usr/bin/env bash
# Compiles the classification client, the daemon (its library and main) and
# the platform stand-ins with clang's thread-safety analysis, every finding
# an error: each access to data declared GUARDED_BY a lock must hold that
# lock, and each function that needs a lock must be called with it.
# Compile only: nothing is linked or run.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-thread-safety
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "${launcher[@]}" \
  -DCMAKE_CXX_FLAGS="-Wthread-safety -Werror=thread-safety" \
  -DDNSF_BUILD_TESTS=OFF -DDNSF_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" --target qvcsdk_objects dnsf kessh_log dnsf_kmod \
  dns_filter/CMakeFiles/dns_filterd.dir/main.cpp.o
