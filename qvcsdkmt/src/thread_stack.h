// The stack size of every thread a program of this tree starts: the client's
// workers, statistics and update threads and the daemon's own three (the
// kernel-module stand-in and dns_filter_tool run on their main thread only).
// Threads are started with std::thread, which takes no attributes, so each
// program sets the process default once, first thing in main(), before any
// thread exists.
#pragma once

#include <cstddef>

// The C libraries differ: glibc gives a thread 8 MiB (the stack limit), musl
// 128 KiB (less in older releases). A fixed size makes the device behave as
// the tests did. Measured: the whole daemon, stand-in and client suites pass
// with every thread on 64 KiB (TLS handshakes, database loads and list
// matching included); 256 KiB leaves four times that. Only touched pages are
// resident, so the size costs address space, not memory.
inline constexpr size_t kThreadStackBytes = size_t{256} * 1024;

// Sets kThreadStackBytes as the default for threads created afterwards.
// 0, or -1 when the C library refused (threads then get its default).
int thread_stack_set_default();
