/*
 * Forwards client queries to one upstream resolver and relays its answers, matching each answer to
 * its query by a random ID of our own, the socket it went out on and its question. forward sends
 * over UDP at once, or queues the query while kMaxUdpInFlight are out. send_udp rewrites the ID,
 * picks a socket from a rotating pool and records a Pending entry that by_id_ indexes; read_udp
 * and expire settle entries through take_pending, which also closes retired sockets once they are
 * drained. A truncated answer to a TCP client is asked again over a TCP connection of its own,
 * driven by tcp_event. The owner calls open first, routes epoll events to on_event and calls
 * expire at next_deadline.
 */
#include "upstream.h"

#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace kmod {

namespace {

// At most this many datagrams are read from one socket per event.
constexpr int kBatch = 64;

// Compares family, port and address only; the length check makes sure the kernel filled a whole
// address of that family.
bool same_endpoint(const sockaddr_storage& a, socklen_t alen, const Endpoint& b) {
  if (a.ss_family != b.family()) return false;
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b.addr);
    return alen >= sizeof x && x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b.addr);
    return alen >= sizeof x && x.sin6_port == y.sin6_port &&
           std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
  }
  return false;
}

}  // namespace

// The message ID is rewritten only after every check has passed, so a rejected message is left as
// received. *header is taken from the parse copy and so still holds the upstream's ID.
bool take_upstream_answer(std::span<std::byte> msg, uint16_t sent_id, const DnsQuestion& asked, DnsHeader* header) {
  DnsQuestion got;
  if (parse_response(msg, &got) != DnsParse::ok || got.header.id != sent_id || !answers_question(msg, got, asked)) {
    return false;
  }
  set_message_id(msg, asked.header.id);
  *header = got.header;
  return true;
}

Upstream::Upstream(Epoll& epoll, Endpoint server, std::chrono::milliseconds timeout, AnswerHandler on_answer,
                   FailureHandler on_failure)
    : epoll_(epoll),
      server_(server),
      timeout_(timeout),
      on_answer_(std::move(on_answer)),
      on_failure_(std::move(on_failure)) {
  // kNone marks an empty position in active_; pick_socket opens a socket there on its next visit.
  active_.fill(kNone);
}

int Upstream::open(Clock::time_point now) {
  uint16_t probe;
  // One draw up front, so a failing random source is reported before any socket is opened.
  if (!random16(&probe)) return -1;
  for (uint32_t& slot : active_) {
    slot = open_socket(now);
    if (slot == kNone) return -1;
  }
  return 0;
}

bool Upstream::random16(uint16_t* out) {
  // The 512-byte block is refilled when fewer than two bytes are left, giving 256 draws per
  // getrandom call.
  if (random_used_ + 2 > random_.size()) {
    // Blocks only before the kernel's pool is first seeded, early at boot.
    ssize_t n;
    do {
      n = ::getrandom(random_.data(), random_.size(), 0);
    } while (n < 0 && errno == EINTR);
    // A short or failed read leaves random_used_ unchanged, so the next call tries the refill
    // again.
    if (n != static_cast<ssize_t>(random_.size())) return false;
    random_used_ = 0;
  }
  *out = static_cast<uint16_t>(random_[random_used_] | random_[random_used_ + 1] << 8);
  random_used_ += 2;
  return true;
}

bool Upstream::next_id(uint16_t* out) {
  // The cap makes at most 127 of the 65536 IDs busy on entry, so each redraw below hits a busy ID
  // with a chance under 0.2%.
  if (udp_count_ >= kMaxUdpInFlight) return false;
  for (;;) {
    uint16_t id;
    if (!random16(&id)) return false;
    if (by_id_[id] == kNone) {
      *out = id;
      return true;
    }
  }
}

uint32_t Upstream::open_socket(Clock::time_point now) {
  // Connecting binds the socket to a free port that the kernel picks at
  // random, and makes it take datagrams from the upstream's address and
  // port only.
  Fd fd = connected_socket(server_, SOCK_DGRAM);
  if (!fd.valid()) return kNone;
  uint32_t slot;
  if (!free_sockets_.empty()) {
    slot = free_sockets_.back();
    free_sockets_.pop_back();
  } else {
    slot = static_cast<uint32_t>(sockets_.size());
    sockets_.emplace_back();
  }
  // On failure the slot goes back to the free list; its entry in sockets_ stays.
  if (epoll_.add(fd.get(), EPOLLIN, event_tag(Source::upstream_udp, slot)) != 0) {
    free_sockets_.push_back(slot);
    return kNone;
  }
  UdpSocket& s = sockets_[slot];
  s.fd = std::move(fd);
  s.sent = 0;
  s.waiting = 0;
  // The opening time is what kSocketLifetime is measured from.
  s.opened = now;
  s.active = true;
  ++open_sockets_;
  return slot;
}

