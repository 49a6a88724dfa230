#include "net/qv_http.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/qv_log.h"
#include "net/qv_net.h"

namespace {

// The body must fit the connection buffer with its terminating NUL.
constexpr int kMaxBody = static_cast<int>(QV_NET_BUFFER_SIZE) - 1;
static_assert(HEADER_BUF_SIZE < QV_NET_BUFFER_SIZE);

// Counts into the record's Net; a record bound to none counts nowhere.
void count_error(const qv_connection* conn) {
  if (conn->net != nullptr) conn->net->count_http_error();
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal value after blanks and an optional sign, as atoi reads it, but
// saturated where atoi would overflow.
int leading_int(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && is_blank(s[i])) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int64_t value = 0;
  for (; i < s.size() && is_digit(s[i]); ++i) value = std::min<int64_t>(value * 10 + (s[i] - '0'), INT_MAX);
  return static_cast<int>(negative ? -value : value);
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool only_blanks(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) { return is_blank(c); });
}

// Formats into conn->buf; the length, or -1 when the request does not fit.
// A request cut to the buffer would announce more body than it carries and
// leave the server waiting, so it is refused instead.
int finish_request(qv_connection* conn, int len) {
  if (len < 0 || static_cast<size_t>(len) >= sizeof conn->buf) {
    conn->buf[0] = '\0';
    conn->buf_len = 0;
    if (len >= 0) qv_log(LOG_ERR, "HTTP request too long: %d bytes", len);
    return -1;
  }
  conn->buf_len = static_cast<size_t>(len);
  return qv_net_write(conn);
}

const char* connection_option(int keep_alive) { return keep_alive != 0 ? "keep-alive" : "close"; }

int body_failed(qv_connection* conn) {
  count_error(conn);
  qv_net_close(conn);
  return -1;
}

// After a header was read: the body, the keep-alive decision and the status.
int read_body(qv_connection* conn, const qv_http_header* hdr) {
  const int len = hdr->content_length;
  if (len < 1 || len > kMaxBody) {
    body_failed(conn);
    qv_log(LOG_ERR, "Invalid HTTP content length: %d", len);
    return -1;
  }
  const int got = qv_net_readn(conn, conn->buf, static_cast<size_t>(len));
  if (got < len) {
    body_failed(conn);
    qv_log(LOG_ERR, "Truncated HTTP response from server: expected %d, received %d", len, got);
    return -1;
  }
  conn->buf[len] = '\0';
  conn->buf_len = static_cast<size_t>(len);
  // Only an explicit Connection header other than close keeps it open.
  if (hdr->keep_alive == 0) qv_net_close(conn);
  if (hdr->result_code == 200) return len;
  count_error(conn);
  qv_log(LOG_ERR, "Received HTTP %d response from server.", hdr->result_code);
  return -1;
}

}  // namespace

void qv_http_parse_header(std::string_view block, qv_http_header* hdr) {
  if (hdr == nullptr) return;
  block = block.substr(0, block.find('\0'));
  if (const size_t end = block.find("\r\n\r\n"); end != std::string_view::npos) block = block.substr(0, end);

  if (block.starts_with("HTTP")) {
    size_t i = 0;
    while (i < block.size() && !is_blank(block[i])) ++i;
    while (i < block.size() && is_blank(block[i])) ++i;
    if (i < block.size() && is_digit(block[i])) hdr->result_code = leading_int(block.substr(i));
  }
  constexpr std::string_view kLength = "Content-Length: ";
  if (const size_t at = block.find(kLength); at != std::string_view::npos) {
    hdr->content_length = leading_int(block.substr(at + kLength.size()));
  }
  // Also matches inside a longer name such as Proxy-Connection.
  constexpr std::string_view kConnection = "Connection: ";
  if (const size_t at = block.find(kConnection); at != std::string_view::npos) {
    hdr->keep_alive = iequals(block.substr(at + kConnection.size(), 5), "close") ? 0 : 1;
  }
}

int qv_http_post(qv_connection* conn, const char* service, const char* body, size_t len, int keep_alive) {
  if (conn == nullptr || service == nullptr || body == nullptr || len == 0) return -1;
  const int n = std::snprintf(conn->buf, sizeof conn->buf,
                              "POST /%s HTTP/1.1\r\nHost: %s\r\nContent-Length: %zu\r\nConnection: %s\r\n\r\n%s",
                              service, qv_net_get_host(conn), len, connection_option(keep_alive), body);
  return finish_request(conn, n);
}

int qv_http_get(qv_connection* conn, const char* host, const char* path, int keep_alive) {
  if (conn == nullptr || host == nullptr || path == nullptr) return -1;
  const int n = std::snprintf(conn->buf, sizeof conn->buf, "GET /%s HTTP/1.1\r\nHost: %s\r\nConnection: %s\r\n\r\n",
                              path, host, connection_option(keep_alive));
  return finish_request(conn, n);
}

int qv_http_read_header(qv_connection* conn, qv_http_header* hdr) {
  if (hdr == nullptr) return -1;
  char block[HEADER_BUF_SIZE];
  block[0] = '\0';
  size_t used = 0;
  int lines = 0;
  for (;;) {
    char* line = block + used;
    const size_t room = sizeof block - 1 - used;
    char* last = nullptr;
    const int n = qv_net_readline(conn, line, &last, room);
    if (n <= 0) {
      if (lines == 0) return n;
      // The end of the stream may have cut a line short: parse it too.
      used += std::strlen(line);
      break;
    }
    ++lines;
    used += static_cast<size_t>(n);
    const std::string_view text(line, static_cast<size_t>(n));
    // A line that fills the block without its LF ends the header as well.
    if (only_blanks(text) || (static_cast<size_t>(n) == room && text.back() != '\n')) break;
  }
  qv_http_parse_header(std::string_view(block, used), hdr);
  return lines;
}

int qv_http_read(qv_connection* conn, qv_http_header* hdr) {
  if (conn == nullptr || hdr == nullptr) return -1;
  *hdr = qv_http_header{};
  // Per call, not the record's loop field: the closes inside this call clear
  // that one.
  bool resent = false;
  for (;;) {
    const int lines = qv_http_read_header(conn, hdr);
    if (lines > 0) return read_body(conn, hdr);
    // A kept-alive connection the server closed meanwhile ends before the
    // first line: send the request once more on a new connection.
    if (lines == 0 && !resent) {
      resent = true;
      conn->loop = 1;
      const int written = qv_net_write(conn);
      conn->loop = 1;
      if (written > 0) continue;
    }
    count_error(conn);
    qv_net_close(conn);
    qv_log(LOG_ERR, "Cannot read HTTP header");
    return -1;
  }
}
