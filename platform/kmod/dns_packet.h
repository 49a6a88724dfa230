// DNS messages as the stand-in sees them: the queries of clients, the answers
// of the upstream resolver, and the few replies it builds itself (a fake
// answer for a blocked name, an error code). Parsing is total: any byte
// sequence yields a result, nothing is read past the span, and nothing is
// allocated. Wire layout: RFC 1035 section 4.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kmod {

inline constexpr size_t DNS_HEADER_LEN = 12;
inline constexpr size_t DNS_MAX_NAME_WIRE = 255;  // uncompressed, final zero included
inline constexpr size_t DNS_MAX_LABEL = 63;
// Longest message the stand-in builds itself: header, the longest question
// and one answer with a 16-byte address.
inline constexpr size_t DNS_MAX_BUILT = DNS_HEADER_LEN + DNS_MAX_NAME_WIRE + 4 + 2 + 10 + 16;

// The longest query taken; a longer one is answered FORMERR and never held.
// A query is a header, one question (a name of at most 255 bytes) and at
// most an EDNS record (cookie, client subnet, padding) or a signature: a few
// hundred bytes. 1232 is the payload that resolvers commonly advertise as
// safe over UDP without fragmentation, and no real query comes near it.
inline constexpr size_t DNS_MAX_QUERY = 1232;

enum : uint16_t {
  DNS_TYPE_A = 1,
  DNS_TYPE_AAAA = 28,
  DNS_CLASS_IN = 1,
};

enum : uint8_t {
  DNS_RCODE_NOERROR = 0,
  DNS_RCODE_FORMERR = 1,
  DNS_RCODE_SERVFAIL = 2,
  DNS_RCODE_NXDOMAIN = 3,
  DNS_RCODE_NOTIMP = 4,
  DNS_RCODE_REFUSED = 5,
};

// Flag bits of the header's second word.
enum : uint16_t {
  DNS_FLAG_QR = 0x8000,
  DNS_FLAG_AA = 0x0400,
  DNS_FLAG_TC = 0x0200,
  DNS_FLAG_RD = 0x0100,
  DNS_FLAG_RA = 0x0080,
};

struct DnsHeader {
  uint16_t id = 0;
  uint16_t flags = 0;
  uint16_t qdcount = 0, ancount = 0, nscount = 0, arcount = 0;

  bool qr() const { return (flags & DNS_FLAG_QR) != 0; }
  int opcode() const { return (flags >> 11) & 0xf; }
  int rcode() const { return flags & 0xf; }
};

// A domain name in uncompressed wire form (length-prefixed labels, ending
// with the zero-length root label), exactly as the sender spelled it.
struct DnsName {
  std::array<uint8_t, DNS_MAX_NAME_WIRE> wire{};
  size_t len = 0;  // bytes used in wire, the final zero included; 1 for the root

  // Same name, ASCII letters compared without case.
  bool same_as(const DnsName& other) const;
};

// The header and the one question of a message.
struct DnsQuestion {
  DnsHeader header;
  DnsName name;
  uint16_t qtype = 0;
  uint16_t qclass = 0;
};

enum class DnsParse {
  ok,
  drop,     // no header to answer to, or a response where a query belongs: send nothing
  formerr,  // a readable header with a malformed body: answer FORMERR
  notimp,   // an opcode other than QUERY: answer NOTIMP
};

// A client's standard query: a header with QR clear and opcode QUERY, exactly
// one question, no answer or authority records, and additional records that
// are well formed (an EDNS OPT record among them is passed on untouched).
DnsParse parse_query(std::span<const std::byte> msg, DnsQuestion* out);

// A response's header and, when it has one, its first question (qdcount 0 is
// accepted: servers answer some errors without one). drop for anything that
// is not a readable response.
DnsParse parse_response(std::span<const std::byte> msg, DnsQuestion* out);

// Whether a response (msg, parsed into got) answers the query asked: exactly
// one question, of asked's type and class, whose name is spelled out right
// after the header and equals asked's without regard to ASCII case. When it
// does, asked's spelling is written over the response's, so that the client
// gets its question back byte for byte (resolvers that randomize the case of
// their queries check it). false, msg untouched, for anything else.
bool answers_question(std::span<std::byte> msg, const DnsQuestion& got, const DnsQuestion& asked);

// The header alone: false when the message is shorter than a header.
bool read_header(std::span<const std::byte> msg, DnsHeader* out);

// The name in presentation form without the final dot ("" for the root),
// NUL-terminated in out: '.' and '\' inside a label become "\." and "\\",
// bytes outside '!'..'~' become "\DDD". Returns its length, or -1 when it
// does not fit in out (with room for the NUL).
int name_to_text(const DnsName& name, std::span<char> out);

// A reply to q: q's ID, opcode and RD, QR and RA set, the given rcode, the
// question as q spelled it, and, when rdata is not empty, one answer record
// for the question's name, type and class with ttl and rdata. The reply's
// length in out (which needs DNS_MAX_BUILT bytes), or 0 when it does not fit.
size_t build_reply(const DnsQuestion& q, uint8_t rcode, uint32_t ttl, std::span<const uint8_t> rdata,
                   std::span<std::byte> out);

// A header-only reply (no question) to a message whose body could not be
// read: h's ID, opcode and RD, QR set, the given rcode. DNS_HEADER_LEN, or 0
// when out is too small.
size_t build_header_reply(const DnsHeader& h, uint8_t rcode, std::span<std::byte> out);

// Replaces the ID of a message of at least DNS_HEADER_LEN bytes.
void set_message_id(std::span<std::byte> msg, uint16_t id);

}  // namespace kmod
