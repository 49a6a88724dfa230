#include "net/qv_net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "base/qv_clock.h"
#include "base/qv_log.h"
#include "base/qv_raii.h"
#include "base/qv_stats_record.h"
#include "base/qv_string.h"
#include "net/qv_net_internal.h"
#include "qvcsdk.h"

namespace {

constexpr int CONNECT_TIMEOUT_MS = 2000;
constexpr size_t PROXY_LINE_SIZE = 2048;
constexpr char kCipherList[] = "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384";
constexpr int kMaxWriteReconnects = 3;

// The settings hold every initialization field whole.
static_assert(sizeof NetSettings{}.server >= sizeof qv_init_params{}.server);
static_assert(sizeof NetSettings{}.cert >= sizeof qv_init_params{}.cert);
static_assert(sizeof NetSettings{}.proxy_server >= sizeof qv_init_params{}.proxy_server);
static_assert(sizeof NetSettings{}.proxy_user >= sizeof qv_init_params{}.proxy_user);
static_assert(sizeof NetSettings{}.proxy_pass >= sizeof qv_init_params{}.proxy_pass);
static_assert(sizeof(qv_connection::host) == QV_HOST_LEN);
// Lengths in the buffer are handed to int-sized I/O calls.
static_assert(QV_NET_BUFFER_SIZE <= INT_MAX);

// Counts into the record's Net; a record bound to none (a test or fuzz
// target reading a plain descriptor) counts nowhere.
void count(const qv_connection* conn, Net::Error e) {
  if (conn->net != nullptr) conn->net->count(e);
}

// The text after ": " of a TLS failure: the most recent queued library error
// or, when the failure came from the socket and nothing was queued, the
// system error. The queue is emptied so that the next TLS call on this
// thread is not judged by a stale entry.
struct SslErrorText {
  char text[256];
  explicit SslErrorText(int sys_errno) {
    const unsigned long code = ERR_peek_last_error();
    if (code == 0 && sys_errno != 0) {
      qv_cpystrn(text, QvErrnoText(sys_errno).c_str(), sizeof text);
    } else {
      ERR_error_string_n(code, text, sizeof text);
    }
    ERR_clear_error();
  }
};

// ---- socket BIO without SIGPIPE ------------------------------------------
// OpenSSL's own socket BIO writes with plain send(), which raises SIGPIPE on
// a connection the peer has closed and would end the daemon. This BIO sends
// with MSG_NOSIGNAL, so a broken pipe reaches qv_net_write as EPIPE. It never
// asks for a retry: the sockets are blocking, and EAGAIN means their time-out
// expired. The descriptor stays owned by the record.

int bio_fd(BIO* bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

int bio_write(BIO* bio, const char* data, int len) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::send(bio_fd(bio), data, static_cast<size_t>(len), MSG_NOSIGNAL);
  return n < 0 ? -1 : static_cast<int>(n);
}

int bio_read(BIO* bio, char* data, int len) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::recv(bio_fd(bio), data, static_cast<size_t>(len), 0);
  // Lets the TLS layer tell a stream cut without close_notify from a
  // socket error.
  if (n == 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
  return n < 0 ? -1 : static_cast<int>(n);
}

int bio_puts(BIO* bio, const char* text) { return bio_write(bio, text, static_cast<int>(std::strlen(text))); }

long bio_ctrl(BIO* bio, int cmd, long /*num*/, void* ptr) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    case BIO_C_GET_FD:
      if (ptr != nullptr) *static_cast<int*>(ptr) = bio_fd(bio);
      return bio_fd(bio);
    default:
      return 0;
  }
}

int bio_create(BIO* bio) {
  BIO_set_data(bio, reinterpret_cast<void*>(intptr_t{-1}));
  return 1;
}

int bio_destroy(BIO* /*bio*/) { return 1; }

