// The neighbour table: the MAC address of an IPv4 client, as the kernel's ARP
// cache has it ("/proc/net/arp").
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kmod {

using Mac = std::array<unsigned char, 6>;

class NeighbourTable {
 public:
  using Clock = std::chrono::steady_clock;

  // path: the table file; read again at most once a second, so a busy
  // stand-in does not read it per query.
  explicit NeighbourTable(std::string path) : path_(std::move(path)) {}

  // The MAC of an IPv4 address (network order), or zeros when the table has
  // no complete entry for it.
  Mac lookup(uint32_t ipv4, Clock::time_point now);

  // The complete entries of a table's text: the header line is skipped, and
  // so is every line that is not "IP type flags MAC ..." with the complete
  // flag (0x2) set and a MAC of six hex pairs.
  static std::unordered_map<uint32_t, Mac> parse(std::string_view text);

 private:
  std::string path_;
  std::unordered_map<uint32_t, Mac> entries_;
  Clock::time_point next_read_{};
};

}  // namespace kmod
