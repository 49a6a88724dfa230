// The stack size the daemon and qv_tool give every thread they start: the C
// libraries' defaults differ sixtyfold (glibc 8 MiB, musl 128 KiB), and musl
// only ever raises its default, so what a thread really gets is checked on
// the thread itself.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <thread>

#include "thread_stack.h"

namespace {

// The stack of the calling thread, as the C library reports it; 0 when it
// cannot say.
size_t own_stack_bytes() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  size_t size = 0;
  if (pthread_attr_getstacksize(&attr, &size) != 0) size = 0;
  pthread_attr_destroy(&attr);
  return size;
}

// Room the C library may add to a thread's stack mapping for its own use
// (musl places thread-local storage there): far below glibc's 8 MiB default,
// which a setting that silently did nothing would leave.
constexpr size_t kLibcExtraBytes = size_t{1} << 20;

TEST(ThreadStack, ThreadsStartedAfterTheDefaultIsSetGetThatStack) {
  ASSERT_EQ(thread_stack_set_default(), 0);
  size_t seen = 0;
  std::thread([&seen] { seen = own_stack_bytes(); }).join();
  EXPECT_GE(seen, kThreadStackBytes);
  EXPECT_LE(seen, kThreadStackBytes + kLibcExtraBytes);
}

}  // namespace