// Built once and kept for the life of the process: a record may be closed
// (its BIO freed) after its Net is gone, so the method must outlive them all.
const BIO_METHOD* socket_bio_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "qv socket");
    if (m == nullptr) return m;
    if (BIO_meth_set_write(m, bio_write) != 1 || BIO_meth_set_read(m, bio_read) != 1 ||
        BIO_meth_set_puts(m, bio_puts) != 1 || BIO_meth_set_ctrl(m, bio_ctrl) != 1 ||
        BIO_meth_set_create(m, bio_create) != 1 || BIO_meth_set_destroy(m, bio_destroy) != 1) {
      BIO_meth_free(m);
      return static_cast<BIO_METHOD*>(nullptr);
    }
    return m;
  }();
  return method;
}

BIO* new_socket_bio(int fd) {
  const BIO_METHOD* method = socket_bio_method();
  if (method == nullptr) return nullptr;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return nullptr;
  BIO_set_data(bio, reinterpret_cast<void*>(intptr_t{fd}));
  BIO_set_init(bio, 1);
  return bio;
}

// ---- connecting ----------------------------------------------------------

// The host the TLS session is for (and the proxy tunnels to).
const char* target_host(const qv_connection* conn) {
  return (conn->flags & QV_NET_USEHOST) != 0 ? conn->host : conn->net->settings().server;
}

bool is_ipv4(const char* name, in_addr* addr) { return inet_pton(AF_INET, name, addr) == 1; }

bool resolve(Net& net, const char* name, in_addr* addr) {
  if (is_ipv4(name, addr)) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(name, nullptr, &hints, &found);
  const int sys_errno = errno;
  AddrInfoPtr result(found);
  if (rc != 0 || result == nullptr || result->ai_addr == nullptr) {
    net.count(Net::Error::dns);
    const QvErrnoText sys_text(sys_errno);
    const char* why = rc == EAI_SYSTEM ? sys_text.c_str() : rc != 0 ? gai_strerror(rc) : "no address";
    qv_log(LOG_ERR, "Cannot resolve host %s: %s", name, why);
    return false;
  }
  sockaddr_in sin{};
  std::memcpy(&sin, result->ai_addr, std::min<size_t>(sizeof sin, result->ai_addrlen));
  *addr = sin.sin_addr;
  return true;
}

void set_socket_options(int fd, time_t timeout) {
  const int one = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  timeval tv{};
  tv.tv_sec = timeout;
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// One connect attempt bounded by CONNECT_TIMEOUT_MS: 0 when connected, else
// the errno. A connection still pending when the wait ends counts as
// connected; the first I/O completes it, bounded by the socket time-outs.
// poll rather than select: a descriptor above FD_SETSIZE must not overrun.
int connect_attempt(int fd, const sockaddr_in& sin) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags != -1) (void)fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int err = 0;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0) {
    err = errno;
    // EALREADY and EISCONN arise when an attempt interrupted by a signal
    // is repeated on the same socket.
    if (err == EISCONN) {
      err = 0;
    } else if (err == EINPROGRESS || err == EALREADY) {
      pollfd pfd{fd, POLLOUT, 0};
      if (poll(&pfd, 1, CONNECT_TIMEOUT_MS) == -1) {
        err = errno;
      } else {
        int so_error = 0;
        socklen_t len = sizeof so_error;
        err = getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) == 0 ? so_error : errno;
      }
    }
  }
  if (flags != -1) (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return err;
}

// Sends all of text on the plain socket; false on failure (errno set).
bool send_all(int fd, const char* text, size_t len) {
  while (len > 0) {
    const ssize_t n = ::send(fd, text, len, MSG_NOSIGNAL);
    if (n == -1 && errno == EINTR) continue;
    if (n <= 0) return false;
    text += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Decimal value at the start of s after blanks and an optional sign, as atoi
// reads it, saturated instead of overflowing.
long long leading_number(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && is_blank(s[i])) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  long long value = 0;
  constexpr long long kCap = 1LL << 40;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) value = std::min(kCap, value * 10 + (s[i] - '0'));
  return negative ? -value : value;
}

int clamp_int(long long v) { return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX)); }

