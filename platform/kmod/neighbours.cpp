/*
 * Maps an IPv4 client address to its MAC by reading a kernel-style ARP table file. Only complete
 * entries are kept: lines with the 0x2 flag set and a MAC of six hex pairs. lookup caches the
 * parsed table and reads the file again only when a second has passed since the last read.
 */
#include "neighbours.h"

#include <arpa/inet.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

namespace kmod {

namespace {

constexpr unsigned kFlagComplete = 0x2;

// Splits on runs of spaces and tabs, so no field is ever empty: "a  b\t" gives {"a", "b"}. The
// views point into line.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The MAC must be exactly 17 characters, with hex pairs at 0, 3, …, 15 and ':' between them.
// from_chars takes either case.
bool parse_mac(std::string_view text, Mac* out) {
  if (text.size() != 17) return false;
  for (size_t i = 0; i < 6; ++i) {
    if (i > 0 && text[i * 3 - 1] != ':') return false;
    const char* p = text.data() + i * 3;
    unsigned v = 0;
    const auto [end, ec] = std::from_chars(p, p + 2, v, 16);
    if (ec != std::errc() || end != p + 2) return false;
    (*out)[i] = static_cast<unsigned char>(v);
  }
  return true;
}

}  // namespace

std::unordered_map<uint32_t, Mac> NeighbourTable::parse(std::string_view text) {
  std::unordered_map<uint32_t, Mac> out;
  bool header = true;
  // The first line is always skipped as the header, even when it holds data.
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (header) {
      header = false;
      continue;
    }
    const auto f = fields(line);
    if (f.size() < 4 || f[2].size() < 3 || f[2].substr(0, 2) != "0x") continue;
    unsigned flags = 0;
    const auto [end, ec] = std::from_chars(f[2].data() + 2, f[2].data() + f[2].size(), flags, 16);
    if (ec != std::errc() || end != f[2].data() + f[2].size() || (flags & kFlagComplete) == 0) continue;
    const std::string ip(f[0]);
    in_addr addr;
    Mac mac;
    if (::inet_pton(AF_INET, ip.c_str(), &addr) != 1 || !parse_mac(f[3], &mac)) continue;
    // The key is the address in network order. A later line for the same address replaces an
    // earlier one.
    out[addr.s_addr] = mac;
  }
  return out;
}

Mac NeighbourTable::lookup(uint32_t ipv4, Clock::time_point now) {
  // next_read_ starts at the clock's epoch, so the first call always reads.
  if (now >= next_read_) {
    // The next read time is set before reading, so an unreadable file gives an empty table that
    // lasts for one second.
    next_read_ = now + std::chrono::seconds(1);
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    entries_ = parse(text.str());
  }
  const auto it = entries_.find(ipv4);
  return it == entries_.end() ? Mac{} : it->second;
}

}  // namespace kmod