// Both callers close a slot only when no answer is still awaited on it. It is removed from epoll
// before its descriptor is reset.
void Upstream::close_socket(uint32_t slot) {
  UdpSocket& s = sockets_[slot];
  epoll_.remove(s.fd.get());
  s.fd.reset();
  s.active = false;
  free_sockets_.push_back(slot);
  --open_sockets_;
}

uint32_t Upstream::pick_socket(Clock::time_point now) {
  uint16_t r;
  if (!random16(&r)) return kNone;
  // A random position among the kActiveSockets spreads queries over the ports; r = 13 picks
  // position 5.
  uint32_t& slot = active_[r % kActiveSockets];
  if (slot != kNone) {
    UdpSocket& s = sockets_[slot];
    if (s.sent < kQueriesPerSocket && now - s.opened < kSocketLifetime) return slot;
    // Worn: it takes no more queries and closes once its answers are in.
    s.active = false;
    // A worn socket that still awaits answers stays open but inactive, and take_pending closes it
    // on its last answer. The reference is then overwritten, so active_ no longer names it.
    if (s.waiting == 0) close_socket(slot);
  }
  // When opening fails, the position holds kNone and the next pick there tries again.
  slot = open_socket(now);
  return slot;
}

void Upstream::forward(const Origin& from, std::span<const std::byte> msg, const DnsQuestion& q,
                       Clock::time_point now) {
  // A new query goes out directly only when nothing is waiting, so it never overtakes older
  // queries and the deadline queue stays in order.
  if (waiting_.empty() && udp_count_ < kMaxUdpInFlight) {
    send_udp(from, msg, q, now + timeout_, now);
    return;
  }
  // A waiting query keeps its bytes only; they must parse again to the
  // same question when it goes out.
  DnsQuestion again;
  if (waiting_.size() + udp_count_ >= kMaxUdpPending || waiting_bytes_ + msg.size() > kMaxWaitingBytes ||
      parse_query(msg, &again) != DnsParse::ok) {
    on_failure_(from, q, now);
    return;
  }
  // The deadline runs from arrival, so time spent waiting counts against the time-out.
  waiting_.push_back({from, now + timeout_, std::vector<std::byte>(msg.begin(), msg.end())});
  waiting_bytes_ += msg.size();
}

Upstream::Waiting Upstream::pop_waiting(DnsQuestion* q) {
  Waiting w = std::move(waiting_.front());
  waiting_.pop_front();
  waiting_bytes_ -= w.msg.size();
  (void)parse_query(w.msg, q);  // it parsed before it was queued
  return w;
}

void Upstream::send_waiting(Clock::time_point now) {
  while (!waiting_.empty() && udp_count_ < kMaxUdpInFlight) {
    DnsQuestion q;
    const Waiting w = pop_waiting(&q);
    // A query whose deadline passed while it waited fails without being sent.
    if (w.deadline <= now) {
      on_failure_(w.origin, q, now);
      continue;
    }
    send_udp(w.origin, w.msg, q, w.deadline, now);
  }
}

void Upstream::send_udp(const Origin& from, std::span<const std::byte> msg, const DnsQuestion& q,
                        Clock::time_point deadline, Clock::time_point now) {
  uint16_t id;
  // A message larger than send_buf_, no free ID or no socket fails the query. next_id runs only
  // when the size fits, and pick_socket only once an ID was drawn.
  const uint32_t slot = msg.size() <= send_buf_.size() && next_id(&id) ? pick_socket(now) : kNone;
  if (slot == kNone) {
    on_failure_(from, q, now);
    return;
  }
  std::memcpy(send_buf_.data(), msg.data(), msg.size());
  // The copy keeps the client's bytes, and so its ID, intact.
  set_message_id(std::span<std::byte>(send_buf_.data(), msg.size()), id);
  UdpSocket& s = sockets_[slot];
  // Counted before the send, so a failed send still wears the socket.
  ++s.sent;
  // MSG_DONTWAIT keeps the loop from blocking; a failed or short send fails the query before any
  // Pending entry or ID is recorded.
  if (::send(s.fd.get(), send_buf_.data(), msg.size(), MSG_DONTWAIT) != static_cast<ssize_t>(msg.size())) {
    on_failure_(from, q, now);
    return;
  }
  uint32_t index;
  if (!free_pending_.empty()) {
    index = free_pending_.back();
    free_pending_.pop_back();
  } else {
    index = static_cast<uint32_t>(pending_.size());
    pending_.emplace_back();
  }
  Pending& p = pending_[index];
  p.origin = from;
  p.question = q;
  // The serial tells a deadline for this entry from one for a later query reusing the same index
  // and ID; next_serial_ starts at 1, so 0 stays free.
  p.serial = next_serial_++;
  p.socket = slot;
  p.query.clear();
  // Only a TCP client's bytes are kept, since only it can be retried over TCP.
  if (from.tcp()) p.query.assign(msg.begin(), msg.end());
  by_id_[id] = index;
  ++udp_count_;
  ++s.waiting;
  // Queries go out in the order they came, each due a time-out after it
  // came: the deadlines stay in order.
  udp_deadlines_.push_back({deadline, p.serial, id});
}

