#include "clients.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace kmod {

namespace {

// Messages taken from one socket per wake-up, so that no source starves the
// others.
constexpr int kBatch = 64;
constexpr size_t kReadChunk = 4096;

}  // namespace

int Clients::listen(const Endpoint& ep) {
  udp_ = bound_socket(ep, SOCK_DGRAM);
  if (!udp_.valid()) return -1;
  tcp_ = bound_socket(ep, SOCK_STREAM);
  if (!tcp_.valid() || ::listen(tcp_.get(), 128) != 0) return -1;
  if (epoll_.add(udp_.get(), EPOLLIN, event_tag(Source::udp_listen, 0)) != 0 ||
      epoll_.add(tcp_.get(), EPOLLIN, event_tag(Source::tcp_listen, 0)) != 0) {
    return -1;
  }
  return 0;
}

void Clients::on_event(Source source, uint64_t id, uint32_t events, Clock::time_point now) {
  switch (source) {
    case Source::udp_listen:
      read_udp(now);
      break;
    case Source::tcp_listen:
      accept_tcp(now);
      break;
    case Source::tcp_client: {
      const auto it = conns_.find(id);
      if (it == conns_.end()) return;  // closed earlier in this round of events
      Conn& c = it->second;
      if ((events & (EPOLLERR | EPOLLHUP)) != 0 && (events & EPOLLIN) == 0) {
        close(id);
        return;
      }
      if ((events & EPOLLOUT) != 0) flush(id, c);
      if ((events & EPOLLIN) != 0 && conns_.count(id) != 0) read_tcp(id, c, now);
      if (conns_.count(id) != 0) settle(id, c, now);
      break;
    }
    default:
      break;
  }
}

void Clients::read_udp(Clock::time_point now) {
  const size_t cap = max_message_ + 1;
  if (udp_in_.empty()) udp_in_.resize(kUdpBatch * cap);
  for (int round = 0; round < kBatch / static_cast<int>(kUdpBatch); ++round) {
    for (size_t i = 0; i < kUdpBatch; ++i) {
      udp_iov_[i] = iovec{&udp_in_[i * cap], cap};
      msghdr& h = udp_msgs_[i].msg_hdr;
      h = msghdr{};
      h.msg_name = &udp_from_[i];
      h.msg_namelen = sizeof udp_from_[i];
      h.msg_iov = &udp_iov_[i];
      h.msg_iovlen = 1;
    }
    const int n = ::recvmmsg(udp_.get(), udp_msgs_.data(), kUdpBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) return;  // EAGAIN, or an error that the next datagram does not share
    for (int i = 0; i < n; ++i) {
      Origin from;
      std::memcpy(&from.peer.addr, &udp_from_[i], sizeof from.peer.addr);
      from.peer.len = udp_msgs_[i].msg_hdr.msg_namelen;
      // A datagram cut short (MSG_TRUNC) fills the buffer: one byte too long.
      const size_t len = std::min<size_t>(udp_msgs_[i].msg_len, cap);
      (void)handler_(from, std::span<const std::byte>(&udp_in_[static_cast<size_t>(i) * cap], len), now);
    }
    if (static_cast<size_t>(n) < kUdpBatch) return;  // drained
  }
}