// Reads one reply line from the proxy, a byte per call so that nothing of the
// TLS stream behind the reply is consumed. Trailing CR/LF are removed.
// false when the stream failed or ended before the line did (*err = errno,
// or 0 for the end of the stream).
bool read_proxy_line(int fd, char* line, size_t size, int* err) {
  size_t n = 0;
  while (n + 1 < size) {
    char c;
    const ssize_t r = ::recv(fd, &c, 1, 0);
    if (r == -1 && errno == EINTR) continue;
    if (r <= 0) {
      *err = r == 0 ? 0 : errno;
      return false;
    }
    line[n++] = c;
    if (c == '\n') break;
  }
  while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) --n;
  line[n] = '\0';
  return true;
}

// Opens the CONNECT tunnel on the freshly connected socket. The password only
// ever travels inside the encoded authorization line, which is wiped after
// use and never logged. -1 on failure (logged); the caller closes the record.
int proxy_handshake(const qv_connection* conn) {
  const NetSettings& settings = conn->net->settings();
  const int fd = conn->fd.get();
  const char* target = target_host(conn);
  char line[PROXY_LINE_SIZE];
  int len =
      std::snprintf(line, sizeof line, "CONNECT %s:%d HTTP/1.1\r\nHost: %s:%d\r\nProxy-Connection: keep-alive\r\n",
                    target, settings.server_port, target, settings.server_port);
  bool sent = len > 0 && send_all(fd, line, std::min<size_t>(static_cast<size_t>(len), sizeof line - 1));
  if (sent) {
    if (settings.proxy_user[0] != '\0' && settings.proxy_pass[0] != '\0') {
      char credentials[sizeof settings.proxy_user + sizeof settings.proxy_pass];
      const int cred_len =
          std::snprintf(credentials, sizeof credentials, "%s:%s", settings.proxy_user, settings.proxy_pass);
      unsigned char encoded[4 * ((sizeof credentials + 2) / 3) + 1];
      EVP_EncodeBlock(encoded, reinterpret_cast<const unsigned char*>(credentials), cred_len);
      len = std::snprintf(line, sizeof line, "Proxy-Authorization: basic %s\r\n\r\n", encoded);
      sent = send_all(fd, line, static_cast<size_t>(len));
      OPENSSL_cleanse(credentials, sizeof credentials);
      OPENSSL_cleanse(encoded, sizeof encoded);
      OPENSSL_cleanse(line, sizeof line);
    } else {
      sent = send_all(fd, "\r\n", 2);
    }
  }
  if (!sent) {
    qv_log(LOG_ERR, "Proxy handshake write error: %s", QvErrnoText(errno).c_str());
    count(conn, Net::Error::connect);
    return -1;
  }

  return qv_net_proxy_reply(fd);
}

}  // namespace

int qv_net_proxy_reply(int fd) {
  char line[PROXY_LINE_SIZE];
  int status = 0;
  long long content_length = 0;
  for (;;) {
    int err = 0;
    if (!read_proxy_line(fd, line, sizeof line, &err)) {
      qv_log(LOG_ERR, "Cannot read proxy response: %s", err != 0 ? QvErrnoText(err).c_str() : "end of stream");
      return -1;
    }
    const std::string_view text(line);
    if (text.empty()) break;
    if (text.starts_with("HTTP/1.")) {
      size_t i = 0;
      while (i < text.size() && !is_blank(text[i])) ++i;
      status = clamp_int(leading_number(text.substr(i)));
    } else if (text.starts_with("Content-Length:")) {
      content_length = leading_number(text.substr(15));
    }
  }
  // The body of the reply is not part of the tunnel.
  while (content_length > 0) {
    char junk[PROXY_LINE_SIZE - 1];
    const ssize_t n = ::read(fd, junk, static_cast<size_t>(std::min<long long>(content_length, sizeof junk)));
    if (n == -1) {
      qv_log(LOG_ERR, "Error reading proxy content: %s", QvErrnoText(errno).c_str());
      return -1;
    }
    if (n == 0) {
      qv_log(LOG_ERR, "Unexpected EOF reading proxy content");
      return -1;
    }
    content_length -= n;
  }
  if (status == 200) return 0;
  qv_log(LOG_ERR, "Proxy returned HTTP %d response to CONNECT", status);
  return -1;
}

