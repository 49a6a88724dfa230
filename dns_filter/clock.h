// The daemon's time: wall-clock seconds (bypass start and end, debug-file
// stamps) and a monotonic clock (how often the debug file's identity is
// checked). Both are the system's unless a test sets its own, so time can
// pass in a test without waiting for it.
#pragma once

#include <chrono>
#include <ctime>

using DaemonWallClock = time_t (*)();
using DaemonSteadyClock = std::chrono::steady_clock::time_point (*)();

// The current wall-clock second. Any thread.
time_t daemon_time();

// The current monotonic time point. Any thread.
std::chrono::steady_clock::time_point daemon_steady_now();

// Replaces the clocks (nullptr: the system's). For tests; any thread, but
// a reader may see the old clock once more.
void daemon_set_clock(DaemonWallClock wall, DaemonSteadyClock steady);
