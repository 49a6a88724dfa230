// The upstream resolver: queries forwarded to it and its answers relayed.
//
// An off-path sender who could get a forged answer accepted would poison what
// every client on the LAN receives, so each query carries what a forwarder is
// expected to make hard to guess, and an answer must match all of it:
//   - an ID of our own, drawn from the system's random source (the clients'
//     IDs could collide, and could be guessed);
//   - a source port of its own: queries go out over a small pool of UDP
//     sockets, each connected to the upstream from a port the kernel picks
//     at random, and each replaced by a new socket on a new port after a few
//     queries or a short time;
//   - the question: an answer is taken only from the upstream's address and
//     port, on the socket the query went out on, under the query's ID, with
//     exactly one question of the query's name (without regard to case),
//     type and class. An answer without its question is not taken (the
//     query then times out: SERVFAIL).
// Only so many UDP queries are out at the upstream at once; the rest wait
// here in arrival order and go out as answers come in (see kMaxUdpInFlight).
// A TCP client may take answers of any size, so when the UDP answer to its
// query is truncated the query is asked again over a TCP connection of its
// own. (TCP for every TCP client would be simpler, but an upstream such as a
// small forwarder serves few TCP connections at once.)
#pragma once

#include <array>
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

// Whether msg, a message from the upstream, answers the query sent under
// the ID sent_id with the question asked: a readable response with that ID
// and exactly one question, asked's name (without regard to case, spelled
// out after the header), type and class. When it does, msg becomes the
// client's answer: asked's ID (the client's own) and asked's spelling of the
// name are written over the upstream's, and *header is msg's header as
// received (its TC bit asks for a retry over TCP). false, msg untouched,
// for anything else.
bool take_upstream_answer(std::span<std::byte> msg, uint16_t sent_id, const DnsQuestion& asked, DnsHeader* header);

class Upstream {
 public:
  // The upstream's answer, with the client's ID and spelling of the question
  // again, for `to`.
  using AnswerHandler = std::function<void(const Origin& to, std::span<std::byte> msg, Clock::time_point now)>;
  // No answer in time, or the upstream could not be asked: q is the question
  // that failed (to be answered SERVFAIL).
  using FailureHandler = std::function<void(const Origin& to, const DnsQuestion& q, Clock::time_point now)>;

  // TCP connections to the upstream at once; beyond, a query fails at once.
  static constexpr size_t kMaxTcp = 256;
  // UDP sockets that take new queries. A forged answer must hit the port of
  // one of them among the ~28,000 ephemeral ports as well as a 16-bit ID;
  // more sockets would make that easier, fewer would serialize more queries
  // on one port.
  static constexpr size_t kActiveSockets = 8;
  // A socket is replaced (a new random port) once it has carried this many
  // queries or is this old, so that no port stays long enough to be found
  // by probing. At a low query rate nearly every query gets a new port.
  static constexpr uint32_t kQueriesPerSocket = 64;
  static constexpr std::chrono::milliseconds kSocketLifetime{1000};
  // UDP queries out at the upstream at once. An upstream reads its queries
  // from one socket, whose receive buffer (the kernel's default of 208 KiB,
  // charged about 830 bytes per small datagram) holds about 256 of them. A
  // run of verdicts that releases thousands of held queries in one turn of
  // the loop would overflow it, and every query the upstream's kernel drops
  // fails only after the whole time-out. Half that buffer leaves room for
  // other senders. It also caps the rate at 128 / the upstream's round trip
  // (over 4,000 queries/s at 30 ms), far above what a LAN asks.
  static constexpr size_t kMaxUdpInFlight = 128;
  // UDP queries out and waiting together; beyond, a query fails at once.
  // Half the ID space: an upstream that stopped answering fails them at the
  // time-out, and a flood beyond is answered SERVFAIL without being held.
  static constexpr size_t kMaxUdpPending = 32768;
  // Bytes of waiting queries: every waiting query of a typical 60 bytes
  // fits twice over; queries padded to the largest size stop far earlier.
  static constexpr size_t kMaxWaitingBytes = 4u << 20;

  Upstream(Epoll& epoll, Endpoint server, std::chrono::milliseconds timeout, AnswerHandler on_answer,
           FailureHandler on_failure);

  // Opens the first UDP sockets: 0, or -1 with errno set (no socket, or no
  // random source).
  [[nodiscard]] int open(Clock::time_point now);