namespace {

// TLS on the connected socket. The peer is checked after the handshake so
// that a certificate problem has its own log line: the chain must verify
// against the configured trust store and name the host we meant to reach.
// The session, or null on failure (logged); the caller closes the record.
SslPtr ssl_connect(const qv_connection* conn) {
  ERR_clear_error();
  SslPtr ssl(SSL_new(conn->net->context()));
  if (!ssl) {
    qv_log(LOG_ERR, "Unable to create new ssl connection: %s", SslErrorText(0).text);
    return nullptr;
  }
  BIO* bio = new_socket_bio(conn->fd.get());
  if (bio == nullptr) {
    qv_log(LOG_ERR, "Unable to set the SSL file descriptor: %s", SslErrorText(0).text);
    return nullptr;
  }
  SSL_set_bio(ssl.get(), bio, bio);  // ssl owns the BIO from here

  const char* name = target_host(conn);
  in_addr ip{};
  const bool literal = is_ipv4(name, &ip);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // An empty name would switch the name check off: refuse it instead.
  const bool named =
      name[0] != '\0' && SSL_set_tlsext_host_name(ssl.get(), name) == 1 &&
      (literal ? X509_VERIFY_PARAM_set1_ip_asc(param, name) : X509_VERIFY_PARAM_set1_host(param, name, 0)) == 1;
  if (!named) {
    ERR_clear_error();
    return nullptr;
  }

  errno = 0;
  const int rc = SSL_connect(ssl.get());
  const int sys_errno = errno;
  if (rc != 1 && SSL_get_error(ssl.get(), rc) != SSL_ERROR_NONE) {
    const SslErrorText why(sys_errno);
    qv_log(LOG_ERR, "SSL connect failed: %s", why.text);
    count(conn, Net::Error::connect);
    return nullptr;
  }
  if (X509Ptr cert(SSL_get1_peer_certificate(ssl.get())); !cert) {
    qv_log(LOG_ERR, "No SSL peer certificate received during negotiation");
    count(conn, Net::Error::connect);
    return nullptr;
  }
  if (const long result = SSL_get_verify_result(ssl.get()); result != X509_V_OK) {
    qv_log(LOG_ERR, "SSL certificate verification failed: %ld", result);
    count(conn, Net::Error::connect);
    return nullptr;
  }
  return ssl;
}

// ---- reading and writing -------------------------------------------------

// One read. >0 bytes; 0 when the peer ended the TLS stream (the record is
// then closed); -1 on error with errno set (a TLS error is logged here).
// The transport ended without a close_notify: OpenSSL 3 reports it as a
// protocol error with its own reason, older versions as a system error with
// no errno.
bool unexpected_eof(int code, int sys_errno) {
  if (code == SSL_ERROR_SYSCALL) return sys_errno == 0 && ERR_peek_error() == 0;
#ifdef SSL_R_UNEXPECTED_EOF_WHILE_READING
  if (code == SSL_ERROR_SSL) return ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
#endif
  return false;
}

int conn_read(qv_connection* conn, char* buf, int len) {
  if (conn->ssl) {
    ERR_clear_error();
    errno = 0;
    const int n = SSL_read(conn->ssl.get(), buf, len);
    const int sys_errno = errno;
    if (n > 0) return n;
    const int code = SSL_get_error(conn->ssl.get(), n);
    if (code == SSL_ERROR_NONE) return n;
    // The end of the stream, with or without the peer's close_notify: a
    // server process that stopped or restarted closes its kept-alive
    // connections without one, and the caller must see an ended stream (so
    // that a request is sent again on a new connection), not a read error.
    // A body cut short this way is still caught by its announced length.
    if (code == SSL_ERROR_ZERO_RETURN || unexpected_eof(code, sys_errno)) {
      ERR_clear_error();
      qv_net_close(conn);
      return 0;
    }
    qv_log(LOG_ERR, "SSL Read error: %s", SslErrorText(sys_errno).text);
    errno = sys_errno;
    return -1;
  }
  ssize_t n = ::read(conn->fd.get(), buf, static_cast<size_t>(len));
  if (n == -1 && errno == EINTR) n = ::read(conn->fd.get(), buf, static_cast<size_t>(len));
  return static_cast<int>(n);
}

void read_failed(qv_connection* conn) {
  const int err = errno;
  count(conn, Net::Error::read);
  qv_log(LOG_ERR, "Error reading from socket: %s", QvErrnoText(err).c_str());
  qv_net_close(conn);
}

struct SendResult {
  bool failed;  // counted, the record to be closed
  int value;    // bytes sent, or what the TLS layer returned
  int err;      // errno of a failure
};

SendResult send_buffer(qv_connection* conn) {
  size_t off = 0;
  while (off < conn->buf_len) {
    const int chunk = static_cast<int>(conn->buf_len - off);
    if (conn->ssl) {
      ERR_clear_error();
      errno = 0;
      const int n = SSL_write(conn->ssl.get(), conn->buf + off, chunk);
      const int sys_errno = errno;
      if (n <= 0) {
        if (SSL_get_error(conn->ssl.get(), n) == SSL_ERROR_NONE) return {false, n, 0};
        qv_log(LOG_ERR, "SSL write error: %s", SslErrorText(sys_errno).text);
        return {true, -1, sys_errno};
      }
      off += static_cast<size_t>(n);
    } else {
      ssize_t n = ::send(conn->fd.get(), conn->buf + off, static_cast<size_t>(chunk), MSG_NOSIGNAL);
      if (n == -1 && errno == EINTR)
        n = ::send(conn->fd.get(), conn->buf + off, static_cast<size_t>(chunk), MSG_NOSIGNAL);
      if (n == -1) return {true, -1, errno};
      if (n == 0) return {false, 0, 0};
      off += static_cast<size_t>(n);
    }
  }
  return {false, static_cast<int>(conn->buf_len), 0};
}

// Zero-fills [p, p + n), leaving alone the stretches (of kClearStep bytes)
// that already read as zero. A record's buffer is far larger than what most
// exchanges use, and the client keeps a dozen records, most of them in
// zero-initialized storage: writing zeros over pages never used would make
// them resident for nothing, while reading them costs no memory.
void clear_unless_zero(char* p, size_t n) {
  constexpr size_t kClearStep = 4096;  // a page on every target
  static constexpr char kZeros[kClearStep] = {};
  for (size_t off = 0; off < n; off += kClearStep) {
    const size_t len = std::min(kClearStep, n - off);
    if (std::memcmp(p + off, kZeros, len) != 0) std::memset(p + off, 0, len);
  }
}

}  // namespace

