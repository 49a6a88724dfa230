// The stand-in's TCP framing and its test of upstream answers.
//
// Input: byte 0 sets the longest message delivered whole (bit 7: the
// stand-in's own, else bits 0-4) and whether reads are bounded by
// tcp_read_want as the connection bounds them (bit 6); byte 1 (low four
// bits) the number n of read choices that follow; the n bytes then choose,
// in turn, the size of each read (low five bits, scaled) and the room for
// messages (high three bits); the rest is the stream. However the stream is
// cut, the messages, the tail still to discard and the bytes kept must be
// what a plain walk over the whole stream gives, and what a connection keeps
// stays bounded.
//
// The first message of the stream, read as a client's query, is then the
// question, and every other message an upstream answer to it, sent under
// the answer's own ID or another (bit 0 of the answer's last byte): taken
// exactly when a plain check of ID, question count, name without case, type
// and class says so, and then carrying the client's ID and spelling with
// every other byte as received; untouched when not taken.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "dns_packet.h"
#include "tcp_framing.h"
#include "upstream.h"

namespace {

constexpr size_t kChunk = 4096;  // what the connection reads at most at once

void check(bool ok) {
  if (!ok) std::abort();
}

using Message = std::vector<std::byte>;

struct Outcome {
  std::vector<Message> messages;
  size_t skip = 0;
  std::vector<std::byte> kept;
};

// The plain walk: a length, then that many bytes, of which the first
// max_message + 1 are the message.
Outcome walk(std::span<const std::byte> s, size_t max_message) {
  Outcome o;
  size_t pos = 0;
  while (pos <= s.size() && s.size() - pos >= 2) {
    const size_t len = std::to_integer<size_t>(s[pos]) * 256 + std::to_integer<size_t>(s[pos + 1]);
    const size_t head = std::min(len, max_message + 1);
    if (s.size() - pos - 2 < head) break;
    o.messages.emplace_back(s.begin() + static_cast<long>(pos + 2), s.begin() + static_cast<long>(pos + 2 + head));
    pos += 2 + len;
  }
  if (pos > s.size()) {
    o.skip = pos - s.size();
  } else {
    o.kept.assign(s.begin() + static_cast<long>(pos), s.end());
  }
  return o;
}

Outcome in_reads(std::span<const std::byte> s, size_t max_message, std::span<const uint8_t> choices, bool bounded) {
  Outcome o;
  std::vector<kmod::TcpMessage> found(64);
  size_t pos = 0, turn = 0;
  for (;;) {
    const uint8_t choice = choices.empty() ? 0xFF : choices[turn++ % choices.size()];
    // Reads of 1 to 32 bytes, or larger steps up to a whole chunk.
    const size_t low = choice & 0x1F;
    size_t size = low < 24 ? low + 1 : (low - 23) * 512;
    if (bounded) {
      const size_t want = kmod::tcp_read_want(o.kept, o.skip, max_message, kChunk);
      // A connection reads only while no whole message waits.
      if (want > 0) size = std::min(size, want);
    }
    size = std::min(size, s.size() - pos);
    o.kept.insert(o.kept.end(), s.begin() + static_cast<long>(pos), s.begin() + static_cast<long>(pos + size));
    pos += size;
    // Room 1 to 8 messages, as the in-flight bound leaves it.
    const size_t room = (choice >> 5) + 1u;
    for (;;) {
      const kmod::TcpFraming f = kmod::frame_tcp(o.kept, o.skip, max_message, std::span(found).first(room));
      check(f.used <= o.kept.size() && f.count <= room && (f.skip == 0 || f.used == o.kept.size()));
      for (size_t i = 0; i < f.count; ++i) {
        check(found[i].offset >= 2 && found[i].len <= max_message + 1 && found[i].offset + found[i].len <= f.used);
        o.messages.emplace_back(o.kept.begin() + static_cast<long>(found[i].offset),
                                o.kept.begin() + static_cast<long>(found[i].offset + found[i].len));
      }
      o.kept.erase(o.kept.begin(), o.kept.begin() + static_cast<long>(f.used));
      o.skip = f.skip;
      if (f.count < room) break;
    }
    // Nothing whole is left, and what is kept stays within a read beyond a
    // length prefix, or one message's delivered part.
    const size_t want = kmod::tcp_read_want(o.kept, o.skip, max_message, kChunk);
    check(want > 0);
    check(o.kept.size() + want <= std::max(kChunk + 1, 2 + max_message + 1));
    if (pos == s.size()) break;
  }
  return o;
}

uint8_t fold(uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 32) : c; }

