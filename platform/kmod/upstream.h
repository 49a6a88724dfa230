// The upstream resolver: queries forwarded to it and its answers relayed.
// Every query goes first over one UDP socket under an ID of our own (the
// clients' IDs could collide). A TCP client may take answers of any size, so
// when the UDP answer to its query is truncated the query is asked again over
// a TCP connection of its own. (TCP for every TCP client would be simpler,
// but an upstream such as dnsmasq serves few TCP connections at once.)
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <unordered_map>
#include <vector>

#include "clients.h"
#include "dns_packet.h"
#include "net.h"

namespace kmod {

class Upstream {
 public:
  // The upstream's answer, with the client's ID again, for `to`.
  using AnswerHandler = std::function<void(const Origin& to, std::span<std::byte> msg, Clock::time_point now)>;
  // No answer in time, or the upstream could not be asked: q is the question
  // that failed (to be answered SERVFAIL).
  using FailureHandler = std::function<void(const Origin& to, const DnsQuestion& q, Clock::time_point now)>;

  // TCP connections to the upstream at once; beyond, a query fails at once.
  static constexpr size_t kMaxTcp = 256;

  Upstream(Epoll& epoll, Endpoint server, std::chrono::milliseconds timeout, AnswerHandler on_answer,
           FailureHandler on_failure);

  // Opens the UDP socket: 0, or -1 with errno set.
  [[nodiscard]] int open();

  // Forwards a client's query: msg as the client sent it, q its parse.
  void forward(const Origin& from, std::span<const std::byte> msg, const DnsQuestion& q, Clock::time_point now);

  // An event of Source::upstream_udp or upstream_tcp.
  void on_event(Source source, uint64_t id, uint32_t events, Clock::time_point now);

  Clock::time_point next_deadline() const;
  void expire(Clock::time_point now);

  size_t in_flight() const { return udp_pending_.size() + tcp_.size(); }

 private:
  struct Pending {
    Origin origin;
    DnsQuestion question;          // its header carries the client's ID
    uint64_t serial = 0;           // tells a reused ID's entry from the one a time-out refers to
    std::vector<std::byte> query;  // a TCP client's query as sent, for the TCP retry
  };
  struct TcpQuery {
    Fd fd;
    Origin origin;
    DnsQuestion question;
    std::vector<std::byte> out;  // the framed query, sent from out_off
    size_t out_off = 0;
    std::vector<std::byte> in;  // the framed answer as far as received
    bool connected = false;
  };
  struct Deadline {
    Clock::time_point at;
    uint64_t key;  // UDP: the serial; TCP: the connection number
    uint16_t id;   // UDP: our ID
  };

  void read_udp(Clock::time_point now);
  void forward_tcp(const Origin& from, std::span<const std::byte> msg, const DnsQuestion& q, Clock::time_point now);
  void tcp_event(uint64_t id, uint32_t events, Clock::time_point now);
  void tcp_done(uint64_t id);
  // A free ID of our own; false when all 65536 are in use.
  bool next_id(uint16_t* out);

  Epoll& epoll_;
  Endpoint server_;
  std::chrono::milliseconds timeout_;
  AnswerHandler on_answer_;
  FailureHandler on_failure_;
  Fd udp_;
  std::vector<std::byte> datagram_ = std::vector<std::byte>(65536);
  std::vector<std::byte> send_buf_ = std::vector<std::byte>(65536);
  std::unordered_map<uint16_t, Pending> udp_pending_;
  std::unordered_map<uint64_t, TcpQuery> tcp_;
  // Every query gets the same time-out, so deadlines come due in the order
  // the queries were sent: a queue is enough, no heap.
  std::deque<Deadline> udp_deadlines_, tcp_deadlines_;
  uint64_t next_serial_ = 1;
  uint32_t id_state_;
};

}  // namespace kmod
