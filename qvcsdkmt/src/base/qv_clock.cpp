#include "base/qv_clock.h"

#include <atomic>

namespace {

// The one test hook the whole client reads: a process-wide setting like the
// log hook, not state of a running client (the tests replace the clock
// before a client starts and after it stopped).
std::atomic<qv_clock_fn> ClockOverride{nullptr};

}  // namespace

time_t qv_clock_now() {
  if (qv_clock_fn fn = ClockOverride.load(std::memory_order_acquire)) return fn();
  return ::time(nullptr);
}

void qv_clock_set(qv_clock_fn fn) { ClockOverride.store(fn, std::memory_order_release); }
