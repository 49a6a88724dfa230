// Arbitrary bytes as what the service sends back on a connection (one or
// more HTTP responses, read as the client reads them, keep-alive included)
// and as a proxy's reply to CONNECT, each over a socketpair without TLS.
// Beside the sanitizers' checks it traps when a result breaks what callers
// rely on: a body reported complete is exactly the bytes that were read just
// before it, never more than were sent, within its bounds and terminated.
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "base/qv_log.h"
#include "base/qv_raii.h"
#include "net/qv_http.h"
#include "net/qv_net.h"
#include "net/qv_net_internal.h"

namespace {

// Above the largest header plus the largest body the reader accepts; the
// socketpair's send buffer is raised to hold it, so that feeding never blocks.
constexpr size_t kMaxFeed = 64 * 1024;
// Responses read from one input on a kept-alive connection.
constexpr int kMaxResponses = 8;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void quiet(int, const char*) {}

// A stream that carries data and then ends: the reading end, and how many
// bytes went in (all of data up to kMaxFeed).
struct Stream {
  Fd reader;
  Fd probe;  // the same socket, to see what is left after the reader is closed
  size_t fed = 0;
};

bool open_stream(const uint8_t* data, size_t size, Stream* s) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
  s->reader.reset(sv[0]);
  Fd writer(sv[1]);
  const int room = static_cast<int>(2 * kMaxFeed);
  (void)setsockopt(writer.get(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  size = std::min(size, kMaxFeed);
  while (s->fed < size) {
    const ssize_t n = ::send(writer.get(), data + s->fed, size - s->fed, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    s->fed += static_cast<size_t>(n);
  }
  s->probe.reset(::dup(s->reader.get()));
  return s->probe.valid();
}

// Bytes of the stream read so far.
size_t consumed(const Stream& s) {
  int left = 0;
  if (ioctl(s.probe.get(), FIONREAD, &left) != 0) __builtin_trap();
  check(left >= 0 && static_cast<size_t>(left) <= s.fed);
  return s.fed - static_cast<size_t>(left);
}

void responses(const uint8_t* data, size_t size) {
  Stream s;
  if (!open_stream(data, size, &s)) return;
  // Large (the buffer); one per input keeps every run independent.
  auto conn = std::make_unique<qv_connection>();
  conn->fd = std::move(s.reader);
  size_t before = 0;
  // A read on an ended stream would send the request again, which this
  // target has no service for: only streams with bytes left are read.
  for (int i = 0; i < kMaxResponses && conn->fd.valid() && consumed(s) < s.fed; ++i) {
    qv_http_header hdr{};
    const int len = qv_http_read(conn.get(), &hdr);
    const size_t after = consumed(s);
    check(after > before);
    if (len >= 0) {
      check(len >= 1 && len < static_cast<int>(QV_NET_BUFFER_SIZE));
      check(hdr.result_code == 200 && hdr.content_length == len);
      check(conn->buf_len == static_cast<size_t>(len) && conn->buf[len] == '\0');
      // The body is the last len bytes read, after at least one header line.
      check(after - before > static_cast<size_t>(len));
      check(std::memcmp(conn->buf, data + after - len, static_cast<size_t>(len)) == 0);
    } else {
      check(len == -1);
    }
    before = after;
  }
}

void proxy_reply(const uint8_t* data, size_t size) {
  Stream s;
  if (!open_stream(data, size, &s)) return;
  const int rc = qv_net_proxy_reply(s.reader.get());
  const size_t used = consumed(s);
  check(rc == 0 || rc == -1);
  // Success needs a status line among the bytes read.
  if (rc == 0) {
    check(std::string_view(reinterpret_cast<const char*>(data), used).find("HTTP/1.") != std::string_view::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    qv_log_set_hook(quiet);
    return true;
  }();
  (void)ready;

  qv_http_header hdr{};
  qv_http_parse_header(std::string_view(reinterpret_cast<const char*>(data), size), &hdr);

  responses(data, size);
  proxy_reply(data, size);
  return 0;
}
