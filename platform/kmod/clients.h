// The listen side: DNS clients over UDP and TCP (RFC 1035 4.2: a two-byte
// length before each message, several queries per connection, answers in any
// order). Every buffer and count has a bound, and idle connections are closed.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <queue>
#include <span>
#include <unordered_map>
#include <vector>

#include "net.h"
#include "tcp_framing.h"

namespace kmod {

using Clock = std::chrono::steady_clock;

// Where a query came from, and so where its answer goes.
struct Origin {
  Endpoint peer;      // the client's address
  uint64_t conn = 0;  // the TCP connection's number; 0 for UDP
  bool tcp() const { return conn != 0; }
};

class Clients {
 public:
  // Called for every message a client sends. It returns true when an answer
  // follows (now or later) through reply(), false when the message is dropped
  // without one. A message longer than the limit given at construction comes
  // cut to limit + 1 bytes (enough to tell it is too long and to answer it);
  // over TCP the rest of it is read and discarded, never held.
  using QueryHandler = std::function<bool(const Origin&, std::span<const std::byte> msg, Clock::time_point now)>;

  // Bounds: connections at once, queries waiting for answers on one
  // connection (its reading pauses there), unsent answer bytes on one
  // connection (a client that does not read is dropped), and the time a
  // connection with nothing in flight may stay silent.
  static constexpr size_t kMaxConnections = 256;
  // Connections from one source at once (an IPv4 address, or an IPv6 /64,
  // which one host can fill with addresses of its own), so that one client
  // cannot take every connection. A resolver opens one or a few; beyond, a
  // connection is closed as soon as it is accepted.
  static constexpr uint32_t kMaxConnectionsPerSource = 16;
  static constexpr int kMaxInFlight = 64;
  static constexpr size_t kMaxUnsent = size_t{256} * 1024;
  static constexpr std::chrono::seconds kIdleTimeout{10};
  // UDP datagrams taken or sent per system call, and the bytes of answers
  // collected before they are sent whatever their number.
  static constexpr size_t kUdpBatch = 32;
  static constexpr size_t kMaxUdpOutBytes = size_t{256} * 1024;

  Clients(Epoll& epoll, size_t max_message, QueryHandler handler)
      : epoll_(epoll), max_message_(max_message), handler_(std::move(handler)) {}

  // Binds UDP and TCP on ep: 0, or -1 with errno set.
  [[nodiscard]] int listen(const Endpoint& ep);

  // An event of Source::udp_listen, tcp_listen or tcp_client.
  void on_event(Source source, uint64_t id, uint32_t events, Clock::time_point now);

  // Sends the answer to a query that handler accepted. An answer for a
  // connection that has gone is dropped. UDP answers are collected and sent
  // together by flush_udp() (or once kUdpBatch of them wait).
  void reply(const Origin& to, std::span<const std::byte> msg, Clock::time_point now);
  // Sends the collected UDP answers: one system call for many.
  void flush_udp();

  // The earliest idle deadline (max() when none), and closing the idle.
  Clock::time_point next_deadline() const;
  void expire(Clock::time_point now);

  size_t connections() const { return conns_.size(); }

 private:
  // Who a connection counts against: the IPv4 address or the IPv6 /64.
  struct SourceKey {
    uint64_t prefix = 0;
    int family = 0;
    bool operator==(const SourceKey&) const = default;
  };
  struct SourceHash {
    size_t operator()(const SourceKey& k) const { return std::hash<uint64_t>()(k.prefix) ^ (k.family == AF_INET6); }
  };
  static SourceKey source_of(const Endpoint& peer);

  struct Conn {
    Fd fd;
    SourceKey source;
    Origin origin;
    std::vector<std::byte> in;   // received bytes not yet delivered
    size_t skip = 0;             // bytes of an over-long message still to discard (frame_tcp)
    std::vector<std::byte> out;  // framed answers not yet sent, from out_off
    size_t out_off = 0;
    int in_flight = 0;
    bool eof = false;          // the client finished sending: close once answered
    bool delivering = false;   // inside the handler: closing waits until it returns
    bool dead = false;         // to be closed once the handler returns
    bool idle_queued = false;  // it has an entry in idle_
    uint32_t events = 0;
    Clock::time_point last_active;
  };

  void read_udp(Clock::time_point now);
  void accept_tcp(Clock::time_point now);
  void read_tcp(uint64_t id, Conn& c, Clock::time_point now);
  void flush(uint64_t id, Conn& c);
  // Registers the events c now wants; closes it when it is done or broken.
  void settle(uint64_t id, Conn& c, Clock::time_point now);
  void close(uint64_t id);

  Epoll& epoll_;
  size_t max_message_;
  QueryHandler handler_;
  Fd udp_, tcp_;
  // Received datagrams, each cut to max_message_ + 1 bytes (a longer one is
  // too long all the same), with their senders.
  std::vector<std::byte> udp_in_;
  std::array<sockaddr_storage, kUdpBatch> udp_from_{};
  std::array<iovec, kUdpBatch> udp_iov_{};
  std::array<mmsghdr, kUdpBatch> udp_msgs_{};
  // Answers waiting for flush_udp(): their bytes one after another.
  struct UdpOut {
    size_t offset, len;
    Endpoint to;
  };
  std::vector<std::byte> udp_out_bytes_;
  std::vector<UdpOut> udp_out_;
  std::unordered_map<uint64_t, Conn> conns_;
  std::unordered_map<SourceKey, uint32_t, SourceHash> per_source_;  // open connections by source
  uint64_t next_conn_ = 1;
  using Deadline = std::pair<Clock::time_point, uint64_t>;
  std::priority_queue<Deadline, std::vector<Deadline>, std::greater<>> idle_;
};

}  // namespace kmod
