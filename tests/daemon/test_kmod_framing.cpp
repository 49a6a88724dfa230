// The stand-in's TCP framing (length-prefixed messages, over-long ones cut
// and their tails discarded, however the stream is cut into reads) and the
// test an upstream answer must pass before it reaches the client.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dns_packet.h"
#include "support/kmod_stack.h"
#include "tcp_framing.h"
#include "upstream.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::span<const std::byte> as_span(const Bytes& b) { return std::as_bytes(std::span<const uint8_t>(b)); }

// A message of the given length (its bytes 'a', 'b', ...) after its prefix.
Bytes framed(size_t len) {
  Bytes b = {static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  for (size_t i = 0; i < len; ++i) b.push_back(static_cast<uint8_t>('a' + i % 26));
  return b;
}

Bytes first(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<std::string> texts(const Bytes& in, const kmod::TcpFraming& f, const std::vector<kmod::TcpMessage>& out) {
  std::vector<std::string> t;
  for (size_t i = 0; i < f.count; ++i) {
    t.emplace_back(reinterpret_cast<const char*>(in.data() + out[i].offset), out[i].len);
  }
  return t;
}

TEST(KmodTcpFraming, SplitsTheReceivedBytes) {
  constexpr size_t kMax = 10;  // longest message delivered whole
  struct Case {
    const char* what;
    Bytes in;
    size_t skip_in;
    size_t room;
    std::vector<std::string> messages;
    size_t used;
    size_t skip;
  };
  const Case cases[] = {
      {"two whole messages", cat({framed(3), framed(2)}), 0, 8, {"abc", "ab"}, 9, 0},
      {"half a length", cat({framed(3), {0}}), 0, 8, {"abc"}, 5, 0},
      {"a length without its message", cat({framed(3), {0, 4, 'a'}}), 0, 8, {"abc"}, 5, 0},
      {"an empty message", cat({framed(0), framed(1)}), 0, 8, {"", "a"}, 5, 0},
      {"nothing", {}, 0, 8, {}, 0, 0},
      // limit + 1 bytes are delivered; the rest of its 14 is discarded as
      // it comes: 2 of it here, 1 still to come.
      {"over-long, tail in part", first(framed(14), 15), 0, 8, {"abcdefghijk"}, 15, 1},
      {"over-long, then the next", cat({framed(14), framed(2)}), 0, 8, {"abcdefghijk", "ab"}, 20, 0},
      {"at the limit is whole", cat({framed(10)}), 0, 8, {"abcdefghij"}, 12, 0},
      {"a tail from before", cat({{'x', 'y'}, framed(1)}), 2, 8, {"a"}, 5, 0},
      {"a tail longer than the bytes", {'x', 'y'}, 5, 8, {}, 2, 3},
      {"room for one", cat({framed(1), framed(2)}), 0, 1, {"a"}, 3, 0},
      // Without room for the next message, the tail of the last one is
      // still discarded: it is never kept.
      {"room for one, over-long", cat({framed(12), framed(2)}), 0, 1, {"abcdefghijk"}, 14, 0},
      {"no room discards only", cat({{'x'}, framed(1)}), 1, 0, {}, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<kmod::TcpMessage> out(c.room);
    const kmod::TcpFraming f = kmod::frame_tcp(as_span(c.in), c.skip_in, kMax, out);
    EXPECT_EQ(texts(c.in, f, out), c.messages);
    EXPECT_EQ(f.used, c.used);
    EXPECT_EQ(f.skip, c.skip);
  }
}

TEST(KmodTcpFraming, ReadsNoMoreThanTheNextMessage) {
  constexpr size_t kMax = 10;
  constexpr size_t kChunk = 100;
  struct Case {
    const char* what;
    Bytes in;
    size_t skip;
    size_t want;
  };
  const Case cases[] = {
      {"no length yet", {}, 0, kChunk},
      {"half a length", {0}, 0, kChunk},
      {"the rest of a message", {0, 5, 'a'}, 0, 4},
      {"only the delivered part of an over-long one", {0, 200}, 0, 11},
      {"a whole message waits", {0, 1, 'a'}, 0, 0},
      {"a short tail to discard", {}, 7, 7},
      {"a long tail, a chunk at a time", {}, 5000, kChunk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(kmod::tcp_read_want(as_span(c.in), c.skip, kMax, kChunk), c.want);
  }
}

// The stream read one byte at a time, with room for one message at a time,
// gives what it gives in one piece.
TEST(KmodTcpFraming, ReadsOfAnySizeGiveTheSameMessages) {
  constexpr size_t kMax = 4;
  const Bytes stream = cat({framed(3), framed(9), framed(0), framed(4), framed(5), framed(1)});
  std::vector<kmod::TcpMessage> all(16);
  const kmod::TcpFraming whole = kmod::frame_tcp(as_span(stream), 0, kMax, all);
  const std::vector<std::string> expected = {"abc", "abcde", "", "abcd", "abcde", "a"};
  ASSERT_EQ(texts(stream, whole, all), expected);
  ASSERT_EQ(whole.used, stream.size());

  std::vector<std::string> got;
  Bytes kept;
  size_t skip = 0;
  std::vector<kmod::TcpMessage> one(1);
  for (uint8_t b : stream) {
    kept.push_back(b);
    for (;;) {
      const kmod::TcpFraming f = kmod::frame_tcp(as_span(kept), skip, kMax, one);
      for (const std::string& t : texts(kept, f, one)) got.push_back(t);
      kept.erase(kept.begin(), kept.begin() + static_cast<long>(f.used));
      skip = f.skip;
      if (f.count == 0) break;
    }
    EXPECT_LE(kept.size(), 2 + kMax + 1);
  }
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(kept.empty());
  EXPECT_EQ(skip, 0u);
}

TEST(KmodUpstreamAnswer, OnlyTheAnswerToTheQuestionIsTaken) {
  constexpr uint16_t kOurId = 0xBEEF;
  const Bytes query = wire_query(0x0102, "Www.ExAmple.com", 1);
  kmod::DnsQuestion asked;
  ASSERT_EQ(kmod::parse_query(as_span(query), &asked), kmod::DnsParse::ok);
  const Bytes real = wire_answer(wire_query(kOurId, "www.example.COM", 1));
  Bytes other_class = real;
  other_class[12 + 17 + 3] = 3;  // after the 17-byte name and the type: class CH
  Bytes truncated = real;
  truncated[2] |= 0x02;
  Bytes not_response = real;
  not_response[2] &= 0x7F;
  struct Case {
    const char* what;
    Bytes msg;
    bool ok;
  };
  const Case cases[] = {
      {"same question, other case", real, true},
      {"truncated is still the answer", truncated, true},
      {"the client's ID", wire_answer(wire_query(0x0102, "www.example.com", 1)), false},
      {"other ID", wire_answer(wire_query(kOurId + 1, "www.example.com", 1)), false},
      {"other name", wire_answer(wire_query(kOurId, "www.example.org", 1)), false},
      {"other type", wire_answer(wire_query(kOurId, "www.example.com", 28)), false},
      {"other class", other_class, false},
      {"the header alone", first(real, 12), false},
      {"a query, not a response", not_response, false},
      {"short of a header", first(real, 11), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes msg = c.msg;
    kmod::DnsHeader h;
    EXPECT_EQ(kmod::take_upstream_answer(std::as_writable_bytes(std::span<uint8_t>(msg)), kOurId, asked, &h), c.ok);
    if (!c.ok) {
      EXPECT_EQ(msg, c.msg) << "untouched";
      continue;
    }
    // The client's ID and spelling, the rest as the upstream sent it.
    EXPECT_EQ(h.id, kOurId);
    EXPECT_EQ((h.flags & kmod::DNS_FLAG_TC) != 0, (c.msg[2] & 0x02) != 0);
    EXPECT_TRUE(std::equal(query.begin(), query.begin() + 2, msg.begin()));
    EXPECT_TRUE(std::equal(query.begin() + 12, query.end(), msg.begin() + 12));
    EXPECT_TRUE(std::equal(c.msg.begin() + 2, c.msg.begin() + 12, msg.begin() + 2));
    EXPECT_TRUE(std::equal(c.msg.begin() + static_cast<long>(query.size()), c.msg.end(),
                           msg.begin() + static_cast<long>(query.size())));
  }
}

}  // namespace
