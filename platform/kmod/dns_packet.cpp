#include "dns_packet.h"

#include <cstring>

namespace kmod {

namespace {

constexpr uint16_t kOpcodeMask = 0x7800;

uint8_t byte_at(std::span<const std::byte> msg, size_t at) { return std::to_integer<uint8_t>(msg[at]); }

uint16_t u16_at(std::span<const std::byte> msg, size_t at) {
  return static_cast<uint16_t>(byte_at(msg, at) << 8 | byte_at(msg, at + 1));
}

// Bounds-checked reads that advance a position; false once the message ends.
class Reader {
 public:
  Reader(std::span<const std::byte> msg, size_t pos) : msg_(msg), pos_(pos) {}

  bool u16(uint16_t* v) {
    if (msg_.size() - pos_ < 2) return false;
    *v = u16_at(msg_, pos_);
    pos_ += 2;
    return true;
  }
  bool skip(size_t n) {
    if (msg_.size() - pos_ < n) return false;
    pos_ += n;
    return true;
  }

  // A possibly compressed name, copied out uncompressed. A pointer must go
  // strictly further back than the previous one (the first one: than itself),
  // so every walk ends, loops and forward pointers included.
  bool name(DnsName* out) {
    size_t pos = pos_;
    size_t limit = pos_;  // the next pointer must target below this
    bool jumped = false;
    out->len = 0;
    for (;;) {
      if (pos >= msg_.size()) return false;
      const uint8_t len = byte_at(msg_, pos);
      if ((len & 0xC0) == 0xC0) {
        if (msg_.size() - pos < 2) return false;
        const size_t target = static_cast<size_t>(len & 0x3F) << 8 | byte_at(msg_, pos + 1);
        if (target >= limit) return false;
        if (!jumped) pos_ = pos + 2;
        jumped = true;
        limit = target;
        pos = target;
        continue;
      }
      if ((len & 0xC0) != 0) return false;  // the extended label types are not in use
      // Room for this label and the final zero.
      if (out->len + 1 + len + (len == 0 ? 0 : 1) > DNS_MAX_NAME_WIRE) return false;
      if (msg_.size() - pos - 1 < len) return false;
      out->wire[out->len++] = len;
      if (len == 0) {
        if (!jumped) pos_ = pos + 1;
        return true;
      }
      std::memcpy(&out->wire[out->len], &msg_[pos + 1], len);
      out->len += len;
      pos += 1 + static_cast<size_t>(len);
    }
  }

  // One resource record, its data unread.
  bool record() {
    DnsName owner;
    uint16_t type, klass, rdlength;
    return name(&owner) && u16(&type) && u16(&klass) && skip(4) && u16(&rdlength) && skip(rdlength);
  }