void qv_net_reset(qv_connection* conn, Net* net) {
  conn->net = net;
  conn->proto = nullptr;
  conn->ssl.reset();
  conn->fd.reset();
  conn->data = nullptr;
  clear_unless_zero(conn->buf, sizeof conn->buf);
  std::memset(conn->host, 0, sizeof conn->host);
  conn->buf_len = 0;
  conn->time = 0;
  conn->addr = 0;
  conn->busy = 0;
  conn->retry = 0;
  conn->loop = 0;
  conn->flags = 0;
}

NetSettings NetSettings::from(const qv_init_params& params) {
  NetSettings s;
  qv_cpystrn(s.server, params.server, sizeof s.server);
  qv_cpystrn(s.cert, params.cert, sizeof s.cert);
  qv_cpystrn(s.proxy_server, params.proxy_server, sizeof s.proxy_server);
  qv_cpystrn(s.proxy_user, params.proxy_user, sizeof s.proxy_user);
  qv_cpystrn(s.proxy_pass, params.proxy_pass, sizeof s.proxy_pass);
  s.proxy_port = params.proxy_port;
  s.use_proxy = params.proxy != 0;
  s.server_port = params.server_port != 0 ? params.server_port : QV_SSL_PORT;
  s.timeout = static_cast<time_t>(std::min<uint32_t>(params.timeout, INT_MAX));
  return s;
}

