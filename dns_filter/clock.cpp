#include "clock.h"

#include <atomic>

namespace {

time_t system_wall() { return std::time(nullptr); }
std::chrono::steady_clock::time_point system_steady() { return std::chrono::steady_clock::now(); }

// Process-wide on purpose: every module of the daemon reads the same time.
std::atomic<DaemonWallClock> Wall{system_wall};
std::atomic<DaemonSteadyClock> Steady{system_steady};

}  // namespace

time_t daemon_time() { return Wall.load(std::memory_order_relaxed)(); }

std::chrono::steady_clock::time_point daemon_steady_now() { return Steady.load(std::memory_order_relaxed)(); }

void daemon_set_clock(DaemonWallClock wall, DaemonSteadyClock steady) {
  Wall.store(wall != nullptr ? wall : system_wall, std::memory_order_relaxed);
  Steady.store(steady != nullptr ? steady : system_steady, std::memory_order_relaxed);
}