// by_id_[id] must name a live entry. The swap hands out the query buffer and leaves the pool entry
// with an empty one.
Upstream::Pending Upstream::take_pending(uint16_t id) {
  const uint32_t index = by_id_[id];
  Pending& p = pending_[index];
  Pending out;
  out.origin = p.origin;
  out.question = p.question;
  out.socket = p.socket;
  std::swap(out.query, p.query);
  p.serial = 0;
  by_id_[id] = kNone;
  free_pending_.push_back(index);
  --udp_count_;
  UdpSocket& s = sockets_[out.socket];
  if (--s.waiting == 0 && !s.active) close_socket(out.socket);
  return out;
}

void Upstream::forward_tcp(const Origin& from, std::span<const std::byte> msg, const DnsQuestion& q,
                           Clock::time_point now) {
  // The length must fit the two-byte prefix, at most 65535.
  if (tcp_.size() >= kMaxTcp || msg.size() > 0xFFFF) {
    on_failure_(from, q, now);
    return;
  }
  Fd fd = connected_socket(server_, SOCK_STREAM);
  // Keys come from the same counter as UDP serials, so each connection's key is unique.
  const uint64_t key = next_serial_++;
  if (!fd.valid() || epoll_.add(fd.get(), EPOLLOUT, event_tag(Source::upstream_tcp, key)) != 0) {
    on_failure_(from, q, now);
    return;
  }
  TcpQuery& t = tcp_[key];
  t.fd = std::move(fd);
  t.origin = from;
  t.question = q;
  t.out.reserve(2 + msg.size());
  // Big-endian length prefix: a 300-byte query starts with 0x01 0x2C.
  t.out.push_back(std::byte{static_cast<uint8_t>(msg.size() >> 8)});
  t.out.push_back(std::byte{static_cast<uint8_t>(msg.size())});
  t.out.insert(t.out.end(), msg.begin(), msg.end());
  // The id field is unused for TCP deadlines.
  tcp_deadlines_.push_back({now + timeout_, key, 0});
}

void Upstream::on_event(Source source, uint64_t id, uint32_t events, Clock::time_point now) {
  if (source == Source::upstream_udp) {
    // An event of a socket closed earlier in this round finds its slot empty.
    if (id < sockets_.size() && sockets_[id].fd.valid()) read_udp(static_cast<uint32_t>(id), now);
    // An answer may have freed room in the window, so waiting queries go out now.
    send_waiting(now);
  } else if (source == Source::upstream_tcp) {
    tcp_event(id, events, now);
  }
}