Net::Net(const NetSettings& settings, SslCtxPtr context, time_t start_time)
    : settings_(settings), context_(std::move(context)), start_time_(start_time) {}

std::shared_ptr<Net> Net::start(const qv_init_params& params) {
  const time_t start_time = qv_clock_now();
  // Large (the paths): built on the heap rather than on a caller's stack.
  const QvObjectPtr<NetSettings> settings = qv_make_object<NetSettings>();
  if (!settings) return nullptr;
  *settings = NetSettings::from(params);

  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) {
    qv_log(LOG_ERR, "Error creating SSL context: %s", SslErrorText(0).text);
    return nullptr;
  }
  (void)SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  (void)SSL_CTX_set_cipher_list(ctx.get(), kCipherList);
  // The handshake does not stop on a bad certificate; ssl_connect reads the
  // verification result afterwards and refuses the peer itself.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  if (settings->cert[0] != '\0') {
    if (SSL_CTX_load_verify_file(ctx.get(), settings->cert) != 1) {
      qv_log(LOG_ERR, "Error loading cert file %s: %s", settings->cert, SslErrorText(0).text);
      return nullptr;
    }
  } else if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    qv_log(LOG_ERR, "Error loading the default CA store: %s", SslErrorText(0).text);
    return nullptr;
  }
  return qv_make_shared<Net>(*settings, std::move(ctx), start_time);
}

void Net::count(Error e) {
  std::atomic<uint32_t>* counter = &dns_errors_;
  switch (e) {
    case Error::dns:
      counter = &dns_errors_;
      break;
    case Error::connect:
      counter = &connect_errors_;
      break;
    case Error::read:
      counter = &read_errors_;
      break;
    case Error::write:
      counter = &write_errors_;
      break;
  }
  counter->fetch_add(1, std::memory_order_relaxed);
}

void Net::get_stats(qv_stats* stats) {
  if (stats == nullptr) return;
  stats->http_errors = http_errors_.exchange(0);
  stats->net_errors =
      dns_errors_.exchange(0) + connect_errors_.exchange(0) + read_errors_.exchange(0) + write_errors_.exchange(0);
}

time_t Net::uptime() const { return qv_clock_now() - start_time_; }

namespace {

// TCP connect, the proxy tunnel when configured, then TLS on the record's
// socket. -1 on failure (logged, counted); the caller closes the record.
int establish(qv_connection* conn, const sockaddr_in& sin) {
  const NetSettings& settings = conn->net->settings();
  const int fd = conn->fd.get();
  int err = connect_attempt(fd, sin);
  if (err == EINTR) err = connect_attempt(fd, sin);
  if (err != 0) {
    count(conn, Net::Error::connect);
    qv_log(LOG_ERR, "Cannot connect to host %s: %s", settings.server, QvErrnoText(err).c_str());
    return -1;
  }
  conn->time = qv_clock_now();

  if (settings.use_proxy && proxy_handshake(conn) != 0) return -1;
  conn->ssl = ssl_connect(conn);
  return conn->ssl ? 0 : -1;
}

}  // namespace