void Clients::accept_tcp(Clock::time_point now) {
  for (int i = 0; i < kBatch; ++i) {
    Origin from;
    from.peer.len = sizeof from.peer.addr;
    Fd fd(::accept4(tcp_.get(), reinterpret_cast<sockaddr*>(&from.peer.addr), &from.peer.len,
                    SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd.valid()) return;
    if (conns_.size() >= kMaxConnections) continue;  // closed at once: the client retries or gives up
    const SourceKey source = source_of(from.peer);
    uint32_t& from_source = per_source_[source];
    if (from_source >= kMaxConnectionsPerSource) continue;
    const uint64_t id = next_conn_++;
    from.conn = id;
    if (epoll_.add(fd.get(), EPOLLIN, event_tag(Source::tcp_client, id)) != 0) {
      if (from_source == 0) per_source_.erase(source);
      continue;
    }
    ++from_source;
    Conn& c = conns_[id];
    c.fd = std::move(fd);
    c.source = source;
    c.origin = from;
    c.events = EPOLLIN;
    c.last_active = now;
    idle_.emplace(now + kIdleTimeout, id);
    c.idle_queued = true;
  }
}

void Clients::read_tcp(uint64_t id, Conn& c, Clock::time_point now) {
  std::array<TcpMessage, kMaxInFlight> found;
  for (int i = 0; i < kBatch && !c.eof; ++i) {
    // Deliver every whole message already received, as many as the
    // in-flight bound lets through; one the handler drops without an answer
    // frees its place at once, so the rest is framed again. The handler may
    // answer at once, and an answer may close the connection: c stays in
    // place until the loop is done with it.
    size_t off = 0;
    c.delivering = true;
    for (bool more = true; more && !c.dead;) {
      const size_t room =
          c.in_flight < kMaxInFlight ? std::min(static_cast<size_t>(kMaxInFlight - c.in_flight), found.size()) : 0;
      const std::span<const std::byte> rest = std::span<const std::byte>(c.in).subspan(off);
      const TcpFraming f = frame_tcp(rest, c.skip, max_message_, std::span(found).first(room));
      for (size_t m = 0; m < f.count && !c.dead; ++m) {
        ++c.in_flight;
        c.last_active = now;
        if (!handler_(c.origin, rest.subspan(found[m].offset, found[m].len), now)) --c.in_flight;
      }
      off += f.used;
      c.skip = f.skip;
      more = room > 0 && f.count == room && c.in_flight < kMaxInFlight;
    }
    c.delivering = false;
    if (c.dead) {
      close(id);
      return;
    }
    c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(off));
    // Paused at the in-flight bound (settle() stops reading), or done for
    // this wake-up with nothing received left undelivered.
    if (c.in_flight >= kMaxInFlight || i + 1 == kBatch) return;

    // A length prefix bounds what is read: never more than the head of one
    // message beyond the ones delivered (at most 2 + max_message_ + 1
    // bytes), or a chunk of a tail being discarded.
    const size_t want = tcp_read_want(c.in, c.skip, max_message_, kReadChunk);
    const size_t had = c.in.size();
    c.in.resize(had + want);
    const ssize_t n = ::recv(c.fd.get(), c.in.data() + had, want, 0);
    c.in.resize(had + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n == 0) {
      c.eof = true;
    } else if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) close(id);
      return;
    }
  }
}

void Clients::reply(const Origin& to, std::span<const std::byte> msg, Clock::time_point now) {
  if (!to.tcp()) {
    udp_out_.push_back(UdpOut{udp_out_bytes_.size(), msg.size(), to.peer});
    udp_out_bytes_.insert(udp_out_bytes_.end(), msg.begin(), msg.end());
    if (udp_out_.size() >= kUdpBatch || udp_out_bytes_.size() >= kMaxUdpOutBytes) flush_udp();
    return;
  }
  const auto it = conns_.find(to.conn);
  if (it == conns_.end() || it->second.dead) return;
  Conn& c = it->second;
  --c.in_flight;
  c.last_active = now;
  if (msg.size() > 0xFFFF || c.out.size() - c.out_off + msg.size() > kMaxUnsent) {
    close(to.conn);
    return;
  }
  c.out.push_back(std::byte{static_cast<uint8_t>(msg.size() >> 8)});
  c.out.push_back(std::byte{static_cast<uint8_t>(msg.size())});
  c.out.insert(c.out.end(), msg.begin(), msg.end());
  flush(to.conn, c);
  if (conns_.count(to.conn) != 0) settle(to.conn, c, now);
}