 private:
  std::span<const std::byte> msg_;
  size_t pos_;
};

// What a message is expected to be.
enum class DnsKind { query, response };

DnsParse parse(std::span<const std::byte> msg, DnsQuestion* out, DnsKind kind) {
  const bool response = kind == DnsKind::response;
  *out = DnsQuestion{};
  if (!read_header(msg, &out->header)) return DnsParse::drop;
  const DnsHeader& h = out->header;
  // Answering a response could start a loop between two forwarders.
  if (h.qr() != response) return DnsParse::drop;
  const DnsParse bad = response ? DnsParse::drop : DnsParse::formerr;
  if (!response) {
    if (h.opcode() != 0) return DnsParse::notimp;
    if (h.qdcount != 1 || h.ancount != 0 || h.nscount != 0) return DnsParse::formerr;
  }
  Reader r(msg, DNS_HEADER_LEN);
  if (h.qdcount > 0 && !(r.name(&out->name) && r.u16(&out->qtype) && r.u16(&out->qclass))) return bad;
  if (!response) {
    for (uint16_t i = 0; i < h.arcount; ++i) {
      if (!r.record()) return DnsParse::formerr;
    }
  }
  return DnsParse::ok;
}

}  // namespace

bool DnsName::same_as(const DnsName& other) const {
  if (len != other.len) return false;
  for (size_t i = 0; i < len; ++i) {
    uint8_t a = wire[i], b = other.wire[i];
    // Length bytes are at most 63, below 'A', so folding them changes nothing.
    if (a >= 'A' && a <= 'Z') a = static_cast<uint8_t>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<uint8_t>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

bool answers_question(std::span<std::byte> msg, const DnsQuestion& got, const DnsQuestion& asked) {
  if (!got.header.qr() || got.header.qdcount != 1 || got.qtype != asked.qtype || got.qclass != asked.qclass ||
      !got.name.same_as(asked.name)) {
    return false;
  }
  // The parse followed any compression pointer; only a name written out in
  // place can take the client's spelling (no server compresses the first
  // name of a message: nothing before it could be pointed at).
  const size_t len = asked.name.len;
  if (msg.size() < DNS_HEADER_LEN + len) return false;
  DnsName literal;
  std::memcpy(literal.wire.data(), &msg[DNS_HEADER_LEN], len);
  literal.len = len;
  if (!literal.same_as(asked.name)) return false;
  std::memcpy(&msg[DNS_HEADER_LEN], asked.name.wire.data(), len);
  return true;
}

bool read_header(std::span<const std::byte> msg, DnsHeader* out) {
  if (msg.size() < DNS_HEADER_LEN) return false;
  out->id = u16_at(msg, 0);
  out->flags = u16_at(msg, 2);
  out->qdcount = u16_at(msg, 4);
  out->ancount = u16_at(msg, 6);
  out->nscount = u16_at(msg, 8);
  out->arcount = u16_at(msg, 10);
  return true;
}

DnsParse parse_query(std::span<const std::byte> msg, DnsQuestion* out) { return parse(msg, out, DnsKind::query); }

DnsParse parse_response(std::span<const std::byte> msg, DnsQuestion* out) { return parse(msg, out, DnsKind::response); }

int name_to_text(const DnsName& name, std::span<char> out) {
  size_t o = 0;
  auto put = [&](const char* s, size_t n) {
    if (out.size() - o <= n) return false;  // keep room for the NUL
    std::memcpy(&out[o], s, n);
    o += n;
    return true;
  };
  if (out.empty()) return -1;
  for (size_t pos = 0; pos < name.len && name.wire[pos] != 0;) {
    const size_t len = name.wire[pos];
    if (pos + 1 + len > name.len) return -1;  // not a name this module built
    if (pos > 0 && !put(".", 1)) return -1;
    for (size_t i = pos + 1; i <= pos + len; ++i) {
      const uint8_t c = name.wire[i];
      char esc[5];
      bool ok;
      if (c == '.' || c == '\\') {
        esc[0] = '\\';
        esc[1] = static_cast<char>(c);
        ok = put(esc, 2);
      } else if (c < '!' || c > '~') {
        esc[0] = '\\';
        esc[1] = static_cast<char>('0' + c / 100);
        esc[2] = static_cast<char>('0' + c / 10 % 10);
        esc[3] = static_cast<char>('0' + c % 10);
        ok = put(esc, 4);
      } else {
        esc[0] = static_cast<char>(c);
        ok = put(esc, 1);
      }
      if (!ok) return -1;
    }
    pos += 1 + len;
  }
  out[o] = '\0';
  return static_cast<int>(o);
}

namespace {

class Writer {
 public:
  explicit Writer(std::span<std::byte> out) : out_(out) {}
  void u8(uint8_t v) { out_[pos_++] = std::byte{v}; }
  void u16(uint16_t v) {
    u8(static_cast<uint8_t>(v >> 8));
    u8(static_cast<uint8_t>(v));
  }
  void u32(uint32_t v) {
    u16(static_cast<uint16_t>(v >> 16));
    u16(static_cast<uint16_t>(v));
  }
  void bytes(const uint8_t* p, size_t n) {
    if (n > 0) std::memcpy(&out_[pos_], p, n);
    pos_ += n;
  }
  size_t size() const { return pos_; }

 private:
  std::span<std::byte> out_;
  size_t pos_ = 0;
};

uint16_t reply_flags(const DnsHeader& h, uint8_t rcode) {
  return static_cast<uint16_t>(DNS_FLAG_QR | (h.flags & (kOpcodeMask | DNS_FLAG_RD)) | DNS_FLAG_RA | (rcode & 0xf));
}

}  // namespace

size_t build_reply(const DnsQuestion& q, uint8_t rcode, uint32_t ttl, std::span<const uint8_t> rdata,
                   std::span<std::byte> out) {
  if (q.name.len == 0 || q.name.len > DNS_MAX_NAME_WIRE || rdata.size() > 0xFFFF) return 0;
  const size_t need = DNS_HEADER_LEN + q.name.len + 4 + (rdata.empty() ? 0 : 12 + rdata.size());
  if (out.size() < need) return 0;
  Writer w(out);
  w.u16(q.header.id);
  w.u16(reply_flags(q.header, rcode));
  w.u16(1);
  w.u16(rdata.empty() ? 0 : 1);
  w.u16(0);
  w.u16(0);
  w.bytes(q.name.wire.data(), q.name.len);
  w.u16(q.qtype);
  w.u16(q.qclass);
  if (!rdata.empty()) {
    w.u16(0xC000 | DNS_HEADER_LEN);  // the question's name, right after the header
    w.u16(q.qtype);
    w.u16(q.qclass);
    w.u32(ttl);
    w.u16(static_cast<uint16_t>(rdata.size()));
    w.bytes(rdata.data(), rdata.size());
  }
  return w.size();
}

size_t build_header_reply(const DnsHeader& h, uint8_t rcode, std::span<std::byte> out) {
  if (out.size() < DNS_HEADER_LEN) return 0;
  Writer w(out);
  w.u16(h.id);
  w.u16(reply_flags(h, rcode));
  for (int i = 0; i < 4; ++i) w.u16(0);
  return w.size();
}

void set_message_id(std::span<std::byte> msg, uint16_t id) {
  msg[0] = std::byte{static_cast<uint8_t>(id >> 8)};
  msg[1] = std::byte{static_cast<uint8_t>(id)};
}

}  // namespace kmod