int qv_net_connect(qv_connection* conn) {
  if (conn == nullptr) return -1;
  if (conn->fd.valid()) return 0;
  if (conn->net == nullptr) return -1;
  Net& net = *conn->net;
  const NetSettings& settings = net.settings();

  const char* name = settings.use_proxy ? settings.proxy_server : target_host(conn);
  in_addr addr{};
  if (!resolve(net, name, &addr)) return -1;
  conn->addr = addr.s_addr;

  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr = addr;
  sin.sin_port = htons(static_cast<uint16_t>(settings.use_proxy ? settings.proxy_port : settings.server_port));

  // Close-on-exec: the daemon starts helper processes, which must not
  // inherit the service connections.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    const int err = errno;
    net.count(Net::Error::connect);
    qv_log(LOG_ERR, "Cannot create socket: %s", QvErrnoText(err).c_str());
    return -1;
  }
  conn->fd.reset(fd);
  set_socket_options(fd, settings.timeout);
  // From here on the record owns the socket; every failure closes the record.
  if (establish(conn, sin) != 0) {
    qv_net_close(conn);
    return -1;
  }
  return 0;
}

void qv_net_close(qv_connection* conn) {
  if (conn == nullptr) return;
  conn->ssl.reset();
  conn->fd.reset();
  conn->retry = 0;
  conn->loop = 0;
}

int qv_net_write(qv_connection* conn) {
  if (conn == nullptr || conn->buf_len == 0 || conn->buf_len > sizeof conn->buf) return -1;
  if (!conn->fd.valid() && qv_net_connect(conn) != 0) return -1;
  // Counted here rather than in the record: the closes below clear retry.
  uint16_t reconnects = 0;
  for (;;) {
    const SendResult sent = send_buffer(conn);
    if (!sent.failed) {
      if (sent.value > 0) {
        conn->retry = 0;
        conn->time = qv_clock_now();
      }
      return sent.value;
    }
    count(conn, Net::Error::write);
    qv_net_close(conn);
    if (sent.err != EPIPE) {
      qv_log(LOG_ERR, "Error writing to socket: %s", QvErrnoText(sent.err).c_str());
      return -1;
    }
    // The peer dropped a kept-alive connection: send again on a new one.
    if (reconnects == kMaxWriteReconnects) return -1;
    ++reconnects;
    // A failed reconnect leaves the record closed; the next send then fails
    // with an error other than EPIPE and ends the call.
    (void)qv_net_connect(conn);
    conn->retry = reconnects;
  }
}

int qv_net_read(qv_connection* conn, char* buf, size_t len) {
  if (conn == nullptr || buf == nullptr || len == 0) return -1;
  if (!conn->fd.valid()) {
    qv_log(LOG_ERR, "Cannot read from socket: Not connected.");
    return -1;
  }
  const int n = conn_read(conn, buf, static_cast<int>(std::min<size_t>(len, INT_MAX)));
  if (n == 0) {
    qv_net_close(conn);
    return 0;
  }
  if (n < 0) {
    read_failed(conn);
    return -1;
  }
  return n;
}

int qv_net_readn(qv_connection* conn, char* buf, size_t len) {
  if (conn == nullptr || buf == nullptr || len > INT_MAX) return -1;
  if (len == 0) return 0;
  if (!conn->fd.valid()) {
    qv_log(LOG_ERR, "Cannot read from socket: Not connected.");
    return -1;
  }
  size_t got = 0;
  while (got < len) {
    const int n = conn_read(conn, buf + got, static_cast<int>(len - got));
    if (n < 0) {
      read_failed(conn);
      buf[0] = '\0';
      return n;
    }
    if (n == 0) {
      qv_net_close(conn);
      return static_cast<int>(got);
    }
    got += static_cast<size_t>(n);
  }
  return static_cast<int>(len);
}

int qv_net_readline(qv_connection* conn, char* line, char** last, size_t len) {
  if (line == nullptr) return -1;
  len = std::min<size_t>(len, INT_MAX);
  size_t n = 0;
  while (n < len) {
    const int r = qv_net_read(conn, line + n, 1);
    if (r <= 0) {
      line[n] = '\0';
      return r;
    }
    if (line[n++] == '\n') {
      line[n] = '\0';
      if (last != nullptr) *last = line + n;
      return static_cast<int>(n);
    }
  }
  line[n] = '\0';
  return static_cast<int>(n);
}

const char* qv_net_get_host(const qv_connection* conn) {
  return conn != nullptr && conn->net != nullptr ? conn->net->settings().server : "";
}
