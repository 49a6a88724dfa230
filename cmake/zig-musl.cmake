# Static builds against musl with Zig's C and C++ compilers (musl and libc++
# for every target, no sysroot), OpenSSL, cJSON and GoogleTest from the cache
# that scripts/install-musl-deps.sh fills. The target is a variable:
#   cmake -S . -B build-musl-aarch64 -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/zig-musl.cmake -DZIG_TARGET=aarch64-linux-musl
# ZIG_TARGET: x86_64-linux-musl (default) or aarch64-linux-musl.
# DNSF_MUSL_CACHE: the cache folder (default ${XDG_CACHE_HOME:-~/.cache}/dns_filterd-musl).
# An aarch64 build runs its programs, test discovery and ctest under
# qemu-aarch64; the binaries are static, so the emulator needs no -L.

# try_compile projects read this file again: hand them the same choices.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZIG_TARGET DNSF_MUSL_CACHE)

if(NOT ZIG_TARGET)
  if(DEFINED ENV{ZIG_TARGET})
    set(ZIG_TARGET $ENV{ZIG_TARGET})
  else()
    set(ZIG_TARGET x86_64-linux-musl)
  endif()
endif()
set(ZIG_TARGET ${ZIG_TARGET} CACHE STRING "Zig target triple (x86_64-linux-musl | aarch64-linux-musl)")

if(NOT DNSF_MUSL_CACHE)
  if(DEFINED ENV{DNSF_MUSL_CACHE})
    set(DNSF_MUSL_CACHE $ENV{DNSF_MUSL_CACHE})
  elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(DNSF_MUSL_CACHE $ENV{XDG_CACHE_HOME}/dns_filterd-musl)
  else()
    set(DNSF_MUSL_CACHE $ENV{HOME}/.cache/dns_filterd-musl)
  endif()
endif()
set(DNSF_MUSL_CACHE ${DNSF_MUSL_CACHE} CACHE PATH "Folder of the musl toolchain wrappers and static libraries")

set(_zig_prefix ${DNSF_MUSL_CACHE}/${ZIG_TARGET})
if(NOT EXISTS ${DNSF_MUSL_CACHE}/bin/zig-c++ OR NOT EXISTS ${_zig_prefix}/openssl/.version)
  message(FATAL_ERROR "No musl toolchain for ${ZIG_TARGET} in ${DNSF_MUSL_CACHE}: "
    "run scripts/install-musl-deps.sh ${ZIG_TARGET}")
endif()

set(CMAKE_SYSTEM_NAME Linux)
string(REGEX MATCH "^[^-]+" CMAKE_SYSTEM_PROCESSOR ${ZIG_TARGET})

# The wrappers run `zig cc` / `zig c++`. The target goes on every command line
# (not inside the wrapper) so that ccache keeps the targets' objects apart.
set(CMAKE_C_COMPILER ${DNSF_MUSL_CACHE}/bin/zig-cc)
set(CMAKE_CXX_COMPILER ${DNSF_MUSL_CACHE}/bin/zig-c++)
set(CMAKE_AR ${DNSF_MUSL_CACHE}/bin/zig-ar CACHE FILEPATH "archiver for the target")
set(CMAKE_RANLIB ${DNSF_MUSL_CACHE}/bin/zig-ranlib CACHE FILEPATH "ranlib for the target")
set(CMAKE_C_FLAGS_INIT "-target ${ZIG_TARGET}")
set(CMAKE_CXX_FLAGS_INIT "-target ${ZIG_TARGET}")
# Fully static: nothing to install on the device but the binary.
# musl starts new threads with the stack size written in the program's
# PT_GNU_STACK header when that is larger than its own default, up to 8 MiB,
# and Zig's linker writes 16 MiB there: every thread would get 8 MiB, and
# pthread_setattr_default_np can only raise musl's default, never lower it.
# The header gets kThreadStackBytes of platform/common/thread_stack.h instead.
set(DNSF_MUSL_THREAD_STACK_BYTES 262144)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,-z,stack-size=${DNSF_MUSL_THREAD_STACK_BYTES}")
# Static executables only (no shared libraries in these builds): the static
# OpenSSL and C library are not position-independent, so no libqvcsdk.so.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(BUILD_SHARED_LIBS OFF)
set(QVCSDK_BUILD_SHARED OFF CACHE BOOL "Build and install the shared libqvcsdk")

# Binutils' strip for the target (zig ships none): the host's for x86_64, the
# cross one (scripts/install-cross-deps.sh) for aarch64.
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  find_program(CMAKE_STRIP NAMES aarch64-linux-gnu-strip llvm-strip)
else()
  find_program(CMAKE_STRIP NAMES strip)
endif()

# Only the cached libraries; programs (python3, pkg-config) from the host.
set(CMAKE_FIND_ROOT_PATH ${_zig_prefix}/openssl ${_zig_prefix}/cjson ${_zig_prefix}/googletest)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OPENSSL_ROOT_DIR ${_zig_prefix}/openssl)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ENV{PKG_CONFIG_LIBDIR} ${_zig_prefix}/cjson/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  # An absolute path: the tests start the build's programs through it with
  # posix_spawn, which does not search PATH.
  find_program(DNSF_QEMU_AARCH64 qemu-aarch64 REQUIRED)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${DNSF_QEMU_AARCH64})
endif()
