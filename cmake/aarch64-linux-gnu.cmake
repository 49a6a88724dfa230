# Cross build for 64-bit ARM Linux with glibc, using Debian's cross compiler
# and the arm64 multiarch development packages (scripts/install-cross-deps.sh).
# Binaries, test discovery and ctest run through qemu-user.
#   cmake -S . -B build-aarch64 -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(DNSF_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${DNSF_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${DNSF_CROSS_TRIPLE}-g++)
set(CMAKE_STRIP ${DNSF_CROSS_TRIPLE}-strip CACHE FILEPATH "strip for the target")

# Multiarch: the target's libraries live in /usr/lib/aarch64-linux-gnu and its
# headers that differ per architecture in /usr/include/aarch64-linux-gnu.
set(CMAKE_LIBRARY_ARCHITECTURE ${DNSF_CROSS_TRIPLE})
# Only the target's libraries and headers; programs (python3, pkg-config) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${DNSF_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config must read the arm64 .pc files, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${DNSF_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Programs run under qemu-user with the arm64 multiarch root (libc6:arm64,
# pulled in by the -dev:arm64 packages): /lib/ld-linux-aarch64.so.1 and
# /lib/aarch64-linux-gnu. No "-L /usr/aarch64-linux-gnu": that prefix holds the
# cross compiler's own copy of the loader, a different build from the
# multiarch libc the loader then picks up through /etc/ld.so.cache, and that
# mix hangs in the first pthread_create.
# An absolute path: the tests start the build's programs through it with
# posix_spawn, which does not search PATH.
find_program(DNSF_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${DNSF_QEMU_AARCH64})
