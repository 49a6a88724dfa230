/*
 * Cuts a TCP byte stream into length-prefixed DNS messages without copying them. frame_tcp walks
 * the received bytes, returns the offsets of whole messages and how many leading bytes the caller
 * may drop, and carries the discard count of an over-long message as skip. tcp_read_want uses the
 * same bytes and skip to size the next read.
 */
#include "tcp_framing.h"

#include <algorithm>

namespace kmod {

namespace {

size_t length_at(std::span<const std::byte> in, size_t off) {
  // Big-endian: the bytes 0x01 0x02 give 258. The caller makes sure two bytes are present at off.
  return std::to_integer<size_t>(in[off]) << 8 | std::to_integer<size_t>(in[off + 1]);
}

}  // namespace

TcpFraming frame_tcp(std::span<const std::byte> in, size_t skip, size_t max_message, std::span<TcpMessage> out) {
  TcpFraming f;
  size_t off = 0;
  for (;;) {
    const size_t drop = std::min(skip, in.size() - off);
    off += drop;
    skip -= drop;
    // Stops while a discarded tail extends past the span, when out is full, or when the next
    // prefix is incomplete.
    if (skip > 0 || f.count == out.size() || in.size() - off < 2) break;
    const size_t len = length_at(in, off);
    // With max_message 512 and a prefix of 1000, head is 513 and skip becomes 487; the 487 bytes
    // are dropped as they arrive.
    const size_t head = std::min(len, max_message + 1);
    if (in.size() - off - 2 < head) break;
    out[f.count++] = TcpMessage{off + 2, head};
    off += 2 + head;
    skip = len - head;
  }
  f.used = off;
  f.skip = skip;
  return f;
}

size_t tcp_read_want(std::span<const std::byte> in, size_t skip, size_t max_message, size_t chunk) {
  if (skip > 0) return std::min(skip, chunk);
  if (in.size() < 2) return chunk;
  const size_t head = std::min(length_at(in, 0), max_message + 1);
  // With max_message 512, a prefix of 100 and 40 bytes kept, the result is 2 + 100 - 40 = 62.
  return in.size() >= 2 + head ? 0 : 2 + head - in.size();
}

}  // namespace kmod
