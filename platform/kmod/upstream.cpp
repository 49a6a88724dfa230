#include "upstream.h"

#include <sys/random.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace kmod {

namespace {

constexpr int kBatch = 64;

bool answers(const DnsQuestion& asked, const DnsQuestion& got) {
  // Servers answer some errors without the question; the ID alone matches those.
  if (got.header.qdcount == 0) return true;
  return got.qtype == asked.qtype && got.qclass == asked.qclass && got.name.same_as(asked.name);
}

}  // namespace

Upstream::Upstream(Epoll& epoll, Endpoint server, std::chrono::milliseconds timeout, AnswerHandler on_answer,
                   FailureHandler on_failure)
    : epoll_(epoll),
      server_(server),
      timeout_(timeout),
      on_answer_(std::move(on_answer)),
      on_failure_(std::move(on_failure)) {
  // Our IDs start somewhere unpredictable, so that an off-path sender has to
  // guess them; a fixed start serves when the system has no randomness.
  if (::getrandom(&id_state_, sizeof id_state_, GRND_NONBLOCK) != sizeof id_state_) id_state_ = 0x2545F491;
  if (id_state_ == 0) id_state_ = 1;
}

int Upstream::open() {
  udp_ = connected_socket(server_, SOCK_DGRAM);
  if (!udp_.valid()) return -1;
  return epoll_.add(udp_.get(), EPOLLIN, event_tag(Source::upstream_udp, 0));
}

bool Upstream::next_id(uint16_t* out) {
  if (udp_pending_.size() >= 0x10000) return false;
  for (;;) {
    // xorshift32 is cheap and unpredictable enough here; an ID still in
    // use is skipped.
    id_state_ ^= id_state_ << 13;
    id_state_ ^= id_state_ >> 17;
    id_state_ ^= id_state_ << 5;
    const auto id = static_cast<uint16_t>(id_state_);
    if (udp_pending_.count(id) == 0) {
      *out = id;
      return true;
    }
  }
}

void Upstream::forward(const Origin& from, std::span<const std::byte> msg, const DnsQuestion& q,
                       Clock::time_point now) {
  uint16_t id;
  if (msg.size() > send_buf_.size() || !next_id(&id)) {
    on_failure_(from, q, now);
    return;
  }
  std::memcpy(send_buf_.data(), msg.data(), msg.size());
  set_message_id(std::span<std::byte>(send_buf_.data(), msg.size()), id);
  if (::send(udp_.get(), send_buf_.data(), msg.size(), MSG_DONTWAIT) != static_cast<ssize_t>(msg.size())) {
    on_failure_(from, q, now);
    return;
  }
  const uint64_t serial = next_serial_++;
  Pending& p = udp_pending_[id];
  p = Pending{from, q, serial, {}};
  if (from.tcp()) p.query.assign(msg.begin(), msg.end());
  udp_deadlines_.push_back({now + timeout_, serial, id});
}

void Upstream::forward_tcp(const Origin& from, std::span<const std::byte> msg, const DnsQuestion& q,
                           Clock::time_point now) {
  if (tcp_.size() >= kMaxTcp || msg.size() > 0xFFFF) {
    on_failure_(from, q, now);
    return;
  }
  Fd fd = connected_socket(server_, SOCK_STREAM);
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
  t.out.push_back(std::byte{static_cast<uint8_t>(msg.size() >> 8)});
  t.out.push_back(std::byte{static_cast<uint8_t>(msg.size())});
  t.out.insert(t.out.end(), msg.begin(), msg.end());
  tcp_deadlines_.push_back({now + timeout_, key, 0});
}

void Upstream::on_event(Source source, uint64_t id, uint32_t events, Clock::time_point now) {
  if (source == Source::upstream_udp) {
    read_udp(now);
  } else if (source == Source::upstream_tcp) {
    tcp_event(id, events, now);
  }
}

