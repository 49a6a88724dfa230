// Descriptors, socket addresses and the epoll set of the stand-in.
#pragma once

#include <sys/epoll.h>
#include <sys/socket.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "unique_fd.h"

namespace kmod {

// One owned descriptor (shared with the daemon).
using Fd = ::Fd;

// An IPv4 or IPv6 socket address.
struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;

  int family() const { return addr.ss_family; }
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&addr); }
};

// "A.B.C.D:PORT" or "[IPV6]:PORT", port 1 to 65535; false on anything else.
bool parse_endpoint(std::string_view text, Endpoint* out);
// "A.B.C.D:PORT" or "[IPV6]:PORT".
std::string endpoint_text(const Endpoint& ep);
// The address alone, NUL-terminated in out (an IPv4-mapped IPv6 address as
// IPv4); false when it does not fit or is of no known family.
bool address_text(const sockaddr_storage& addr, std::span<char> out);
// The IPv4 address in network order, also of an IPv4-mapped IPv6 address;
// false for any other address.
bool ipv4_of(const sockaddr_storage& addr, uint32_t* out);

// A non-blocking socket of the endpoint's family: bound to it (listen: with
// SO_REUSEADDR, IPv6 only for IPv6, UDP with a 4 MiB receive buffer where
// the system grants it), or connected to it. Invalid on failure, with errno
// set.
Fd bound_socket(const Endpoint& ep, int type);
Fd connected_socket(const Endpoint& ep, int type);

// What an epoll event belongs to: a kind of source and an id within it
// (a connection number, or 0 for the single descriptors).
enum class Source : uint8_t {
  udp_listen = 1,
  tcp_listen,
  tcp_client,
  upstream_udp,
  upstream_tcp,
  verdicts,
  settings,
  queries,
  signals,
};
inline uint64_t event_tag(Source s, uint64_t id) { return static_cast<uint64_t>(s) << 56 | (id & ((1ull << 56) - 1)); }
inline Source tag_source(uint64_t tag) { return static_cast<Source>(tag >> 56); }
inline uint64_t tag_id(uint64_t tag) { return tag & ((1ull << 56) - 1); }

// The one epoll set. Registration results are 0 or -1 (errno set).
class Epoll {
 public:
  Epoll();
  bool valid() const { return fd_.valid(); }
  [[nodiscard]] int add(int fd, uint32_t events, uint64_t tag);
  [[nodiscard]] int modify(int fd, uint32_t events, uint64_t tag);
  void remove(int fd);
  // Ready events into out; the count, 0 on time-out or interruption.
  int wait(std::span<epoll_event> out, int timeout_ms);

 private:
  Fd fd_;
};

}  // namespace kmod