uint16_t u16(std::span<const std::byte> m, size_t at) {
  return static_cast<uint16_t>(std::to_integer<unsigned>(m[at]) << 8 | std::to_integer<unsigned>(m[at + 1]));
}

// The plain check of an answer (a readable response is the parser's part).
bool answers(std::span<const std::byte> m, uint16_t sent_id, const kmod::DnsQuestion& asked) {
  kmod::DnsQuestion parsed;
  if (kmod::parse_response(m, &parsed) != kmod::DnsParse::ok) return false;
  const size_t len = asked.name.len;
  if (m.size() < 12 + len + 4 || u16(m, 0) != sent_id || (u16(m, 2) & 0x8000) == 0 || u16(m, 4) != 1) return false;
  for (size_t i = 0; i < len; ++i) {
    if (fold(std::to_integer<uint8_t>(m[12 + i])) != fold(asked.name.wire[i])) return false;
  }
  return u16(m, 12 + len) == asked.qtype && u16(m, 12 + len + 2) == asked.qclass;
}

void match_answers(const std::vector<Message>& messages) {
  kmod::DnsQuestion asked;
  if (messages.empty() || kmod::parse_query(messages[0], &asked) != kmod::DnsParse::ok) return;
  for (size_t i = 1; i < messages.size(); ++i) {
    const Message& sent = messages[i];
    if (sent.size() < 2) continue;
    const uint16_t own = u16(sent, 0);
    const uint16_t sent_id = (std::to_integer<uint8_t>(sent.back()) & 1) != 0 ? own : static_cast<uint16_t>(own + 1);
    Message msg = sent;
    kmod::DnsHeader h;
    const bool taken = kmod::take_upstream_answer(msg, sent_id, asked, &h);
    check(taken == answers(sent, sent_id, asked));
    if (!taken) {
      check(msg == sent);
      continue;
    }
    const size_t len = asked.name.len;
    check(h.id == sent_id && h.flags == u16(sent, 2));
    check(u16(msg, 0) == asked.header.id);
    check(std::equal(msg.begin() + 2, msg.begin() + 12, sent.begin() + 2));
    check(std::equal(asked.name.wire.begin(), asked.name.wire.begin() + static_cast<long>(len), msg.begin() + 12,
                     [](uint8_t a, std::byte b) { return a == std::to_integer<uint8_t>(b); }));
    check(std::equal(msg.begin() + 12 + static_cast<long>(len), msg.end(), sent.begin() + 12 + static_cast<long>(len)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t max_message = (data[0] & 0x80) != 0 ? kmod::DNS_MAX_QUERY : data[0] & 0x1F;
  const bool bounded = (data[0] & 0x40) != 0;
  const size_t n = std::min<size_t>(data[1] & 0x0F, size - 2);
  const std::span<const uint8_t> choices(data + 2, n);
  const auto stream = std::as_bytes(std::span<const uint8_t>(data + 2 + n, size - 2 - n));

  const Outcome whole = walk(stream, max_message);
  const Outcome cut = in_reads(stream, max_message, choices, bounded);
  check(cut.messages == whole.messages && cut.skip == whole.skip && cut.kept == whole.kept);
  match_answers(whole.messages);
  return 0;
}