void Upstream::read_udp(Clock::time_point now) {
  for (int i = 0; i < kBatch; ++i) {
    const ssize_t n = ::recv(udp_.get(), datagram_.data(), datagram_.size(), 0);
    if (n < 0) return;
    const std::span<std::byte> msg(datagram_.data(), static_cast<size_t>(n));
    DnsQuestion got;
    if (parse_response(msg, &got) != DnsParse::ok) continue;
    const auto it = udp_pending_.find(got.header.id);
    if (it == udp_pending_.end() || !answers(it->second.question, got)) continue;
    Pending p = std::move(it->second);
    udp_pending_.erase(it);
    if (p.origin.tcp() && (got.header.flags & DNS_FLAG_TC) != 0) {
      forward_tcp(p.origin, p.query, p.question, now);
      continue;
    }
    set_message_id(msg, p.question.header.id);
    on_answer_(p.origin, msg, now);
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
  if ((events & EPOLLERR) != 0) return fail();

  if (t.out_off < t.out.size() && (events & EPOLLOUT) != 0) {
    while (t.out_off < t.out.size()) {
      const ssize_t n = ::send(t.fd.get(), t.out.data() + t.out_off, t.out.size() - t.out_off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) return fail();
      t.out_off += static_cast<size_t>(n);
    }
    if (epoll_.modify(t.fd.get(), EPOLLIN, event_tag(Source::upstream_tcp, id)) != 0) return fail();
    return;
  }
  if ((events & (EPOLLIN | EPOLLHUP)) == 0) return;
  for (;;) {
    size_t want = 2 - std::min<size_t>(t.in.size(), 2);
    if (t.in.size() >= 2) {
      const size_t len = std::to_integer<size_t>(t.in[0]) << 8 | std::to_integer<size_t>(t.in[1]);
      want = 2 + len - t.in.size();
      if (want == 0) break;
    }
    const size_t had = t.in.size();
    t.in.resize(had + want);
    const ssize_t n = ::recv(t.fd.get(), t.in.data() + had, want, 0);
    t.in.resize(had + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) return fail();  // closed before the whole answer came
  }
  const std::span<std::byte> msg = std::span<std::byte>(t.in).subspan(2);
  DnsQuestion got;
  if (parse_response(msg, &got) != DnsParse::ok || got.header.id != t.question.header.id || !answers(t.question, got)) {
    return fail();
  }
  const Origin o = t.origin;
  std::vector<std::byte> answer = std::move(t.in);
  tcp_done(id);
  on_answer_(o, std::span<std::byte>(answer).subspan(2), now);
}

void Upstream::tcp_done(uint64_t id) {
  const auto it = tcp_.find(id);
  if (it == tcp_.end()) return;
  epoll_.remove(it->second.fd.get());
  tcp_.erase(it);
}

Clock::time_point Upstream::next_deadline() const {
  Clock::time_point at = Clock::time_point::max();
  if (!udp_deadlines_.empty()) at = udp_deadlines_.front().at;
  if (!tcp_deadlines_.empty()) at = std::min(at, tcp_deadlines_.front().at);
  return at;
}

void Upstream::expire(Clock::time_point now) {
  while (!udp_deadlines_.empty() && udp_deadlines_.front().at <= now) {
    const Deadline d = udp_deadlines_.front();
    udp_deadlines_.pop_front();
    const auto it = udp_pending_.find(d.id);
    if (it == udp_pending_.end() || it->second.serial != d.key) continue;  // answered
    const Origin origin = it->second.origin;
    const DnsQuestion q = it->second.question;
    udp_pending_.erase(it);
    on_failure_(origin, q, now);
  }
  while (!tcp_deadlines_.empty() && tcp_deadlines_.front().at <= now) {
    const uint64_t key = tcp_deadlines_.front().key;
    tcp_deadlines_.pop_front();
    const auto it = tcp_.find(key);
    if (it == tcp_.end()) continue;
    const Origin o = it->second.origin;
    const DnsQuestion q = it->second.question;
    tcp_done(key);
    on_failure_(o, q, now);
  }
}

}  // namespace kmod