  // Forwards a client's query: msg as the client sent it, q its parse (by
  // parse_query). It goes out now, or waits while kMaxUdpInFlight are out;
  // either way it is answered, or fails, by now + the time-out.
  void forward(const Origin& from, std::span<const std::byte> msg, const DnsQuestion& q, Clock::time_point now);

  // An event of Source::upstream_udp or upstream_tcp.
  void on_event(Source source, uint64_t id, uint32_t events, Clock::time_point now);

  Clock::time_point next_deadline() const;
  void expire(Clock::time_point now);

  // Queries out at the upstream (UDP and TCP), and UDP queries waiting to go.
  size_t in_flight() const { return udp_count_ + tcp_.size(); }
  size_t waiting() const { return waiting_.size(); }
  // UDP sockets open now (active and retired ones still awaiting answers).
  size_t sockets() const { return open_sockets_; }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;

  struct UdpSocket {
    Fd fd;
    uint32_t sent = 0;     // queries sent on it
    uint32_t waiting = 0;  // of those, still awaiting an answer
    Clock::time_point opened;
    bool active = false;  // takes new queries
  };
  struct Pending {
    Origin origin;
    DnsQuestion question;          // its header carries the client's ID
    uint64_t serial = 0;           // 0: the entry is free
    uint32_t socket = 0;           // the slot in sockets_ the query went out on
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
  // A UDP query not yet sent; its question is parsed again from msg when it
  // goes out or fails, which keeps the entry small.
  struct Waiting {
    Origin origin;
    Clock::time_point deadline;
    std::vector<std::byte> msg;
  };
  struct Deadline {
    Clock::time_point at;
    uint64_t key;  // UDP: the pending serial; TCP: the connection number
    uint16_t id;   // UDP: our ID
  };

  void read_udp(uint32_t slot, Clock::time_point now);
  // Sends a UDP query that must be answered by `deadline`.
  void send_udp(const Origin& from, std::span<const std::byte> msg, const DnsQuestion& q, Clock::time_point deadline,
                Clock::time_point now);
  // The oldest waiting query, taken out, and its question in *q.
  Waiting pop_waiting(DnsQuestion* q);
  // Sends waiting queries while the window has room.
  void send_waiting(Clock::time_point now);
  // The entry for our ID, removed, with its socket's count settled.
  Pending take_pending(uint16_t id);
  void forward_tcp(const Origin& from, std::span<const std::byte> msg, const DnsQuestion& q, Clock::time_point now);
  void tcp_event(uint64_t id, uint32_t events, Clock::time_point now);
  void tcp_done(uint64_t id);
  // A socket for the next query, replacing a worn one: its slot, or kNone.
  uint32_t pick_socket(Clock::time_point now);
  uint32_t open_socket(Clock::time_point now);
  void close_socket(uint32_t slot);
  // A free ID of our own; false when too many are in use or the random
  // source failed.
  bool next_id(uint16_t* out);
  // Random bits, drawn from the system's source a block at a time.
  bool random16(uint16_t* out);

  Epoll& epoll_;
  Endpoint server_;
  std::chrono::milliseconds timeout_;
  AnswerHandler on_answer_;
  FailureHandler on_failure_;

  std::vector<UdpSocket> sockets_;  // by slot (the epoll id); closed slots are reused
  std::vector<uint32_t> free_sockets_;
  std::array<uint32_t, kActiveSockets> active_{};
  size_t open_sockets_ = 0;

  // Pending UDP queries: a pool of entries (kept for reuse, with their
  // buffers) and our ID's entry in it.
  std::vector<Pending> pending_;
  std::vector<uint32_t> free_pending_;
  std::vector<uint32_t> by_id_ = std::vector<uint32_t>(65536, kNone);
  size_t udp_count_ = 0;
  // Queries waiting for room in the window, oldest first (their deadlines
  // in order too). A deque gives its memory back as it drains after a surge.
  std::deque<Waiting> waiting_;
  size_t waiting_bytes_ = 0;

  std::vector<std::byte> datagram_ = std::vector<std::byte>(65536);
  std::vector<std::byte> send_buf_ = std::vector<std::byte>(65536);
  std::unordered_map<uint64_t, TcpQuery> tcp_;
  // Every query gets the same time-out, so deadlines come due in the order
  // the queries were sent: a queue is enough, no heap.
  std::deque<Deadline> udp_deadlines_, tcp_deadlines_;
  uint64_t next_serial_ = 1;
  std::array<uint8_t, 512> random_{};
  size_t random_used_ = sizeof random_;
};

}  // namespace kmod
