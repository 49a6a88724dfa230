// The stack size of every thread a program of this tree starts: the client's
// workers, statistics and update threads and the daemon's own three (the
// kernel-module stand-in and dns_filter_tool run on their main thread only).
// Threads are started with std::thread, which takes no attributes, so each
// program sets the process default once, first thing in main(), before any
// thread exists.
#pragma once

#include <pthread.h>

#include <cstddef>

// The C libraries differ: glibc gives a thread 8 MiB (the stack limit), musl
// 128 KiB (less in older releases). A fixed size makes the device behave as
// the tests did. Measured: the whole daemon, stand-in and client suites pass
// with every thread on 64 KiB (TLS handshakes, database loads and list
// matching included); 256 KiB leaves four times that. Only touched pages are
// resident, so the size costs address space, not memory.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DNSF_SANITIZED_STACKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define DNSF_SANITIZED_STACKS 1
#endif
#endif
#ifdef DNSF_SANITIZED_STACKS
// Sanitizer builds (tests only, unoptimized) put red zones around locals and
// keep every frame: several times the stack of the shipped build.
inline constexpr size_t kThreadStackBytes = size_t{4} << 20;
#else
inline constexpr size_t kThreadStackBytes = size_t{256} * 1024;
#endif

// musl only ever raises its default, and takes the program header's stack
// size (PT_GNU_STACK) as a floor: the musl toolchain file
// (cmake/zig-musl.cmake) writes this same size there.

// Sets kThreadStackBytes as the default for threads created afterwards.
// 0, or -1 when the C library refused (threads then get its default).
inline int thread_stack_set_default() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return -1;
  // pthread_setattr_default_np: glibc since 2.18, musl since 1.1.21.
  const bool ok = pthread_attr_setstacksize(&attr, kThreadStackBytes) == 0 && pthread_setattr_default_np(&attr) == 0;
  pthread_attr_destroy(&attr);
  return ok ? 0 : -1;
}
