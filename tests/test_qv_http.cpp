/*
 * Tests the HTTP request and response code against a scripted TLS server on the loopback
 * interface. Each test builds a TlsScriptServer whose handlers serve successive connections,
 * points a Net at its port with init, opens a connection, and sends a POST with qv_http_post. It
 * then reads the reply with qv_http_read and checks the returned length, the parsed header record,
 * the buffer, whether the socket stayed open, the error counters and the captured log lines.
 * Header parsing is also checked on its own, without a network.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "net/qv_http.h"
#include "net/qv_net.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/net_client.h"
#include "support/test_certs.h"
#include "support/tls_script_server.h"
#include "update/qv_stats.h"

// Found by argument-dependent lookup, so beside the record's own namespace.
static bool operator==(const qv_http_header& a, const qv_http_header& b) {
  // Compares only the three parsed fields, so EXPECT_EQ on a whole record reports a mismatch in
  // any of them.
  return a.result_code == b.result_code && a.content_length == b.content_length && a.keep_alive == b.keep_alive;
}
// Lets gtest print a record as {code, length, keep_alive} when an expectation fails.
static std::ostream& operator<<(std::ostream& os, const qv_http_header& h) {
  return os << "{" << h.result_code << ", " << h.content_length << ", " << h.keep_alive << "}";
}

namespace {

using Handler = TlsScriptServer::Handler;
using Lines = std::vector<std::string>;

// One shared certificate set: the server's certificate and key, and the CA that the client side
// verifies against.
const TestCerts& certs() { return TestCerts::get(); }

// Error counts taken from the network part's statistics by take_counters.
struct Counters {
  uint32_t http;
  uint32_t net;
};

// rfind with start position 0 can only match at index 0, so this is a prefix test: "abc" with "ab"
// gives 0 and true.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Server options holding the test certificate and key, so a client that trusts certs().ca()
// completes the handshake.
TlsScriptServer::Options server_options() {
  TlsScriptServer::Options o;
  o.cert = certs().server();
  o.key = certs().server_key();
  return o;
}

// Reads one request and answers with the given bytes; then either waits for
// the client to close, or ends the TLS stream itself.
// How a handler ends its connection after answering.
enum class End { Drain, CloseNotify, NoCloseNotify };

// If the TLS handshake failed, the handler returns without reading. Otherwise it reads one
// request, sends the canned bytes unchanged, and ends the session as end says.
Handler answer(std::string response, End end) {
  return [response, end](ScriptSession& s) {
    if (!s.tls()) return;
    s.read_request();
    s.send(response);
    if (end == End::CloseNotify) {
      s.close_notify();
    } else if (end == End::NoCloseNotify) {
      s.close_without_notify();
    } else {
      s.drain();
    }
  };
}

// true maps to CloseNotify and false to Drain; NoCloseNotify is reachable only through the End
// overload.
Handler answer(std::string response, bool close_after = false) {
  return answer(std::move(response), close_after ? End::CloseNotify : End::Drain);
}

// Seven bytes, so every expected POST announces Content-Length: 7.
constexpr std::string_view kBody = R"({"q":1})";

std::string expected_post(const char* service, bool keep_alive) {
  return std::string("POST /") + service +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(kBody.size()) +
         "\r\nConnection: " + (keep_alive ? "keep-alive" : "close") + "\r\n\r\n" + std::string(kBody);
}

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(certs().ok()) << "scripts/make-test-certs.sh failed"; }
  // conn is dropped before net_ because init stores the raw pointer net_.get() in conn->net.
  void TearDown() override {
    conn.reset();
    net_.reset();
  }

  // A new network part for the server at port; conn goes through it.
  void init(int port) {
    // Builds loopback parameters that trust the test CA, so each call replaces the network part
    // and targets a new port.
    const qv_init_params p = loopback_params(port, certs().ca());
    net_ = Net::start(p);
    ASSERT_TRUE(net_);
    // Only an existing connection is repointed; tests that call new_connection after init pass the
    // net themselves.
    if (conn) conn->net = net_.get();
  }
  // get_stats also clears the counters (see the last test), so each call returns the errors
  // counted since the previous one. Without a net it returns zeros.
  Counters take_counters() {
    qv_stats stats{};
    if (net_) net_->get_stats(&stats);
    return {stats.http_errors, stats.net_errors};
  }
  // Returns what qv_http_post returns; tests compare it with the length of expected_post.
  int post(bool keep_alive = true) {
    return qv_http_post(conn.get(), "1.0/url", kBody.data(), kBody.size(), keep_alive ? 1 : 0);
  }

  LogCapture log;
  std::shared_ptr<Net> net_;
  // Created with no net; init later attaches one.
  Connection conn = new_connection();
};

// ---- header parsing ------------------------------------------------------------

constexpr int U = -7;  // a field the parse left untouched

TEST(HttpParseHeader, TakesStatusLengthAndConnectionOnly) {
  struct Case {
    std::string_view block;
    qv_http_header expect;
  };
  using namespace std::string_view_literals;
  // The last matching Connection-style line decides keep_alive: 0 when its value contains close in
  // any case, and 1 otherwise. That is why the cut-off "clos" yields 1.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", {200, U, U}},
      {"HTTP/1.0 \t 301 Moved\r\n", {301, U, U}},
      {"http/1.1 200 OK\r\n", {U, U, U}},                 // the protocol token is case-sensitive
      {"HTTP/1.1\r\n", {U, U, U}},                        // no code
      {"HTTP/1.1 OK 200\r\n", {U, U, U}},                 // no digit after the token
      {"HTTP/1.1 99999999999 Big\r\n", {INT_MAX, U, U}},  // saturated
      {"Content-Length: 12\r\n", {U, 12, U}},
      {"content-length: 12\r\n", {U, U, U}},  // exact case only
      {"Content-Length:12\r\n", {U, U, U}},   // one space required
      {"Content-Length: -3\r\n", {U, -3, U}},
      {"Content-Length: 99999999999\r\n", {U, INT_MAX, U}},
      {"Content-Length: 1\r\nContent-Length: 2\r\n", {U, 1, U}},  // the first one counts
      {"Connection: close\r\n", {U, U, 0}},
      {"Connection: CLOSE, TE\r\n", {U, U, 0}},
      {"Connection: clos", {U, U, 1}},
      {"Connection: keep-alive\r\n", {U, U, 1}},
      {"Proxy-Connection: close\r\n", {U, U, 0}},                                          // the name may be longer
      {"HTTP/1.1 200 OK\r\n\r\nContent-Length: 5\r\nConnection: close\r\n", {200, U, U}},  // after the header
      {"HTTP/1.1 200 OK\r\n\0Content-Length: 5\r\n"sv, {200, U, U}},                       // a NUL ends the text
      {"", {U, U, U}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.block)));
    // Every field starts at U, so the expected records show exactly which fields the parse wrote.
    qv_http_header hdr{U, U, U};
    qv_http_parse_header(c.block, &hdr);
    EXPECT_EQ(hdr, c.expect);
  }
  // A null record must be accepted without writing anything.
  qv_http_parse_header("HTTP/1.1 200 OK", nullptr);
}

// ---- responses -----------------------------------------------------------------

struct ResponseCase {
  const char* what;
  std::string response;
  bool server_closes;  // ends the TLS stream after the response
  // Return value of qv_http_read: the body length on success, otherwise -1.
  int rc;
  qv_http_header hdr;
  std::string body;  // what buf holds afterwards, when the body was read
  // Whether the socket fd is still open after the read, following the response's keep-alive.
  bool open_after;
  // Expected http_errors count after this one case, since take_counters clears it.
  uint32_t http_errors;
  // Exact log lines, in order; empty means nothing may be logged.
  Lines lines;
};

std::vector<ResponseCase> response_cases() {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  // With the "X-Pad: " prefix, these 8200 bytes push the header past the 8191 bytes that are kept.
  const std::string pad(8200, 'a');
  // 32767 is the largest body accepted; the next case shows that 32768 is rejected.
  const std::string big(32767, 'b');
  // clang-format off
  return {
      {"200 with keep-alive: body returned, connection kept",
       ok + "Content-Length: 2\r\nConnection: keep-alive\r\n\r\nok",
       false, 2, {200, 2, 1}, "ok", true, 0, {}},
      {"no Connection header: closed",
       ok + "Content-Length: 2\r\n\r\nok",
       false, 2, {200, 2, 0}, "ok", false, 0, {}},
      {"Connection: Close: closed",
       ok + "Content-Length: 2\r\nConnection: Close\r\n\r\nok",
       false, 2, {200, 2, 0}, "ok", false, 0, {}},
      {"only Proxy-Connection: keep-alive: kept",
       ok + "Content-Length: 2\r\nProxy-Connection: keep-alive\r\n\r\nok",
       false, 2, {200, 2, 1}, "ok", true, 0, {}},
      {"bare LF line ends",
       "HTTP/1.1 200 OK\nContent-Length: 2\n\nok",
       false, 2, {200, 2, 0}, "ok", false, 0, {}},
      {"largest body",
       ok + "Content-Length: 32767\r\nConnection: keep-alive\r\n\r\n" + big,
       false, 32767, {200, 32767, 1}, big, true, 0, {}},
      {"body one byte too long",
       ok + "Content-Length: 32768\r\n\r\n",
       false, -1, {200, 32768, 0}, "", false, 1, {"Invalid HTTP content length: 32768"}},
      {"lower-case content-length is not seen",
       ok + "content-length: 2\r\nConnection: keep-alive\r\n\r\nok",
       false, -1, {200, 0, 1}, "", false, 1, {"Invalid HTTP content length: 0"}},
      {"negative length",
       ok + "Content-Length: -5\r\n\r\n",
       false, -1, {200, -5, 0}, "", false, 1, {"Invalid HTTP content length: -5"}},
      {"chunked body: no length",
       ok + "Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
       false, -1, {200, 0, 0}, "", false, 1, {"Invalid HTTP content length: 0"}},
      {"404: body kept in buf, keep-alive honoured",
       "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\nConnection: keep-alive\r\n\r\nnope",
       false, -1, {404, 4, 1}, "nope", true, 1, {"Received HTTP 404 response from server."}},
      {"no status line",
       "Content-Length: 2\r\n\r\nok",
       false, -1, {0, 2, 0}, "ok", false, 1, {"Received HTTP 0 response from server."}},
      {"empty first line ends the header",
       "\r\n" + ok + "Content-Length: 2\r\n\r\nok",
       false, -1, {0, 0, 0}, "", false, 1, {"Invalid HTTP content length: 0"}},
      {"body cut short",
       ok + "Content-Length: 10\r\n\r\n12345",
       true, -1, {200, 10, 0}, "", false, 1, {"Truncated HTTP response from server: expected 10, received 5"}},
      {"stream ends inside the header",
       ok + "Content-Length: 2\r\n",
       true, -1, {200, 2, 0}, "", false, 1,
       {"Cannot read from socket: Not connected.", "Truncated HTTP response from server: expected 2, received -1"}},
      // 8191 header bytes are kept; what follows is taken for the body.
      {"header cut at 8191 bytes",
       ok + "Content-Length: 2\r\nX-Pad: " + pad + "\r\n\r\nok",
       false, 2, {200, 2, 0}, "aa", false, 0, {}},
      {"Content-Length beyond the 8191 bytes",
       ok + "X-Pad: " + pad + "\r\nContent-Length: 2\r\n\r\nok",
       false, -1, {200, 0, 0}, "", false, 1, {"Invalid HTTP content length: 0"}},
  };
  // clang-format on
}

// Each case gets its own server, net and connection, so counters and logs never carry over between
// cases.
TEST_F(HttpTest, ResponsesAreReadChecked) {
  for (const auto& c : response_cases()) {
    SCOPED_TRACE(c.what);
    TlsScriptServer server(server_options(), {answer(c.response, c.server_closes)});
    ASSERT_TRUE(server.ok());
    init(server.port());
    conn = new_connection(net_.get());
    // The POST must go out whole: its return equals the length of the bytes the server should see.
    ASSERT_EQ(post(), static_cast<int>(expected_post("1.0/url", true).size()));

    qv_http_header hdr{U, U, U};
    EXPECT_EQ(qv_http_read(conn.get(), &hdr), c.rc);
    EXPECT_EQ(hdr, c.hdr);
    // An empty expected body means the buffer is not checked, for example after a rejected length.
    if (!c.body.empty()) {
      EXPECT_EQ(conn->buf_len, c.body.size());
      // Building a std::string from the raw buffer only matches if the body is followed by a NUL.
      EXPECT_EQ(std::string(conn->buf), c.body);  // NUL-terminated
    }
    // fd -1 means the connection was closed after the reply.
    EXPECT_EQ(conn->fd.get() != -1, c.open_after);
    EXPECT_EQ(take_counters().http, c.http_errors);
    EXPECT_EQ(log.take(), c.lines);
    // Reset in the same order as TearDown: connection first, then the net it points to.
    conn.reset();
    net_.reset();
  }
}

TEST_F(HttpTest, ReadHeaderCountsLinesAndLeavesTheRecordAloneOnAnEmptyStream) {
  // The first connection returns a header of three lines (status, "A: b", the blank line). The
  // second ends at once, so reading its header returns 0.
  TlsScriptServer server(server_options(), {answer("HTTP/1.1 204 No Content\r\nA: b\r\n\r\n"), answer("", true)});
  init(server.port());
  // A new connection each time, so the server takes the next handler.
  for (const int expect : {3, 0}) {
    SCOPED_TRACE(expect);
    conn = new_connection(net_.get());
    ASSERT_GT(post(), 0);
    qv_http_header hdr{U, U, U};
    EXPECT_EQ(qv_http_read_header(conn.get(), &hdr), expect);
    // On an empty stream the record keeps all U; only the status code is set from the 204 line.
    EXPECT_EQ(hdr, (expect == 0 ? qv_http_header{U, U, U} : qv_http_header{204, U, U}));
  }
  // A null record makes qv_http_read_header return -1.
  EXPECT_EQ(qv_http_read_header(conn.get(), nullptr), -1);
}

// ---- requests ------------------------------------------------------------------

TEST_F(HttpTest, RequestsAreSentVerbatim) {
  // The third handler reads only the request head, since the GET carries no body and is never
  // answered.
  TlsScriptServer server(server_options(),
                         {answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"),
                          answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"), [](ScriptSession& s) {
                            if (s.tls()) s.read_head();
                          }});
  init(server.port());
  qv_http_header hdr{};

  // Sent with keep-alive off, so the first request says Connection: close.
  ASSERT_GT(post(false), 0);
  EXPECT_EQ(qv_http_read(conn.get(), &hdr), 2);
  // The Host line names the configured server even on the alternative host.
  conn->flags = QV_NET_USEHOST;
  std::strcpy(conn->host, "localhost");
  ASSERT_GT(post(true), 0);
  EXPECT_EQ(qv_http_read(conn.get(), &hdr), 2);
  const std::string get = "GET /db/v1.bin HTTP/1.1\r\nHost: dl.example\r\nConnection: close\r\n\r\n";
  // With the last argument 0 the GET says Connection: close. Its return is the length of the exact
  // request text.
  EXPECT_EQ(qv_http_get(conn.get(), "dl.example", "db/v1.bin", 0), static_cast<int>(get.size()));
  conn.reset();

  // Waiting for all three sessions makes sure received() holds every request before it is
  // compared.
  ASSERT_TRUE(server.wait_handled(3));
  EXPECT_EQ(server.received(), (Lines{expected_post("1.0/url", false), expected_post("1.0/url", true), get}));
  EXPECT_EQ(log.take(), Lines{});
}

TEST_F(HttpTest, InvalidOrOversizedRequestsAreNotSent) {
  // No server listens, so any attempt to connect would log a line. An empty log proves that the
  // arguments are checked before connecting.
  init(free_loopback_port());  // nothing listens: a connect attempt would be logged
  // A payload as large as the whole network buffer cannot fit alongside the request line and
  // headers.
  const std::string huge(QV_NET_BUFFER_SIZE, 'j');
  EXPECT_EQ(qv_http_post(nullptr, "s", "x", 1, 1), -1);
  EXPECT_EQ(qv_http_post(conn.get(), nullptr, "x", 1, 1), -1);
  EXPECT_EQ(qv_http_post(conn.get(), "s", nullptr, 1, 1), -1);
  // A zero-length body is rejected just like a null one.
  EXPECT_EQ(qv_http_post(conn.get(), "s", "x", 0, 1), -1);
  EXPECT_EQ(qv_http_get(nullptr, "h", "p", 1), -1);
  EXPECT_EQ(qv_http_get(conn.get(), nullptr, "p", 1), -1);
  EXPECT_EQ(qv_http_get(conn.get(), "h", nullptr, 1), -1);
  EXPECT_EQ(log.take(), Lines{});

  // Cut to the buffer, the request would announce a body it does not carry.
  EXPECT_EQ(qv_http_post(conn.get(), "s", huge.c_str(), huge.size(), 1), -1);
  // An oversized GET path is refused the same way, with its own log line.
  EXPECT_EQ(qv_http_get(conn.get(), "h", huge.c_str(), 1), -1);
  const Lines lines = log.take();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) EXPECT_TRUE(starts_with(l, "HTTP request too long: ")) << l;
  // Nothing is left staged in the buffer after a refused request.
  EXPECT_EQ(conn->buf_len, 0u);
  // A refused request is not counted as a network error.
  EXPECT_EQ(take_counters().net, 0u);
}

// ---- a kept-alive connection closed by the server ------------------------------

TEST_F(HttpTest, AClosedKeptAliveConnectionIsRetriedOnce) {
  // Every first answer asks for keep-alive, so the connection stays open for the second POST.
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok";
  struct Case {
    const char* what;
    End first_end;              // how the server ended the kept-alive connection
    Handler second_connection;  // serves the re-sent request
    int rc;
    uint32_t http_errors;
    Lines lines;
  };
  const Case cases[] = {
      {"the new connection answers", End::CloseNotify, answer(ok), 2, 0, {}},
      {"the new connection ends at once too", End::CloseNotify, answer("", true), -1, 1, {"Cannot read HTTP header"}},
      // A service that stopped or restarted never said close_notify: its end
      // of stream still means "ask again on a new connection".
      {"the server ended without close_notify", End::NoCloseNotify, answer(ok), 2, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The first handler answers and then ends its connection as first_end says. The second serves
    // whatever the client re-sends on a new connection.
    TlsScriptServer server(server_options(), {answer(ok, c.first_end), c.second_connection});
    init(server.port());
    conn = new_connection(net_.get());
    qv_http_header hdr{};
    ASSERT_GT(post(), 0);
    ASSERT_EQ(qv_http_read(conn.get(), &hdr), 2);
    ASSERT_NE(conn->fd.get(), -1);
    // Once the first session is handled, the server side of the kept-alive connection is gone.
    ASSERT_TRUE(server.wait_handled(1));  // the server has closed it

    // Sending still succeeds: the failure only shows when the reply is read.
    ASSERT_GT(post(), 0);  // goes out on the dead connection
    EXPECT_EQ(qv_http_read(conn.get(), &hdr), c.rc);
    if (c.rc > 0) {
      // The connection records exactly one retry before the successful read.
      EXPECT_EQ(conn->loop, 1);
      EXPECT_STREQ(conn->buf, "ok");
    }
    EXPECT_EQ(log.take(), c.lines);
    const Counters counters = take_counters();
    EXPECT_EQ(counters.http, c.http_errors);
    EXPECT_EQ(counters.net, 0u);
    conn.reset();
    ASSERT_TRUE(server.wait_handled(2));
    // The server saw the same keep-alive POST twice: once on the dead connection and once re-sent.
    EXPECT_EQ(server.received(), (Lines(2, expected_post("1.0/url", true))));
    net_.reset();
  }
}

// An abrupt reset after the request is a read error, not an end of stream, so the request is not
// sent again.
TEST_F(HttpTest, AReadErrorIsNotRetried) {
  TlsScriptServer server(server_options(), {[](ScriptSession& s) {
                                              if (!s.tls()) return;
                                              s.read_request();
                                              s.reset();
                                            },
                                            answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")});
  init(server.port());
  qv_http_header hdr{};
  ASSERT_GT(post(), 0);
  EXPECT_EQ(qv_http_read(conn.get(), &hdr), -1);
  EXPECT_EQ(conn->fd.get(), -1);
  const Lines lines = log.take();
  // The TLS error, the socket error and the header failure are logged in that order.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(starts_with(lines[0], "SSL Read error: ")) << lines[0];
  EXPECT_TRUE(starts_with(lines[1], "Error reading from socket: ")) << lines[1];
  EXPECT_EQ(lines[2], "Cannot read HTTP header");
  const Counters counters = take_counters();
  EXPECT_EQ(counters.http, 1u);
  // A read error counts in both counters, unlike the end-of-stream cases above.
  EXPECT_EQ(counters.net, 1u);
  conn.reset();
  ASSERT_TRUE(server.wait_handled(1));
  // Only one request reached the server, which confirms there was no retry.
  EXPECT_EQ(server.received().size(), 1u);
}

// ---- counters ------------------------------------------------------------------

TEST_F(HttpTest, StatsReadAndResetBothCounters) {
  {
    // A 500 reply makes the read fail and counts one HTTP error. The server is destroyed at the
    // end of this block.
    TlsScriptServer server(server_options(), {answer("HTTP/1.1 500 Oops\r\nContent-Length: 1\r\n\r\nx")});
    init(server.port());
    qv_http_header hdr{};
    ASSERT_GT(post(), 0);
    EXPECT_EQ(qv_http_read(conn.get(), &hdr), -1);
  }
  // The server is gone: the next request cannot connect.
  EXPECT_EQ(post(), -1);

  qv_stats stats{};
  // The first read returns the accumulated counts: one HTTP error from the 500 and one network
  // error from the failed connect.
  net_->get_stats(&stats);
  EXPECT_EQ(stats.http_errors, 1u);
  EXPECT_EQ(stats.net_errors, 1u);
  // A second read right away returns zeros, because reading clears the counters.
  net_->get_stats(&stats);
  EXPECT_EQ(stats.http_errors, 0u);
  EXPECT_EQ(stats.net_errors, 0u);
  // A null output pointer must be accepted without crashing.
  net_->get_stats(nullptr);
}

}  // namespace
