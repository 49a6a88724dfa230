// The client's clock: wall-clock seconds. Every expiry and period of the
// client (cache entries, connection ages, update periods, the statistics
// stamp) reads this one clock, so that a test can move them all at once.
#pragma once

#include <ctime>

// Wall-clock seconds: time(), or the override when one is set.
time_t qv_clock_now();

// Test hook: replaces the clock (nullptr restores time()). Any thread.
using qv_clock_fn = time_t (*)();
void qv_clock_set(qv_clock_fn fn);
