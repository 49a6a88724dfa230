/*
 * Forwards each free time function to the one clock in daemon_state(), so a test's replacement
 * reaches every caller.
 */
#include "clock.h"

#include "daemon_state.h"

time_t daemon_time() { return daemon_state().clock.now(); }

std::chrono::steady_clock::time_point daemon_steady_now() { return daemon_state().clock.steady_now(); }

// A null argument puts back the system's clock for that kind.
void daemon_set_clock(DaemonWallClock wall, DaemonSteadyClock steady) { daemon_state().clock.set(wall, steady); }
