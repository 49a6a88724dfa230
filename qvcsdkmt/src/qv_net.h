// Connections to the classification service, and the client's clock.
//
// A qv_connection has exactly one user at a time (a worker, a synchronous
// lookup, or a background module); the owner zero-fills it and sets fd to -1
// (not connected) before first use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

struct qv_init_params;
struct qv_stats;
struct ssl_st;

inline constexpr size_t QV_NET_BUFFER_SIZE = 32768;
inline constexpr uint32_t QV_NET_USEHOST = 0x01;  // connect to host, not the server
inline constexpr int QV_SSL_PORT = 443;

struct qv_connection {
  void* data;                   // request(s) of the exchange in progress; not owned
  char buf[QV_NET_BUFFER_SIZE]; // request text out, NUL-terminated body in
  char host[256];               // alternative host (QV_NET_USEHOST)
  ssl_st* ssl;                  // TLS of the open connection, or null
  size_t buf_len;               // valid bytes in buf
  time_t time;                  // seconds of the last connect or write
  int fd;                       // socket; -1 = not connected
  uint32_t addr;                // IPv4 of the peer last resolved (network order)
  int busy;                     // a background exchange is in flight
  uint16_t retry;               // reconnects in the current write
  uint16_t loop;                // 1 once the response reader re-sent the request
  uint32_t flags;               // QV_NET_USEHOST
};

// Prepares a record for first use: zero-filled, not connected.
void qv_net_reset(qv_connection* conn);

int qv_net_init(const qv_init_params* params);
void qv_net_shutdown();

// Closes the socket and TLS state of conn (null allowed); the record stays
// usable and reconnects on its next write.
void qv_net_close(qv_connection* conn);

void qv_net_get_stats(qv_stats* stats);

// Wall-clock seconds. Every expiry and period of the client reads this clock.
time_t qv_net_get_clock();
// Seconds since qv_net_init.
time_t qv_net_get_uptime();

// Test hook: replaces the clock (nullptr restores time()).
using qv_clock_fn = time_t (*)();
void qv_net_set_clock(qv_clock_fn fn);
