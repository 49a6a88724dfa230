// The stand-in's parsers of outside bytes: DNS messages (as a query and as a
// response), settings records and neighbour-table text. Whatever they accept
// must survive the trip through the reply builder and back.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "channel.h"
#include "dns_packet.h"
#include "neighbours.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto msg = std::as_bytes(std::span<const uint8_t>(data, size));

  kmod::DnsQuestion q;
  if (kmod::parse_query(msg, &q) == kmod::DnsParse::ok) {
    char text[256];
    (void)kmod::name_to_text(q.name, text);
    std::array<std::byte, kmod::DNS_MAX_BUILT> out;
    const uint8_t addr[16] = {};
    const size_t n = kmod::build_reply(q, 0, 60, std::span<const uint8_t>(addr, 16), out);
    kmod::DnsQuestion back;
    if (n == 0 || kmod::parse_response(std::span<const std::byte>(out.data(), n), &back) != kmod::DnsParse::ok ||
        !back.name.same_as(q.name) || back.qtype != q.qtype || back.header.id != q.header.id) {
      std::abort();
    }
  }
  if (kmod::parse_response(msg, &q) == kmod::DnsParse::ok) {
    // Matched against its own question, a response keeps every byte.
    std::vector<std::byte> copy(msg.begin(), msg.end());
    if (kmod::answers_question(copy, q, q) && !std::equal(copy.begin(), copy.end(), msg.begin())) std::abort();
  }

  if (size >= kmod::DNS_HEADER_LEN) {
    kmod::DnsHeader h;
    std::array<std::byte, kmod::DNS_HEADER_LEN> err;
    if (!kmod::read_header(msg, &h) || kmod::build_header_reply(h, 1, err) != kmod::DNS_HEADER_LEN) std::abort();
  }
  if (size >= DNS_FILTER_CONFIG_LEN) {
    kmod::KmodSettings s;
    if (kmod::parse_settings(msg.first(DNS_FILTER_CONFIG_LEN), &s) && (s.debug_level < 0 || s.debug_level > 3)) {
      std::abort();
    }
  }
  (void)kmod::NeighbourTable::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