void Clients::flush_udp() {
  std::array<iovec, kUdpBatch> iov;
  std::array<mmsghdr, kUdpBatch> msgs;
  size_t done = 0;
  while (done < udp_out_.size()) {
    const size_t n = std::min(kUdpBatch, udp_out_.size() - done);
    for (size_t i = 0; i < n; ++i) {
      UdpOut& o = udp_out_[done + i];
      iov[i] = iovec{&udp_out_bytes_[o.offset], o.len};
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_name = &o.to.addr;
      msgs[i].msg_hdr.msg_namelen = o.to.len;
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int sent = ::sendmmsg(udp_.get(), msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
    // An answer that cannot be sent (a full socket buffer) is dropped, as the
    // network could drop it; the client asks again.
    done += sent > 0 ? static_cast<size_t>(sent) : 1;
  }
  udp_out_.clear();
  udp_out_bytes_.clear();
}

void Clients::flush(uint64_t id, Conn& c) {
  while (c.out_off < c.out.size()) {
    const ssize_t n = ::send(c.fd.get(), c.out.data() + c.out_off, c.out.size() - c.out_off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) close(id);
      return;
    }
    c.out_off += static_cast<size_t>(n);
  }
  c.out.clear();
  c.out_off = 0;
}

void Clients::settle(uint64_t id, Conn& c, Clock::time_point now) {
  const bool unsent = c.out_off < c.out.size();
  if (c.eof && c.in_flight == 0 && !unsent) {
    close(id);
    return;
  }
  const uint32_t want = (c.eof || c.in_flight >= kMaxInFlight ? 0u : static_cast<uint32_t>(EPOLLIN)) |
                        (unsent ? static_cast<uint32_t>(EPOLLOUT) : 0u);
  if (want != c.events) {
    if (epoll_.modify(c.fd.get(), want, event_tag(Source::tcp_client, id)) != 0) {
      close(id);
      return;
    }
    c.events = want;
  }
  // Reading paused at the in-flight bound goes on once answers went out
  // (not from inside the handler: the delivering loop goes on by itself).
  if (!c.delivering && !c.eof && c.in_flight < kMaxInFlight) {
    if (tcp_read_want(c.in, c.skip, max_message_, kReadChunk) == 0) {  // a whole message waits
      read_tcp(id, c, now);
      if (conns_.count(id) == 0) return;
    }
  }
  if (c.in_flight == 0 && !c.idle_queued) {
    idle_.emplace(c.last_active + kIdleTimeout, id);
    c.idle_queued = true;
  }
}

void Clients::close(uint64_t id) {
  const auto it = conns_.find(id);
  if (it == conns_.end()) return;
  if (it->second.delivering) {
    it->second.dead = true;
    return;
  }
  epoll_.remove(it->second.fd.get());
  const auto from_source = per_source_.find(it->second.source);
  if (from_source != per_source_.end() && --from_source->second == 0) per_source_.erase(from_source);
  conns_.erase(it);
}

Clients::SourceKey Clients::source_of(const Endpoint& peer) {
  SourceKey key;
  uint32_t v4;
  if (ipv4_of(peer.addr, &v4)) {
    key.family = AF_INET;
    key.prefix = v4;
  } else if (peer.family() == AF_INET6) {
    key.family = AF_INET6;
    std::memcpy(&key.prefix, reinterpret_cast<const sockaddr_in6*>(&peer.addr)->sin6_addr.s6_addr, sizeof key.prefix);
  }
  return key;
}

Clock::time_point Clients::next_deadline() const {
  return idle_.empty() ? Clock::time_point::max() : idle_.top().first;
}

void Clients::expire(Clock::time_point now) {
  while (!idle_.empty() && idle_.top().first <= now) {
    const uint64_t id = idle_.top().second;
    idle_.pop();
    const auto it = conns_.find(id);
    if (it == conns_.end()) continue;
    Conn& c = it->second;
    c.idle_queued = false;
    if (c.in_flight > 0) continue;  // settle() queues it again once nothing is in flight
    if (c.last_active + kIdleTimeout > now) {
      idle_.emplace(c.last_active + kIdleTimeout, id);
      c.idle_queued = true;
      continue;
    }
    close(id);
  }
}

}  // namespace kmod
