// Connections to the classification service, and the client's clock.
//
// A connection is a blocking IPv4 TCP socket to the service (or to an
// alternative download host), always wrapped in TLS, optionally tunnelled
// through an HTTP proxy with CONNECT. Reads and writes are bounded by the
// socket time-outs (qv_init_params::timeout); connecting by a 2-second wait.
//
// A qv_connection has exactly one user at a time (a worker, a synchronous
// lookup, or a background module). It owns its socket and TLS session: both
// go with the record, or earlier with qv_net_close. A record in static
// storage or value-initialized (qv_connection{}, make_unique) is ready for
// use; qv_net_reset returns any record to that state (a default-initialized
// automatic or heap record needs it first: its buffer is left as it was, so
// that the client's static records keep their unused buffer pages
// untouched). Every operation that takes a record is
// called by the thread that owns it; the module takes no lock.
//
// qv_net_init runs once before the client's threads start and qv_net_shutdown
// once after they have stopped; the module state they write is read-only in
// between. A record may still be closed after qv_net_shutdown.
//
// No operation raises SIGPIPE: a peer that has gone away shows up as EPIPE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "base/qv_raii.h"

struct qv_init_params;
struct qv_stats;

inline constexpr size_t QV_NET_BUFFER_SIZE = 32768;
inline constexpr uint32_t QV_NET_USEHOST = 0x01;  // connect to host, not the server
inline constexpr int QV_SSL_PORT = 443;           // service port unless server_port says otherwise
inline constexpr size_t QV_NET_HOST_SIZE = 256;

struct qv_connection {
  void* data = nullptr;             // request(s) of the exchange in progress; not owned
  char buf[QV_NET_BUFFER_SIZE];     // request text out, NUL-terminated body in
  char host[QV_NET_HOST_SIZE]{};    // alternative host (QV_NET_USEHOST)
  Fd fd;                            // socket; not valid = not connected
  SslPtr ssl;                       // TLS of the open connection, or null
  size_t buf_len = 0;               // valid bytes in buf
  time_t time = 0;                  // seconds of the last connect or write
  uint32_t addr = 0;                // IPv4 of the peer last resolved (network order)
  int busy = 0;                     // a background exchange is in flight
  uint16_t retry = 0;               // reconnects in the current write
  uint16_t loop = 0;                // 1 once the response reader re-sent the request
  uint32_t flags = 0;               // QV_NET_USEHOST
};

// Returns a record to its state when new: closed and zero-filled.
void qv_net_reset(qv_connection* conn);

// Copies the server, CA file, proxy and time-out settings and builds the TLS
// client context shared by all connections. The peer is always verified after
// the handshake: against the CA file (cert), or the system trust store when
// cert is empty, and for the expected host name or IPv4 address.
// 0; -1 when the context or the CA file cannot be loaded (logged).
[[nodiscard]] int qv_net_init(const qv_init_params* params);
// Frees the TLS context; connections opened afterwards fail until the next
// qv_net_init.
void qv_net_shutdown();

// Resolves, connects (through the proxy when configured), runs the TLS
// handshake and verifies the peer. 0 when connected, also when conn already
// was (nothing is done then); -1 on failure (logged; the record is closed).
[[nodiscard]] int qv_net_connect(qv_connection* conn);

// Closes the socket and TLS state of conn (null allowed) and clears retry and
// loop; data, buf, buf_len, busy, host and flags stay. The record reconnects
// on its next write.
void qv_net_close(qv_connection* conn);

// Sends buf_len bytes of buf, connecting first when the record is closed.
// A write that meets a broken pipe closes, reconnects and sends again, at most
// 3 reconnects per call. Returns buf_len; -1 on failure (logged, counted, the
// record closed); a non-positive value the TLS layer returned without an error
// is passed through.
[[nodiscard]] int qv_net_write(qv_connection* conn);

// One read of at most len bytes (len above INT_MAX is cut to INT_MAX).
// >0 bytes read; 0 when the peer closed (the record is closed); -1 on error
// (logged, counted, closed), for a null argument, len 0 or a closed record.
[[nodiscard]] int qv_net_read(qv_connection* conn, char* buf, size_t len);

// Reads exactly len bytes unless the stream ends first: len; the count
// received when the peer closed first (the record is closed); a negative
// value on a read error (logged, counted, closed, buf[0] set to NUL); -1 for
// a null argument, a closed record or len above INT_MAX; 0 for len 0.
[[nodiscard]] int qv_net_readn(qv_connection* conn, char* buf, size_t len);

// Reads one byte at a time until an LF is stored or len bytes are, and always
// stores a NUL after the last byte: line must hold len + 1 bytes. When an LF
// was stored, *last (if last is not null) points just past it; otherwise
// *last is untouched. Returns the number of bytes stored (LF included), or
// the failing qv_net_read result, 0 or -1 (bytes stored before it stay).
[[nodiscard]] int qv_net_readline(qv_connection* conn, char* line, char** last, size_t len);

// Reads and resets the four network error counters (name resolution,
// connect, read, write) into stats->net_errors. Null: nothing. Any thread.
void qv_net_get_stats(qv_stats* stats);

// The configured service host name.
const char* qv_net_get_host();

// Wall-clock seconds. Every expiry and period of the client reads this clock.
time_t qv_net_get_clock();
// Seconds since qv_net_init.
time_t qv_net_get_uptime();

// Test hook: replaces the clock (nullptr restores time()).
using qv_clock_fn = time_t (*)();
void qv_net_set_clock(qv_clock_fn fn);
