/*
 * Sets the process default thread stack size through a temporary attribute object, returning -1
 * when the C library refuses.
 */
#include "thread_stack.h"

#include <pthread.h>

int thread_stack_set_default() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return -1;
  // pthread_setattr_default_np: glibc since 2.18, musl since 1.1.21.
  const bool ok = pthread_attr_setstacksize(&attr, kThreadStackBytes) == 0 && pthread_setattr_default_np(&attr) == 0;
  pthread_attr_destroy(&attr);
  return ok ? 0 : -1;
}
