// The daemon's time: wall-clock seconds (bypass start and end, debug-file
// stamps) and a monotonic clock (how often the debug file's identity is
// checked). Both are the system's unless a test sets its own, so time can
// pass in a test without waiting for it.
#pragma once

#include <atomic>
#include <chrono>
#include <ctime>

using DaemonWallClock = time_t (*)();
using DaemonSteadyClock = std::chrono::steady_clock::time_point (*)();

// The two clocks one daemon reads (its state holds one). Any thread; a
// reader may see the old clock once more after set().
class DaemonClock {
 public:
  time_t now() const { return wall_.load(std::memory_order_relaxed)(); }
  std::chrono::steady_clock::time_point steady_now() const { return steady_.load(std::memory_order_relaxed)(); }
  // nullptr: the system's.
  void set(DaemonWallClock wall, DaemonSteadyClock steady) {
    wall_.store(wall != nullptr ? wall : system_wall, std::memory_order_relaxed);
    steady_.store(steady != nullptr ? steady : system_steady, std::memory_order_relaxed);
  }

 private:
  static time_t system_wall() { return std::time(nullptr); }
  static std::chrono::steady_clock::time_point system_steady() { return std::chrono::steady_clock::now(); }

  std::atomic<DaemonWallClock> wall_{system_wall};
  std::atomic<DaemonSteadyClock> steady_{system_steady};
};

// The daemon state's clock, for the modules that have no state at hand.
// The current wall-clock second. Any thread.
time_t daemon_time();

// The current monotonic time point. Any thread.
std::chrono::steady_clock::time_point daemon_steady_now();

// Replaces the daemon state's clocks (nullptr: the system's). For tests.
void daemon_set_clock(DaemonWallClock wall, DaemonSteadyClock steady);
