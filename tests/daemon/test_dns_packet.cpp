// The stand-in's DNS parser and builder: what a client's query must look like
// to be held, what is answered FORMERR/NOTIMP or dropped, names at their
// limits, compression pointers, and the replies built from a question.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dns_packet.h"
#include "support/kmod_stack.h"

namespace {

using kmod::DnsParse;
using kmod::DnsQuestion;
using Bytes = std::vector<uint8_t>;

// A view of the same bytes as std::byte, the form parse_query and parse_response take, so each
// case can keep its message as a plain uint8_t vector.
std::span<const std::byte> as_span(const Bytes& b) { return std::as_bytes(std::span<const uint8_t>(b)); }

// Takes a by value and appends b to it. Either argument can be a brace list, which is how the
// cases splice headers, names and records together.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A header: id 0x1234, the flags word, the four counts.
Bytes header(uint16_t flags, uint16_t qd, uint16_t an = 0, uint16_t ns = 0, uint16_t ar = 0) {
  // Each count is written as a zero high byte plus the argument's low byte, so only counts up to
  // 255 come through. The cases use 0, 1 or 2. Flags 0x0100 become the bytes 0x01 0x00: RD set, QR
  // clear, opcode 0.
  return {0x12,
          0x34,
          static_cast<uint8_t>(flags >> 8),
          static_cast<uint8_t>(flags),
          0,
          static_cast<uint8_t>(qd),
          0,
          static_cast<uint8_t>(an),
          0,
          static_cast<uint8_t>(ns),
          0,
          static_cast<uint8_t>(ar)};
}

// The trailer after a question's name: QTYPE 1 (A) and QCLASS 1 (IN), each big-endian.
const Bytes kTypeA = {0, 1, 0, 1};
// An EDNS OPT record: root owner, type 41, payload size 1232, TTL 0, no data.
const Bytes kOpt = {0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 0};

// In wire form each 63-byte label takes 64 bytes, counting its length byte. long_name(3, 61) is
// 3*64 + 62 + 1 root byte = 255, the largest name held. long_name(3, 62) is 256, which is refused.
std::string label(size_t n, char c) { return std::string(n, c); }

// A name of `labels` labels of 63 bytes and one of `last` bytes.
std::string long_name(int labels, size_t last) {
  std::string name;
  for (int i = 0; i < labels; ++i) name += label(63, 'a' + static_cast<char>(i)) + ".";
  return name + label(last, 'z');
}

// name_to_text returns a negative count when the text does not fit in cap chars. That result
// becomes a marker string, so the cases compare it like any other text.
std::string text_of(const DnsQuestion& q, size_t cap = 256) {
  std::vector<char> out(cap);
  const int n = kmod::name_to_text(q.name, out);
  return n < 0 ? "(does not fit)" : std::string(out.data(), static_cast<size_t>(n));
}

TEST(DnsPacket, QueriesThatAreHeld) {
  struct Case {
    const char* what;
    Bytes msg;
    const char* name;  // in presentation form
    uint16_t qtype;
  };
  // In the pointer case the header's flags are zero, so the message is a plain query with RD
  // clear, and its question count is 1.
  const Case cases[] = {
      {"plain A", wire_query(7, "www.Example.COM", 1), "www.Example.COM", 1},
      {"AAAA, RD clear", wire_query(7, "a.b", 28, 0), "a.b", 28},
      {"the root", wire_query(7, "", 2), "", 2},
      {"with EDNS", cat(cat(header(0x0100, 1, 0, 0, 1), {1, 'x', 0}), cat(kTypeA, kOpt)), "x", 1},
      {"trailing bytes ignored", cat(wire_query(7, "x", 1), {0xde, 0xad}), "x", 1},
      {"label of 63", wire_query(7, label(63, 'q') + ".x", 1), nullptr, 1},
      {"name of 255 bytes", wire_query(7, long_name(3, 61), 1), nullptr, 1},
      // "www" then a pointer back into the header, whose first bytes read
      // as the label "x" (0x01 0x78) and the root (0x00).
      {"pointer backwards",
       cat({0x01, 0x78, 0x00, 0x00, 0, 1, 0, 0, 0, 0, 0, 0}, cat({3, 'w', 'w', 'w', 0xC0, 0x00}, kTypeA)), "www.x", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DnsQuestion q;
    // ASSERT rather than EXPECT, because the checks below read q.name, which only a held query
    // fills.
    ASSERT_EQ(kmod::parse_query(as_span(c.msg), &q), DnsParse::ok);
    EXPECT_EQ(q.qtype, c.qtype);
    EXPECT_EQ(q.qclass, 1);
    if (c.name != nullptr) {
      EXPECT_EQ(text_of(q), c.name);
    }
    EXPECT_EQ(q.name.wire[q.name.len - 1], 0) << "ends with the root label";
    EXPECT_LE(q.name.len, kmod::DNS_MAX_NAME_WIRE);
  }
}

TEST(DnsPacket, MalformedQueries) {
  struct Case {
    const char* what;
    Bytes msg;
    DnsParse expect;
  };
  // The flags select the outcome. QR set (0x8180) is dropped. Opcode bits 11-14 give 0x1000 >> 11
  // = 2 and 0x2800 >> 11 = 5, both answered NOTIMP. Length byte 0x40 is the reserved 01 label
  // type, and 0x81 is type 10. Pointer 0xFFFF targets offset 16383, far past the message.
  const Case cases[] = {
      {"empty", {}, DnsParse::drop},
      {"short header", Bytes(11, 0), DnsParse::drop},
      {"a response", wire_query(7, "x", 1, 0x8180), DnsParse::drop},
      {"opcode STATUS", wire_query(7, "x", 1, 0x1000), DnsParse::notimp},
      {"opcode UPDATE", wire_query(7, "x", 1, 0x2800), DnsParse::notimp},
      {"no question", header(0x0100, 0), DnsParse::formerr},
      {"two questions", cat(wire_query(7, "x", 1, 0x0100, 2), cat({1, 'y', 0}, kTypeA)), DnsParse::formerr},
      {"an answer record", cat(header(0x0100, 1, 1), cat({1, 'x', 0}, kTypeA)), DnsParse::formerr},
      {"an authority record", cat(header(0x0100, 1, 0, 1), cat({1, 'x', 0}, kTypeA)), DnsParse::formerr},
      {"header only", header(0x0100, 1), DnsParse::formerr},
      {"truncated label", cat(header(0x0100, 1), {5, 'a', 'b'}), DnsParse::formerr},
      {"no root label", cat(header(0x0100, 1), {1, 'a'}), DnsParse::formerr},
      {"no type and class", cat(header(0x0100, 1), {1, 'a', 0, 0, 1}), DnsParse::formerr},
      {"label length 64 (0x40 type)", cat(cat(header(0x0100, 1), {0x40}), cat(Bytes(64, 'a'), {0, 0, 1, 0, 1})),
       DnsParse::formerr},
      {"label type 0x80", cat(header(0x0100, 1), {0x81, 'a', 0, 0, 1, 0, 1}), DnsParse::formerr},
      {"name of 256 bytes", wire_query(7, long_name(3, 62), 1), DnsParse::formerr},
      {"pointer forward", cat(header(0x0100, 1), {0xC0, 14, 1, 'a', 0, 0, 1, 0, 1}), DnsParse::formerr},
      {"pointer to itself", cat(header(0x0100, 1), {0xC0, 12, 0, 1, 0, 1}), DnsParse::formerr},
      {"pointer loop", cat(header(0x0100, 1), {1, 'a', 0xC0, 12, 0, 1, 0, 1}), DnsParse::formerr},
      {"pointer out of range", cat(header(0x0100, 1), {0xFF, 0xFF, 0, 1, 0, 1}), DnsParse::formerr},
      {"pointer cut short", cat(header(0x0100, 1), {1, 'a', 0xC0}), DnsParse::formerr},
      {"additional record cut short", cat(cat(header(0x0100, 1, 0, 0, 1), {1, 'x', 0}), cat(kTypeA, {0, 0, 41})),
       DnsParse::formerr},
      {"additional data past the end",
       cat(cat(header(0x0100, 1, 0, 0, 1), {1, 'x', 0}), cat(kTypeA, {0, 0, 41, 4, 0, 0, 0, 0, 0, 0, 9, 1})),
       DnsParse::formerr},
      {"more additional records than sent", cat(cat(header(0x0100, 1, 0, 0, 2), {1, 'x', 0}), cat(kTypeA, kOpt)),
       DnsParse::formerr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DnsQuestion q;
    // parse_query fills q.header even when it returns formerr or notimp, so the reply can carry
    // the query's ID.
    EXPECT_EQ(kmod::parse_query(as_span(c.msg), &q), c.expect);
    // Even a message refused for its body keeps its header for the reply.
    if (c.msg.size() >= kmod::DNS_HEADER_LEN) {
      EXPECT_EQ(q.header.id, c.msg[0] << 8 | c.msg[1]);
    }
  }
}

TEST(DnsPacket, EveryPrefixOfAQueryIsRefused) {
  // 12 header bytes + 7 name bytes + 4 type/class bytes + 11 OPT bytes = 34 bytes. With n = 12 the
  // header is whole but promises a question, so every prefix from 12 up is FORMERR, not dropped.
  const Bytes full = cat(cat(header(0x0100, 1, 0, 0, 1), {3, 'w', 'w', 'w', 1, 'x', 0}), cat(kTypeA, kOpt));
  for (size_t n = 0; n < full.size(); ++n) {
    SCOPED_TRACE(n);
    DnsQuestion q;
    EXPECT_EQ(kmod::parse_query(as_span(Bytes(full.begin(), full.begin() + static_cast<long>(n))), &q),
              n < kmod::DNS_HEADER_LEN ? DnsParse::drop : DnsParse::formerr);
  }
}

TEST(DnsPacket, NamesInPresentationForm) {
  struct Case {
    const char* what;
    Bytes labels;  // the name's wire form
    size_t cap;
    const char* text;
  };
  // Dot and backslash are escaped with a backslash. Space, control and high bytes become a
  // backslash and three decimal digits. cap must exceed the text's length: "abc" fits in 4 but not
  // 3, and "a\001" (5 chars) does not fit in 5.
  const Case cases[] = {
      {"plain, case kept", {3, 'W', 'w', 'W', 2, 'e', 'X', 0}, 256, "WwW.eX"},
      {"the root", {0}, 256, ""},
      {"dot and backslash in a label", {3, 'a', '.', '\\', 1, 'b', 0}, 256, "a\\.\\\\.b"},
      {"space, control and high bytes", {3, ' ', 0x07, 0xFF, 0}, 256, "\\032\\007\\255"},
      {"exactly fits", {3, 'a', 'b', 'c', 0}, 4, "abc"},
      {"one short", {3, 'a', 'b', 'c', 0}, 3, "(does not fit)"},
      {"escape does not fit", {2, 'a', 0x01, 0}, 5, "(does not fit)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DnsQuestion q;
    // Each name is wrapped as a one-question A query, so parse_query fills q with it before it is
    // rendered.
    const Bytes msg = cat(cat(header(0x0100, 1), c.labels), kTypeA);
    ASSERT_EQ(kmod::parse_query(as_span(msg), &q), DnsParse::ok);
    EXPECT_EQ(text_of(q, c.cap), c.text);
  }
  // The longest name with every byte escaped does not fit a query record.
  DnsQuestion q;
  const Bytes msg = wire_query(7, long_name(3, 61), 1);
  ASSERT_EQ(kmod::parse_query(as_span(msg), &q), DnsParse::ok);
  // 3 labels of 63 bytes + 61 bytes + 3 dots = 253 chars.
  EXPECT_EQ(text_of(q).size(), 253u);
  // Length bytes are at most 63 and the letters all exceed 63, so this turns only the letters into
  // spaces. Each space renders as \032, giving 250*4 + 3 = 1003 chars, far past the 256 cap.
  for (size_t i = 1; i < q.name.len - 1; ++i) {
    if (q.name.wire[i] > 63) q.name.wire[i] = ' ';
  }
  EXPECT_EQ(text_of(q), "(does not fit)");
}

TEST(DnsPacket, RepliesBuiltFromTheQuestion) {
  DnsQuestion q;
  // Bad.x, type 28, with an OPT record. The expected replies show the OPT record dropped
  // (additional count 0) and the client's case kept.
  const Bytes query = cat(cat(header(0x0100, 1, 0, 0, 1), {3, 'B', 'a', 'd', 1, 'x', 0}), cat({0, 28, 0, 1}, kOpt));
  ASSERT_EQ(kmod::parse_query(as_span(query), &q), DnsParse::ok);

  struct Case {
    const char* what;
    uint8_t rcode;
    Bytes rdata;
    Bytes expect;
  };
  const Bytes question = {3, 'B', 'a', 'd', 1, 'x', 0, 0, 28, 0, 1};
  // 0x81 0x80 is QR and the copied RD, then RA with rcode 0; 0x82 carries rcode 2. The answer
  // names its owner by the pointer 0xC0 12 to the question. Its TTL 3600 is 0x0E10 and its
  // RDLENGTH is 16. Empty rdata gives no answer record.
  const Case cases[] = {
      {"fake AAAA", kmod::DNS_RCODE_NOERROR, Bytes(16, 0),
       cat(cat({0x12, 0x34, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0}, question),
           cat({0xC0, 12, 0, 28, 0, 1, 0, 0, 0x0E, 0x10, 0, 16}, Bytes(16, 0)))},
      {"empty answer", kmod::DNS_RCODE_NOERROR, {}, cat({0x12, 0x34, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0}, question)},
      {"SERVFAIL", kmod::DNS_RCODE_SERVFAIL, {}, cat({0x12, 0x34, 0x81, 0x82, 0, 1, 0, 0, 0, 0, 0, 0}, question)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::array<std::byte, kmod::DNS_MAX_BUILT> out;
    const size_t n = kmod::build_reply(q, c.rcode, 3600, c.rdata, out);
    const Bytes got(reinterpret_cast<const uint8_t*>(out.data()), reinterpret_cast<const uint8_t*>(out.data()) + n);
    EXPECT_EQ(got, c.expect);
    DnsQuestion back;
    // A round trip: the built reply must parse as a response whose question equals the one asked.
    ASSERT_EQ(kmod::parse_response(as_span(got), &back), DnsParse::ok);
    EXPECT_TRUE(back.name.same_as(q.name));
    EXPECT_EQ(back.header.rcode(), c.rcode);
  }
  // Too small a buffer builds nothing.
  std::array<std::byte, 20> small;
  // Header plus question need 12 + 11 = 23 bytes, more than 20, so nothing is written even with no
  // rdata.
  EXPECT_EQ(kmod::build_reply(q, 0, 60, {}, small), 0u);

  // The header-only error keeps ID, opcode and RD.
  kmod::DnsHeader h;
  ASSERT_TRUE(kmod::read_header(as_span(wire_query(0xBEEF, "x", 1, 0x1100)), &h));
  std::array<std::byte, kmod::DNS_HEADER_LEN> err;
  ASSERT_EQ(kmod::build_header_reply(h, kmod::DNS_RCODE_NOTIMP, err), kmod::DNS_HEADER_LEN);
  const Bytes e(reinterpret_cast<const uint8_t*>(err.data()), reinterpret_cast<const uint8_t*>(err.data()) + 12);
  // Flags 0x1100 mean opcode 2 and RD. The reply's 0x91 is QR | opcode 2 | RD, and 0x84 is RA with
  // rcode 4. All four counts are zero.
  EXPECT_EQ(e, (Bytes{0xBE, 0xEF, 0x91, 0x84, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(DnsPacket, ResponsesMatchedToQuestions) {
  DnsQuestion asked, got;
  ASSERT_EQ(kmod::parse_query(as_span(wire_query(1, "Www.Example.com", 1)), &asked), DnsParse::ok);
  // A response's question, compared without case.
  ASSERT_EQ(kmod::parse_response(as_span(wire_query(1, "www.EXAMPLE.com", 1, 0x8180)), &got), DnsParse::ok);
  // same_as compares names without regard to letter case.
  EXPECT_TRUE(got.name.same_as(asked.name));
  ASSERT_EQ(kmod::parse_response(as_span(wire_query(1, "www.example.org", 1, 0x8180)), &got), DnsParse::ok);
  EXPECT_FALSE(got.name.same_as(asked.name));
  // Errors without a question are responses too; queries are not.
  EXPECT_EQ(kmod::parse_response(as_span(header(0x8181, 0)), &got), DnsParse::ok);
  EXPECT_EQ(kmod::parse_response(as_span(wire_query(1, "x", 1)), &got), DnsParse::drop);
  // parse_response drops a query (QR clear), and also a response whose question is only a pointer
  // at offset 12, which points to itself and has no type or class.
  EXPECT_EQ(kmod::parse_response(as_span(cat(header(0x8180, 1), {0xC0, 12})), &got), DnsParse::drop);
}

TEST(DnsPacket, AnswersToTheQuestionAsked) {
  DnsQuestion asked;
  const Bytes query = wire_query(1, "Www.ExAmple.com", 1);
  ASSERT_EQ(kmod::parse_query(as_span(query), &asked), DnsParse::ok);
  const Bytes real = wire_answer(wire_query(9, "www.example.COM", 1));
  struct Case {
    const char* what;
    Bytes msg;
    bool ok;
  };
  // The question's name as a pointer into the header, whose last bytes
  // read as the label "x" and the root.
  const Bytes pointer = {0, 9, 0x81, 0x80, 0, 1, 0, 0, 0, 1, 'x', 0, 0xC0, 9, 0, 1, 0, 1};
  DnsQuestion x;
  // x is parsed from a plain query, so the pointer-named response has a question to compare
  // against.
  ASSERT_EQ(kmod::parse_query(as_span(wire_query(1, "x", 1)), &x), DnsParse::ok);
  const Case cases[] = {
      {"same question, other case", real, true},
      {"same question, same case", wire_answer(query), true},
      {"other name", wire_answer(wire_query(9, "www.example.org", 1)), false},
      {"longer name", wire_answer(wire_query(9, "www.example.com.x", 1)), false},
      {"other type", wire_answer(wire_query(9, "www.example.com", 28)), false},
      {"no question", header(0x8180, 0), false},
      {"two questions", cat(wire_query(9, "www.example.com", 1, 0x8180, 2), cat({3, 'w', 'w', 'w', 0}, kTypeA)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // msg is a copy, because answers_question writes into the message it is given. c.msg stays as
    // the reference for what changed.
    Bytes msg = c.msg;
    DnsQuestion got;
    ASSERT_EQ(kmod::parse_response(as_span(msg), &got), DnsParse::ok);
    EXPECT_EQ(kmod::answers_question(std::as_writable_bytes(std::span<uint8_t>(msg)), got, asked), c.ok);
    if (c.ok) {
      // The client's spelling, the rest untouched.
      EXPECT_TRUE(std::equal(query.begin() + 12, query.end(), msg.begin() + 12));
      EXPECT_TRUE(std::equal(c.msg.begin() + static_cast<long>(query.size()), c.msg.end(),
                             msg.begin() + static_cast<long>(query.size())));
    } else {
      EXPECT_EQ(msg, c.msg) << "untouched";
    }
  }
  // A question whose name is a pointer matches as a name, but there is no
  // spelling to put back: not taken.
  Bytes msg = pointer;
  DnsQuestion got;
  ASSERT_EQ(kmod::parse_response(as_span(msg), &got), DnsParse::ok);
  EXPECT_TRUE(got.name.same_as(x.name));
  // same_as matches, yet answers_question refuses, and the message is left as it came.
  EXPECT_FALSE(kmod::answers_question(std::as_writable_bytes(std::span<uint8_t>(msg)), got, x));
}

}  // namespace
