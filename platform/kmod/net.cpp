#include "net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace kmod {

bool parse_endpoint(std::string_view text, Endpoint* out) {
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find("]:");
    if (close == std::string_view::npos) return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned p = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (ec != std::errc() || end != port.data() + port.size() || p == 0 || p > 65535) return false;
  const std::string h(host);  // inet_pton wants a terminated string
  *out = Endpoint{};
  if (text.front() != '[') {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out->addr);
    if (::inet_pton(AF_INET, h.c_str(), &sin->sin_addr) != 1) return false;
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<uint16_t>(p));
    out->len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out->addr);
    if (::inet_pton(AF_INET6, h.c_str(), &sin6->sin6_addr) != 1) return false;
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(static_cast<uint16_t>(p));
    out->len = sizeof(sockaddr_in6);
  }
  return true;
}

std::string endpoint_text(const Endpoint& ep) {
  char ip[INET6_ADDRSTRLEN + 1];
  if (!address_text(ep.addr, ip)) return "(unknown)";
  // Built by appending: g++ 12 at -O3 warns (-Wrestrict, falsely) about a
  // literal put in front of a temporary string with operator+.
  std::string text;
  if (ep.family() == AF_INET6) {
    text += '[';
    text += ip;
    text += "]:";
    text += std::to_string(ntohs(reinterpret_cast<const sockaddr_in6*>(&ep.addr)->sin6_port));
    return text;
  }
  text += ip;
  text += ':';
  text += std::to_string(ntohs(reinterpret_cast<const sockaddr_in*>(&ep.addr)->sin_port));
  return text;
}

bool ipv4_of(const sockaddr_storage& addr, uint32_t* out) {
  if (addr.ss_family == AF_INET) {
    *out = reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr.s_addr;
    return true;
  }
  if (addr.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      std::memcpy(out, &a.s6_addr[12], 4);
      return true;
    }
  }
  return false;
}

bool address_text(const sockaddr_storage& addr, std::span<char> out) {
  uint32_t v4;
  const auto size = static_cast<socklen_t>(out.size());
  if (ipv4_of(addr, &v4)) {
    // Written out here: the C library's formatting is a noticeable part of a
    // query's cost, and this is done for every query.
    if (out.size() < INET_ADDRSTRLEN) return false;
    const auto* b = reinterpret_cast<const uint8_t*>(&v4);
    char* p = out.data();
    for (int i = 0; i < 4; ++i) {
      if (i > 0) *p++ = '.';
      p = std::to_chars(p, out.data() + out.size(), b[i]).ptr;
    }
    *p = '\0';
    return true;
  }
  if (addr.ss_family == AF_INET6) {
    return ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr, out.data(), size) != nullptr;
  }
  return false;
}

// Receive buffer of the listening UDP socket: the clients' queries wait here
// whenever the loop is busy with something else (a burst of verdicts, a log
// rotation), and a full buffer drops them unseen. 4 MiB holds several
// thousand queries, a few seconds of a busy access point. Forced where we
// may (the system's ordinary maximum is far smaller), else as large as the
// system allows.
constexpr int kUdpReceiveBuffer = 4 << 20;

Fd bound_socket(const Endpoint& ep, int type) {
  Fd fd(::socket(ep.family(), type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  const int one = 1;
  if (type == SOCK_STREAM) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (type == SOCK_DGRAM &&
      ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &kUdpReceiveBuffer, sizeof kUdpReceiveBuffer) != 0) {
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &kUdpReceiveBuffer, sizeof kUdpReceiveBuffer);
  }
  if (ep.family() == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd.get(), ep.sa(), ep.len) != 0) return Fd();
  return fd;
}

Fd connected_socket(const Endpoint& ep, int type) {
  Fd fd(::socket(ep.family(), type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  if (::connect(fd.get(), ep.sa(), ep.len) != 0 && errno != EINPROGRESS) return Fd();
  return fd;
}

Epoll::Epoll() : fd_(::epoll_create1(EPOLL_CLOEXEC)) {}

int Epoll::add(int fd, uint32_t events, uint64_t tag) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = tag;
  return ::epoll_ctl(fd_.get(), EPOLL_CTL_ADD, fd, &ev);
}

int Epoll::modify(int fd, uint32_t events, uint64_t tag) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = tag;
  return ::epoll_ctl(fd_.get(), EPOLL_CTL_MOD, fd, &ev);
}

void Epoll::remove(int fd) { ::epoll_ctl(fd_.get(), EPOLL_CTL_DEL, fd, nullptr); }

int Epoll::wait(std::span<epoll_event> out, int timeout_ms) {
  const int n = ::epoll_wait(fd_.get(), out.data(), static_cast<int>(out.size()), timeout_ms);
  return n < 0 ? 0 : n;
}

}  // namespace kmod
