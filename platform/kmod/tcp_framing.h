// DNS over a TCP byte stream (RFC 1035 4.2.2): each message after a two-byte
// big-endian length. Pure functions over the bytes received so far, so that
// the connection code only moves bytes and calls the handler, and the rules
// can be checked without a socket: however the stream is cut into reads,
// the same messages come out.
#pragma once

#include <cstddef>
#include <span>

namespace kmod {

// A message found in the received bytes: where it starts in the span given
// to frame_tcp and how many of its bytes are delivered (the whole message,
// or the first max_message + 1 bytes of an over-long one: enough to tell it
// is too long and to answer it).
struct TcpMessage {
  size_t offset = 0;
  size_t len = 0;
};

struct TcpFraming {
  // Bytes at the front of the span that are done with (delivered messages
  // with their prefixes, discarded tails of over-long ones): the caller
  // drops them and keeps the rest for the next read.
  size_t used = 0;
  // Bytes of an over-long message beyond the span, to be discarded as they
  // arrive (passed back in as skip).
  size_t skip = 0;
  size_t count = 0;  // messages found, in out[0, count)
};

// Splits received bytes into messages, at most out.size() of them (the
// room the caller has for queries in flight; 0 only discards). skip: the
// bytes still to discard before the next length prefix (the result's skip
// of the last call, 0 at the start). The tail of an over-long message is
// never delivered nor kept: it is counted in skip and dropped as it comes,
// even after the last message that fits in out.
TcpFraming frame_tcp(std::span<const std::byte> in, size_t skip, size_t max_message, std::span<TcpMessage> out);

// How many bytes to read next, given the bytes kept after framing (in) and
// the skip: the rest of the next message's delivered part once its length is
// known, at most chunk of a tail being discarded, or chunk while the next
// length is not complete. 0 when a whole message is already waiting (the
// caller had no room for it). So a connection holds at most one message's
// delivered part beyond the ones delivered, or a chunk and a byte.
size_t tcp_read_want(std::span<const std::byte> in, size_t skip, size_t max_message, size_t chunk);

}  // namespace kmod