void Upstream::read_udp(uint32_t slot, Clock::time_point now) {
  for (int i = 0; i < kBatch; ++i) {
    // The slot's socket may close while its answers are handled.
    if (!sockets_[slot].fd.valid()) return;
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(sockets_[slot].fd.get(), datagram_.data(), datagram_.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
    // A negative result, EAGAIN included, ends the batch.
    if (n < 0) return;
    // The connected socket takes nothing else; said here so that it holds
    // whatever the socket becomes.
    if (!same_endpoint(from, from_len, server_)) continue;
    const std::span<std::byte> msg(datagram_.data(), static_cast<size_t>(n));
    DnsHeader got;
    if (!read_header(msg, &got)) continue;
    const uint16_t id = got.id;
    const uint32_t index = by_id_[id];
    if (index == kNone) continue;
    const Pending& p = pending_[index];
    // An answer is taken only on the socket its query went out on.
    if (p.socket != slot || !take_upstream_answer(msg, id, p.question, &got)) continue;
    Pending done = take_pending(id);
    // The retry sends the client's original bytes, which carry the client's ID; that is why
    // tcp_event checks the answer against that ID.
    if (done.origin.tcp() && (got.flags & DNS_FLAG_TC) != 0) {
      forward_tcp(done.origin, done.query, done.question, now);
      continue;
    }
    on_answer_(done.origin, msg, now);
  }
}

void Upstream::tcp_event(uint64_t id, uint32_t events, Clock::time_point now) {
  const auto it = tcp_.find(id);
  if (it == tcp_.end()) return;
  TcpQuery& t = it->second;
  auto fail = [&] {
    const Origin o = t.origin;
    const DnsQuestion q = t.question;
    tcp_done(id);
    on_failure_(o, q, now);
  };
  // An error on the socket, such as a refused connection, fails the query.
  if ((events & EPOLLERR) != 0) return fail();

  if (t.out_off < t.out.size() && (events & EPOLLOUT) != 0) {
    while (t.out_off < t.out.size()) {
      const ssize_t n = ::send(t.fd.get(), t.out.data() + t.out_off, t.out.size() - t.out_off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      // The rest of the query goes out on the next EPOLLOUT.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) return fail();
      t.out_off += static_cast<size_t>(n);
    }
    // Once the query is sent, the socket waits for the answer instead.
    if (epoll_.modify(t.fd.get(), EPOLLIN, event_tag(Source::upstream_tcp, id)) != 0) return fail();
    return;
  }
  // EPOLLHUP is read too, so a closed connection reaches the recv below and fails the query.
  if ((events & (EPOLLIN | EPOLLHUP)) == 0) return;
  for (;;) {
    // First the two prefix bytes, then exactly the rest of one message: with 0x00 0x40 and 10 body
    // bytes held, want is 2 + 64 - 12 = 54.
    size_t want = 2 - std::min<size_t>(t.in.size(), 2);
    if (t.in.size() >= 2) {
      const size_t len = std::to_integer<size_t>(t.in[0]) << 8 | std::to_integer<size_t>(t.in[1]);
      want = 2 + len - t.in.size();
      if (want == 0) break;
    }
    const size_t had = t.in.size();
    t.in.resize(had + want);
    const ssize_t n = ::recv(t.fd.get(), t.in.data() + had, want, 0);
    // The buffer shrinks back to the bytes that actually arrived.
    t.in.resize(had + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // A result of 0 means the upstream closed the connection.
    if (n <= 0) return fail();  // closed before the whole answer came
  }
  const std::span<std::byte> msg = std::span<std::byte>(t.in).subspan(2);
  // The query went out with the client's own ID.
  DnsHeader got;
  if (!take_upstream_answer(msg, t.question.header.id, t.question, &got)) return fail();
  const Origin o = t.origin;
  // The answer is moved out before tcp_done destroys t, and the handler runs after the connection
  // is gone.
  std::vector<std::byte> answer = std::move(t.in);
  tcp_done(id);
  on_answer_(o, std::span<std::byte>(answer).subspan(2), now);
}

void Upstream::tcp_done(uint64_t id) {
  const auto it = tcp_.find(id);
  // An unknown key is ignored, so a second call does nothing.
  if (it == tcp_.end()) return;
  epoll_.remove(it->second.fd.get());
  tcp_.erase(it);
}

// Each queue's front is its earliest deadline, so the minimum of the three fronts is the next one;
// with nothing pending the result is time_point::max().
Clock::time_point Upstream::next_deadline() const {
  Clock::time_point at = Clock::time_point::max();
  if (!udp_deadlines_.empty()) at = udp_deadlines_.front().at;
  if (!waiting_.empty()) at = std::min(at, waiting_.front().deadline);
  if (!tcp_deadlines_.empty()) at = std::min(at, tcp_deadlines_.front().at);
  return at;
}

void Upstream::expire(Clock::time_point now) {
  while (!udp_deadlines_.empty() && udp_deadlines_.front().at <= now) {
    const Deadline d = udp_deadlines_.front();
    udp_deadlines_.pop_front();
    const uint32_t index = by_id_[d.id];
    // index kNone or a different serial means the query was already answered, or the entry now
    // holds a later query.
    if (index == kNone || pending_[index].serial != d.key) continue;  // answered
    const Pending p = take_pending(d.id);
    on_failure_(p.origin, p.question, now);
  }
  // Waiting this long, a query fails unsent, as it would have failed sent.
  while (!waiting_.empty() && waiting_.front().deadline <= now) {
    DnsQuestion q;
    const Waiting w = pop_waiting(&q);
    on_failure_(w.origin, q, now);
  }
  // Expired waiting queries are dropped first, so only live ones are sent into the room the
  // expiries freed.
  send_waiting(now);
  while (!tcp_deadlines_.empty() && tcp_deadlines_.front().at <= now) {
    const uint64_t key = tcp_deadlines_.front().key;
    tcp_deadlines_.pop_front();
    const auto it = tcp_.find(key);
    // The connection already finished, through an answer or a failure.
    if (it == tcp_.end()) continue;
    const Origin o = it->second.origin;
    const DnsQuestion q = it->second.question;
    tcp_done(key);
    on_failure_(o, q, now);
  }
}

}  // namespace kmod
