// Connections to the classification service.
//
// A connection is a blocking IPv4 TCP socket to the service (or to an
// alternative download host), always wrapped in TLS, optionally tunnelled
// through an HTTP proxy with CONNECT. Reads and writes are bounded by the
// socket time-outs (qv_init_params::timeout); connecting by a 2-second wait.
//
// A Net is the client's network part: the connection settings, fixed for
// its life, the TLS client context all its connections share, and their error
// counters. A record connects through the Net it is bound to (qv_connection::
// net), which must outlive every connect, read and write of the record; a
// record bound to no Net does not connect. Nothing of a Net changes after it
// is built but its counters, which are atomic: any thread may use it.
//
// A qv_connection has exactly one user at a time (a worker, a synchronous
// lookup, or a background module). It owns its socket and TLS session: both
// go with the record, or earlier with qv_net_close. A record in static
// storage or value-initialized (qv_connection{}, make_unique) is ready for
// use; qv_net_reset returns any record to that state (a default-initialized
// automatic or heap record needs it first: its buffer is left as it was, so
// that the client's static records keep their unused buffer pages
// untouched). Every operation that takes a record is
// called by the thread that owns it; the module takes no lock. A record may
// be closed after its Net is gone.
//
// No operation raises SIGPIPE: a peer that has gone away shows up as EPIPE.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>

#include "base/qv_raii.h"

struct qv_init_params;
struct qv_stats;
class Proto;

inline constexpr size_t QV_NET_BUFFER_SIZE = 32768;
inline constexpr uint32_t QV_NET_USEHOST = 0x01;  // connect to host, not the server
inline constexpr int QV_SSL_PORT = 443;           // service port unless server_port says otherwise
inline constexpr size_t QV_NET_HOST_SIZE = 256;
// The sizes of the matching qv_init_params fields (checked in qv_net.cpp).
inline constexpr size_t QV_NET_CERT_SIZE = 4096;
inline constexpr size_t QV_NET_PROXY_SIZE = 256;
inline constexpr size_t QV_NET_CREDENTIAL_SIZE = 64;

// Where and how the connections reach the service: copied from the
// initialization parameters, fixed for the life of the Net.
struct NetSettings {
  char server[QV_NET_HOST_SIZE] = {};
  char cert[QV_NET_CERT_SIZE] = {};  // CA file; empty: the system trust store
  char proxy_server[QV_NET_PROXY_SIZE] = {};
  char proxy_user[QV_NET_CREDENTIAL_SIZE] = {};
  char proxy_pass[QV_NET_CREDENTIAL_SIZE] = {};
  int proxy_port = 0;
  bool use_proxy = false;
  int server_port = QV_SSL_PORT;
  time_t timeout = 0;  // seconds of the socket time-outs; 0: none

  static NetSettings from(const qv_init_params& params);
};

class Net {
 public:
  // Copies the server, CA file, proxy and time-out settings and builds the
  // TLS client context shared by all connections. The peer is always
  // verified after the handshake: against the CA file (cert), or the system
  // trust store when cert is empty, and for the expected host name or IPv4
  // address. Null when the context or the CA file cannot be loaded (logged)
  // or the client's allocator refused the object.
  //
  // Shared: the client holds it, and so does a synchronous lookup for as
  // long as its exchange runs, which may outlast the client's shutdown.
  static std::shared_ptr<Net> start(const qv_init_params& params);

  const NetSettings& settings() const { return settings_; }
  SSL_CTX* context() const { return context_.get(); }

  enum class Error { dns, connect, read, write };
  void count(Error e);
  // A response the HTTP layer refused (qv_http.h).
  void count_http_error() { http_errors_.fetch_add(1, std::memory_order_relaxed); }
  // Reads and resets the HTTP error counter into stats->http_errors and the
  // four network error counters (name resolution, connect, read, write) into
  // stats->net_errors. Null: nothing.
  void get_stats(qv_stats* stats);

  // Seconds since the Net was built (the client clock).
  time_t uptime() const;

  // Built by start() alone; public for the allocator.
  Net(const NetSettings& settings, SslCtxPtr context, time_t start_time);
  Net(const Net&) = delete;
  Net& operator=(const Net&) = delete;

 private:
  const NetSettings settings_;
  const SslCtxPtr context_;
  const time_t start_time_;
  std::atomic<uint32_t> dns_errors_{0};
  std::atomic<uint32_t> connect_errors_{0};
  std::atomic<uint32_t> read_errors_{0};
  std::atomic<uint32_t> write_errors_{0};
  std::atomic<uint32_t> http_errors_{0};
};

struct qv_connection {
  Net* net = nullptr;             // the part it connects through; not owned
  Proto* proto = nullptr;         // the protocol part of its exchanges (qv_proto.h); not owned
  void* data = nullptr;           // request(s) of the exchange in progress; not owned
  char buf[QV_NET_BUFFER_SIZE];   // request text out, NUL-terminated body in
  char host[QV_NET_HOST_SIZE]{};  // alternative host (QV_NET_USEHOST)
  Fd fd;                          // socket; not valid = not connected
  SslPtr ssl;                     // TLS of the open connection, or null
  size_t buf_len = 0;             // valid bytes in buf
  time_t time = 0;                // seconds of the last connect or write
  uint32_t addr = 0;              // IPv4 of the peer last resolved (network order)
  int busy = 0;                   // a background exchange is in flight
  uint16_t retry = 0;             // reconnects in the current write
  uint16_t loop = 0;              // 1 once the response reader re-sent the request
  uint32_t flags = 0;             // QV_NET_USEHOST
};

// Returns a record to its state when new: closed, zero-filled, bound to
// net (null: to none) and to no Proto.
void qv_net_reset(qv_connection* conn, Net* net = nullptr);

// Resolves, connects (through the proxy when configured), runs the TLS
// handshake and verifies the peer. 0 when connected, also when conn already
// was (nothing is done then); -1 on failure (logged; the record is closed),
// and without a word for a record bound to no Net.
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

// The service host name of the record's Net ("" for none).
const char* qv_net_get_host(const qv_connection* conn);
