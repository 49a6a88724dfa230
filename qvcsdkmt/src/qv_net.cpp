/*
 * Resets and closes connection records, and keeps the client's clock. Wall time comes from time()
 * unless a test hook replaces it, and uptime counts from the clock reading taken in qv_net_init.
 */
#include "qv_net.h"

#include <openssl/ssl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "qv_stats.h"

namespace {

// Release in qv_net_set_clock pairs with acquire in qv_net_get_clock, so a reader sees a hook
// fully stored.
std::atomic<qv_clock_fn> ClockOverride{nullptr};
std::atomic<time_t> StartTime{0};

}  // namespace

void qv_net_reset(qv_connection* conn) {
  std::memset(conn, 0, sizeof *conn);
  // Zero is a valid descriptor, so -1 marks the record as not connected.
  conn->fd = -1;
}

int qv_net_init(const qv_init_params* /*params*/) {
  StartTime.store(qv_net_get_clock(), std::memory_order_relaxed);
  return 0;
}

void qv_net_shutdown() {}

void qv_net_close(qv_connection* conn) {
  if (conn == nullptr) return;
  if (conn->ssl != nullptr) {
    SSL_free(conn->ssl);
    conn->ssl = nullptr;
  }
  if (conn->fd >= 0) {
    ::close(conn->fd);
    conn->fd = -1;
  }
}

void qv_net_get_stats(qv_stats* stats) {
  if (stats != nullptr) stats->net_errors = 0;
}

time_t qv_net_get_clock() {
  if (qv_clock_fn fn = ClockOverride.load(std::memory_order_acquire)) return fn();
  return ::time(nullptr);
}

// Before qv_net_init, StartTime is 0 and this returns the whole clock value.
time_t qv_net_get_uptime() { return qv_net_get_clock() - StartTime.load(std::memory_order_relaxed); }

void qv_net_set_clock(qv_clock_fn fn) { ClockOverride.store(fn, std::memory_order_release); }
