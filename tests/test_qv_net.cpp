/*
 * Tests the network layer. Net::start builds a shared network part from qv_init_params, holding
 * the TLS context, the proxy settings and the counters. A Connection record carries the socket,
 * the TLS session, the request buffer, the alternative host and the retry state through
 * qv_net_connect, qv_net_write and the read calls. Tests drive it against scripted TLS servers on
 * loopback, where each handler serves one accepted connection in turn. They check return codes,
 * what the record holds afterwards, the net_errors counter and the exact captured log lines.
 * NetTest releases the connection before the network part and restores the real clock.
 */
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/qv_clock.h"
#include "net/qv_net.h"
#include "net/qv_net_internal.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/net_client.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"
#include "support/tls_script_server.h"
#include "update/qv_stats.h"

namespace {

using namespace std::chrono_literals;
using Handler = TlsScriptServer::Handler;
using CertFile = std::string (TestCerts::*)() const;

// One shared test PKI; ok() reports whether its files were generated.
const TestCerts& certs() { return TestCerts::get(); }

// rfind from position 0 can only match at the very start, so this checks a prefix without scanning
// the whole string.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// ---- scripts ---------------------------------------------------------------

// Completes the handshake and waits for the client to close.
Handler handshake_only() {
  // s.tls() is false when the handshake fails, so the script does nothing in the cases where the
  // client rejects the peer.
  return [](ScriptSession& s) {
    if (s.tls()) s.drain();
  };
}

// Completes the handshake, sends bytes and ends the TLS stream.
Handler send_then_close(std::string bytes) {
  // Bytes are captured by value so the handler outlives the argument; with an empty string the
  // server sends nothing and just ends the TLS stream.
  return [bytes](ScriptSession& s) {
    if (s.tls()) s.send(bytes);
  };
}

// Reads one request ("HTTP-shaped") and answers "pong".
Handler pong() {
  // Needs a full request first, so the client's write must arrive before the answer is sent.
  return [](ScriptSession& s) {
    if (!s.tls()) return;
    s.read_request();
    s.send("pong");
    s.drain();
  };
}

// Member pointers pick which certificate and key of the PKI the server presents; the default is
// the good server pair.
TlsScriptServer::Options server_options(CertFile cert = &TestCerts::server, CertFile key = &TestCerts::server_key) {
  TlsScriptServer::Options o;
  o.cert = (certs().*cert)();
  o.key = (certs().*key)();
  return o;
}

// Sets an environment variable for the scope (tests only: no other thread
// reads the environment meanwhile).
class ScopedEnv {
 public:
  // A null value unsets the variable; the previous value, if any, is kept so the destructor can
  // restore it exactly.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Stored as a pointer, so the name must outlive the object; every caller here passes a string
  // literal.
  const char* name_;
  std::optional<std::string> old_;
};

class NetTest : public ::testing::Test {
 protected:
  // The connection holds a pointer into the network part, so it is destroyed first; resetting the
  // clock keeps a fake clock from leaking into the next test.
  void TearDown() override {
    conn.reset();
    net_.reset();
    qv_clock_set(nullptr);
  }

  // A new network part from p; conn goes through it.
  void init(const qv_init_params& p) {
    // Net::start returns null on failure, and the captured log is printed to show why. An existing
    // connection is repointed at the new part.
    net_ = Net::start(p);
    ASSERT_TRUE(net_) << testing::PrintToString(log.take());
    if (conn) conn->net = net_.get();
  }
  // Reading the stats also zeroes the counter (see StatsAreReadAndReset), so each call returns
  // only the errors since the last one; with no network part it returns 0.
  uint32_t take_net_errors() {
    qv_stats stats{};
    if (net_) net_->get_stats(&stats);
    return stats.net_errors;
  }

  // Puts an HTTP-shaped request of total length `size` into the buffer.
  void put_request(size_t size) {
    const std::string head = "POST / HTTP/1.1\r\nContent-Length: ";
    std::string body_len = std::to_string(size - head.size() - 4);
    // The header length depends on how many digits the length has, so it is computed twice. For
    // 64: the head is 33 bytes, the first guess 64-33-4 = 27 has two digits, and 64-33-2-4 = 25
    // bytes of 'x' follow, giving 64 in all.
    body_len = std::to_string(size - head.size() - body_len.size() - 4);
    std::string text = head + body_len + "\r\n\r\n";
    text.resize(size, 'x');
    // Callers pass at most QV_NET_BUFFER_SIZE - 1, so the text fits the record's buffer.
    std::memcpy(conn->buf, text.data(), text.size());
    conn->buf_len = text.size();
  }

  LogCapture log;
  std::shared_ptr<Net> net_;
  // Starts with no network part; init() attaches it to this connection.
  Connection conn = new_connection();
};

// Tests that talk TLS to a scripted server need the test PKI.
class NetTlsTest : public NetTest {
 protected:
  // Fails early with a pointer to the PKI script instead of letting every handshake fail.
  void SetUp() override {
    ASSERT_TRUE(certs().ok()) << "scripts/make-test-certs.sh failed";
    NetTest::SetUp();
  }
};

// ---- TLS and the peer check --------------------------------------------------

struct PeerCase {
  const char* what;
  const char* server;  // configured service name
  CertFile cert;
  CertFile key;
  long verify_error;  // X509_V_OK: the peer is accepted
};

// A name mismatch and an address mismatch give different verify codes, and an unknown issuer gives
// a third; the code is what reaches the log line.
const PeerCase kPeerCases[] = {
    {"good certificate, by address", "127.0.0.1", &TestCerts::server, &TestCerts::server_key, X509_V_OK},
    {"good certificate, by name", "localhost", &TestCerts::server, &TestCerts::server_key, X509_V_OK},
    {"certificate for another name, by address", "127.0.0.1", &TestCerts::other, &TestCerts::other_key,
     X509_V_ERR_IP_ADDRESS_MISMATCH},
    {"certificate for another name, by name", "localhost", &TestCerts::other, &TestCerts::other_key,
     X509_V_ERR_HOSTNAME_MISMATCH},
    {"certificate from an unknown CA", "127.0.0.1", &TestCerts::rogue, &TestCerts::rogue_key,
     X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
};

// Each case gets its own server and network part. On rejection the record must have no socket and
// no TLS session, one net error is counted and the verify code is logged.
TEST_F(NetTlsTest, PeerMustVerifyAgainstTheCaFileAndNameTheServer) {
  for (const auto& c : kPeerCases) {
    SCOPED_TRACE(c.what);
    TlsScriptServer server(server_options(c.cert, c.key), {handshake_only()});
    ASSERT_TRUE(server.ok());
    init(loopback_params(server.port(), certs().ca(), c.server));
    conn = new_connection(net_.get());

    const int rc = qv_net_connect(conn.get());
    if (c.verify_error == X509_V_OK) {
      EXPECT_EQ(rc, 0);
      EXPECT_NE(conn->fd.get(), -1);
      EXPECT_NE(conn->ssl.get(), nullptr);
      EXPECT_EQ(conn->addr, htonl(INADDR_LOOPBACK));
      EXPECT_EQ(take_net_errors(), 0u);
      EXPECT_EQ(log.take(), std::vector<std::string>{});
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(conn->fd.get(), -1);
      EXPECT_EQ(conn->ssl.get(), nullptr);
      EXPECT_EQ(take_net_errors(), 1u);
      EXPECT_EQ(log.take(),
                std::vector<std::string>{"SSL certificate verification failed: " + std::to_string(c.verify_error)});
    }
    // Released in this order before the next case builds a new server and network part.
    conn.reset();
    net_.reset();
  }
}

// Without a CA file the system trust store decides, with the same name
// check; SSL_CERT_FILE stands in for the system store here.
TEST_F(NetTlsTest, WithoutCaFileTheDefaultTrustStoreIsUsed) {
  struct Case {
    const char* what;
    bool test_ca_is_trusted;
  };
  // SSL_CERT_FILE redirects OpenSSL's default verify locations, so the empty CA file path below
  // falls back to whatever file the variable names.
  for (const Case c : {Case{"test CA unknown to the store", false}, Case{"test CA in the store", true}}) {
    SCOPED_TRACE(c.what);
    const std::string ca = certs().ca();
    ScopedEnv env("SSL_CERT_FILE", c.test_ca_is_trusted ? ca.c_str() : "/nonexistent/ca.pem");
    TlsScriptServer server(server_options(), {handshake_only()});
    ASSERT_TRUE(server.ok());
    init(loopback_params(server.port(), ""));
    conn = new_connection(net_.get());

    if (c.test_ca_is_trusted) {
      EXPECT_EQ(qv_net_connect(conn.get()), 0);
      EXPECT_EQ(log.take(), std::vector<std::string>{});
    } else {
      EXPECT_EQ(qv_net_connect(conn.get()), -1);
      EXPECT_EQ(log.take(), std::vector<std::string>{"SSL certificate verification failed: " +
                                                     std::to_string(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY)});
    }
    conn.reset();
    net_.reset();
  }
}

// A CA file that cannot be loaded makes Net::start fail with one log line naming the path. init()
// is never called, so the connection still has no network part.
TEST_F(NetTlsTest, InitFailsOnAMissingCaFile) {
  TlsScriptServer server(server_options(), {handshake_only()});
  qv_init_params p = loopback_params(server.port(), "/nonexistent/ca.pem");
  EXPECT_EQ(Net::start(p), nullptr);
  const auto lines = log.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(starts_with(lines[0], "Error loading cert file /nonexistent/ca.pem: ")) << lines[0];
  // Without a context no connection is made, not even an unchecked one.
  EXPECT_EQ(qv_net_connect(conn.get()), -1);
  EXPECT_EQ(conn->fd.get(), -1);
}

// Two scripts are offered, but a connect on an already open record must keep the same socket and
// session, so the server only ever handles one connection.
TEST_F(NetTlsTest, ConnectOnAnOpenRecordChangesNothing) {
  TlsScriptServer server(server_options(), {handshake_only(), handshake_only()});
  init(loopback_params(server.port(), certs().ca()));
  ASSERT_EQ(qv_net_connect(conn.get()), 0);
  const int fd = conn->fd.get();
  const SSL* ssl = conn->ssl.get();
  EXPECT_EQ(qv_net_connect(conn.get()), 0);
  EXPECT_EQ(conn->fd.get(), fd);
  EXPECT_EQ(conn->ssl.get(), ssl);
  conn.reset();
  EXPECT_TRUE(server.wait_handled(1));
  EXPECT_EQ(server.handled(), 1);
}

// ---- connect failures ----------------------------------------------------------

TEST_F(NetTest, ConnectFailuresAreLoggedCountedAndLeaveTheRecordClosed) {
  // A port taken from the free pool with nothing listening, so a connect to it is refused.
  const int refused_port = free_loopback_port();
  ASSERT_NE(refused_port, 0);
  struct Case {
    const char* what;
    const char* server;
    std::string line_prefix;
  };
  // The .invalid top-level domain never resolves, so the first case fails at name lookup rather
  // than at connect.
  const Case cases[] = {
      {"unresolvable name", "no-such-host.invalid", "Cannot resolve host no-such-host.invalid: "},
      {"nothing listening", "127.0.0.1", "Cannot connect to host 127.0.0.1: Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case counts exactly one net error; the network part is rebuilt per case so the counter
    // starts at zero.
    init(loopback_params(refused_port, "", c.server));
    conn = new_connection(net_.get());
    EXPECT_EQ(qv_net_connect(conn.get()), -1);
    EXPECT_EQ(conn->fd.get(), -1);
    EXPECT_EQ(take_net_errors(), 1u);
    const auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(starts_with(lines[0], c.line_prefix)) << lines[0];
    net_.reset();
  }
}

// A listener whose accept queue is full drops the SYN: the TCP connect is
// still pending when the 2-second wait ends. That is not a connect failure;
// the handshake then waits on the socket time-out (1 s here) and fails.
TEST_F(NetTlsTest, APendingConnectIsLeftToTheSocketTimeOut) {
  int port = 0;
  // A backlog of 0 means one queued connection fills it, and the client's SYN then goes
  // unanswered.
  const int listener = listen_loopback(&port, 0);
  ASSERT_GE(listener, 0);
  const int filler = connect_loopback(port);  // fills the queue of length 0
  ASSERT_GE(filler, 0);

  // The last argument is the socket time-out of 1 second from the comment above, so the handshake
  // gives up quickly.
  init(loopback_params(port, certs().ca(), "127.0.0.1", 1));
  EXPECT_EQ(qv_net_connect(conn.get()), -1);
  EXPECT_EQ(conn->fd.get(), -1);
  const auto lines = log.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(starts_with(lines[0], "SSL connect failed: ")) << lines[0];
  close(filler);
  close(listener);
}

// ---- proxy tunnel ------------------------------------------------------------

constexpr const char* kSecret = "s3cret";
constexpr const char* kSecretBase64 = "dXPvrjmhM5NsYBI=";  // user:s3cret

struct ProxyCase {
  const char* what;
  const char* user;
  const char* pass;
  bool use_host;      // connect to conn->host ("localhost") instead of the server
  const char* reply;  // the proxy's answer to CONNECT
  bool tunnel_opens;  // the TLS handshake follows
  const char* line;   // the one line logged, or nullptr
};

const ProxyCase kProxyCases[] = {
    {"HTTP/1.0 200 without a body opens the tunnel", "", "", false, "HTTP/1.0 200 Connection established\r\n\r\n", true,
     nullptr},
    {"the body of a 200 reply is skipped", "", "", false, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true,
     nullptr},
    {"user and password: basic authorization", "user", kSecret, false, "HTTP/1.1 200 OK\r\n\r\n", true, nullptr},
    {"user without password: no authorization", "user", "", false, "HTTP/1.1 200 OK\r\n\r\n", true, nullptr},
    {"password without user: no authorization", "", kSecret, false, "HTTP/1.1 200 OK\r\n\r\n", true, nullptr},
    {"alternative host is the tunnel target", "", "", true, "HTTP/1.1 200 OK\r\n\r\n", true, nullptr},
    {"407 is refused", "user", kSecret, false,
     "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 3\r\n\r\nabc", false,
     "Proxy returned HTTP 407 response to CONNECT"},
    {"no status line", "", "", false, "Hello\r\n\r\n", false, "Proxy returned HTTP 0 response to CONNECT"},
    {"reply cut inside a line", "", "", false, "HTTP/1.1 200 OK\r\nContent-Le", false,
     "Cannot read proxy response: end of stream"},
    {"reply body cut short", "", "", false, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false,
     "Unexpected EOF reading proxy content"},
};

// The proxy is itself a scripted TLS server. It reads the CONNECT head and sends the reply, and
// when the tunnel should open it plays the TLS server on the same socket, so the client's
// handshake after CONNECT succeeds.
TEST_F(NetTlsTest, ProxyTunnel) {
  // The CONNECT line names the service port, not the proxy's.
  constexpr int kServicePort = 8443;
  for (const auto& c : kProxyCases) {
    SCOPED_TRACE(c.what);
    const std::string reply = c.reply;
    const bool tunnel = c.tunnel_opens;
    TlsScriptServer proxy(server_options(), {[reply, tunnel](ScriptSession& s) {
                            s.read_head();
                            s.send(reply);
                            if (tunnel && s.tls()) s.drain();
                          }});
    ASSERT_TRUE(proxy.ok());
    // Nothing listens on the service port; it appears only in the CONNECT target.
    qv_init_params p = loopback_params(kServicePort, certs().ca());
    p.proxy = 1;
    std::strcpy(p.proxy_server, "127.0.0.1");
    p.proxy_port = static_cast<uint16_t>(proxy.port());
    std::strcpy(p.proxy_user, c.user);
    std::strcpy(p.proxy_pass, c.pass);
    init(p);
    conn = new_connection(net_.get());
    if (c.use_host) {
      conn->flags = QV_NET_USEHOST;
      std::strcpy(conn->host, "localhost");
    }

    EXPECT_EQ(qv_net_connect(conn.get()), c.tunnel_opens ? 0 : -1);
    EXPECT_EQ(conn->fd.get() != -1, c.tunnel_opens);
    const auto lines = log.take();
    EXPECT_EQ(lines, c.line != nullptr ? std::vector<std::string>{c.line} : std::vector<std::string>{});
    for (const auto& l : lines) {
      // The password must appear in no log line, neither as given nor in its encoded form.
      EXPECT_EQ(l.find(kSecret), std::string::npos) << l;
      EXPECT_EQ(l.find(kSecretBase64), std::string::npos) << l;
    }
    // A refused or broken CONNECT is logged but does not count as a net error.
    EXPECT_EQ(take_net_errors(), 0u);

    conn.reset();
    ASSERT_TRUE(proxy.wait_handled(1));
    const std::string target = std::string(c.use_host ? "localhost" : "127.0.0.1") + ":" + std::to_string(kServicePort);
    // Authorization is sent only when both user and password are non-empty, which is why two of
    // the cases above get none.
    const bool auth = *c.user != '\0' && *c.pass != '\0';
    // The proxy must receive exactly this head: CONNECT, Host and Proxy-Connection, then
    // Proxy-Authorization only with credentials, then the blank line.
    EXPECT_EQ(
        proxy.received(),
        std::vector<std::string>{
            "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\nProxy-Connection: keep-alive\r\n" +
            (auth ? std::string("Proxy-Authorization: basic ") + kSecretBase64 + "\r\n" : std::string()) + "\r\n"});
    net_.reset();
  }
}

// The reply alone, on a plain stream: what the tunnel carries after it (the
// TLS handshake) must still be there, whatever the reply looked like.
TEST_F(NetTest, ProxyReplyIsReadUpToItsEndAndNoFurther) {
  // Stands for the handshake bytes that follow the proxy's reply on the same stream.
  const std::string tunnel = "\x16\x03\x01 handshake";
  struct Case {
    const char* what;
    std::string reply;
    int rc;
    const char* line;  // the one line logged, or nullptr
  };
  // A missing or non-HTTP/1.x status line is reported as status 0, and a negative Content-Length
  // is treated as no body.
  const Case cases[] = {
      {"200 without a body", "HTTP/1.0 200 Connection established\r\n\r\n", 0, nullptr},
      {"bare LF line ends", "HTTP/1.1 200 OK\nVia: p\n\n", 0, nullptr},
      {"a body is skipped", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 0, nullptr},
      {"a negative length skips nothing", "HTTP/1.1 200 OK\r\nContent-Length: -3\r\n\r\n", 0, nullptr},
      {"407 with its body", "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 3\r\n\r\nabc", -1,
       "Proxy returned HTTP 407 response to CONNECT"},
      {"a status line of another protocol", "HTTP/2 200\r\n\r\n", -1, "Proxy returned HTTP 0 response to CONNECT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int sv[2];
    // A plain socket pair stands in for the proxy connection; it carries no TLS.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    Fd reader(sv[0]);
    Fd writer(sv[1]);
    const std::string sent = c.reply + tunnel;
    ASSERT_EQ(send(writer.get(), sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
    // Closing the writer means a reader that reads too far sees end of stream rather than
    // blocking.
    writer.reset();
    EXPECT_EQ(qv_net_proxy_reply(reader.get()), c.rc);
    EXPECT_EQ(log.take(), c.line != nullptr ? std::vector<std::string>{c.line} : std::vector<std::string>{});
    std::string rest(64, '\0');
    // If qv_net_proxy_reply read any tunnel bytes along with the reply, this recv returns fewer
    // bytes than were sent.
    const ssize_t n = recv(reader.get(), rest.data(), rest.size(), 0);
    ASSERT_GE(n, 0);
    rest.resize(static_cast<size_t>(n));
    EXPECT_EQ(rest, tunnel);
  }
}

// A real proxy program between the client and a TLS server.
class TinyproxyTest : public NetTlsTest {
 protected:
  static constexpr const char* kProgram = "/usr/bin/tinyproxy";

  // Starts the proxy on a free port, allowing CONNECT to connect_port only;
  // basic_auth is "user password" or empty. Sets proxy_port.
  void start_proxy(int connect_port, const std::string& basic_auth) {
    // Skips the test when the proxy program is missing; GTEST_SKIP here returns from this helper
    // only.
    if (access(kProgram, X_OK) != 0) GTEST_SKIP() << kProgram << " is not installed";
    proxy_port = free_loopback_port();
    ASSERT_NE(proxy_port, 0);
    {
      // The proxy listens on loopback only, accepts clients from loopback only and allows CONNECT
      // only to the given port.
      std::ofstream conf(dir.file("tinyproxy.conf"));
      conf << "Port " << proxy_port << "\nListen 127.0.0.1\nTimeout 10\nAllow 127.0.0.1\nConnectPort " << connect_port
           << "\n";
      if (!basic_auth.empty()) conf << "BasicAuth " << basic_auth << "\n";
    }
    proxy.emplace(std::vector<std::string>{kProgram, "-d", "-c", dir.file("tinyproxy.conf")},
                  dir.file("tinyproxy.log"));
    // Skips with the proxy's log if it did not start or was not listening within 5 seconds.
    if (!proxy->started() || !wait_for_listener(proxy_port, 5s)) {
      std::ifstream out(dir.file("tinyproxy.log"));
      const std::string text((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
      GTEST_SKIP() << "tinyproxy did not start listening on port " << proxy_port << ":\n" << text;
    }
  }

  // Stops the proxy before the base class releases the connection and network part.
  void TearDown() override {
    proxy.reset();
    NetTlsTest::TearDown();
  }

  TempDir dir;
  std::optional<ChildProcess> proxy;
  int proxy_port = 0;
};

TEST_F(TinyproxyTest, TunnelsWithAndWithoutBasicAuthentication) {
  struct Case {
    const char* what;
    const char* proxy_auth;  // BasicAuth of the proxy
    const char* user;
    const char* pass;
    const char* line;  // nullptr: the tunnel opens
  };
  // An authenticating proxy answers 407 when no credentials arrive and 401 when the password is
  // wrong; both statuses end up in the log line.
  const Case cases[] = {
      {"open proxy", "", "", "", nullptr},
      {"authenticating proxy, right password", "user s3cret", "user", kSecret, nullptr},
      {"authenticating proxy, no credentials", "user s3cret", "", "", "Proxy returned HTTP 407 response to CONNECT"},
      {"authenticating proxy, wrong password", "user s3cret", "user", "wrong-s3cret",
       "Proxy returned HTTP 401 response to CONNECT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TlsScriptServer server(server_options(), {pong()});
    ASSERT_TRUE(server.ok());
    start_proxy(server.port(), c.proxy_auth);
    // A skip or fatal failure inside start_proxy only returns from that helper, so the test checks
    // for it and stops here.
    if (IsSkipped() || HasFatalFailure()) return;
    qv_init_params p = loopback_params(server.port(), certs().ca());
    p.proxy = 1;
    std::strcpy(p.proxy_server, "127.0.0.1");
    p.proxy_port = static_cast<uint16_t>(proxy_port);
    std::strcpy(p.proxy_user, c.user);
    std::strcpy(p.proxy_pass, c.pass);
    init(p);
    conn = new_connection(net_.get());

    // No explicit connect: qv_net_write opens the tunnel and the TLS session itself, and the
    // scripted server answers pong through it.
    if (c.line == nullptr) {
      put_request(64);
      ASSERT_EQ(qv_net_write(conn.get()), 64);
      char answer[8] = {};
      EXPECT_EQ(qv_net_readn(conn.get(), answer, 4), 4);
      EXPECT_STREQ(answer, "pong");
      EXPECT_EQ(log.take(), std::vector<std::string>{});
    } else {
      EXPECT_EQ(qv_net_connect(conn.get()), -1);
      EXPECT_EQ(conn->fd.get(), -1);
      const auto lines = log.take();
      EXPECT_EQ(lines, std::vector<std::string>{c.line});
      for (const auto& l : lines) EXPECT_EQ(l.find(kSecret), std::string::npos) << l;
    }
    conn.reset();
    proxy.reset();
    net_.reset();
  }
}

// ---- writing -------------------------------------------------------------------

// Blocks SIGPIPE on this thread for the scope and reports whether one was
// raised for it meanwhile (a blocked SIGPIPE stays pending instead of ending
// the process).
class SigpipeWatch {
 public:
  // SIGPIPE is blocked on this thread only; one caused by a write from this thread then stays
  // pending instead of ending the process.
  SigpipeWatch() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  // Restores the previous mask, so call raised() first; otherwise a pending SIGPIPE would be
  // delivered here.
  ~SigpipeWatch() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

  // True if a SIGPIPE is pending; consumes it.
  bool raised() {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) != 1) return false;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    const timespec zero{0, 0};
    // The zero time-out removes the pending signal without waiting, so it cannot fire once the
    // mask is restored.
    sigtimedwait(&set, nullptr, &zero);
    return true;
  }

 private:
  sigset_t old_;
};

// The only moment inside a (re)connect where the test can reach the new
// socket: the connect reads the clock right after the TCP connect. A small
// send buffer there keeps a 32 KB request from fitting into the socket before
// the peer's reset arrives, so every write meets the broken pipe whatever
// the threads' timing.
qv_connection* SmallSendBufferTarget = nullptr;
// Also stands in for the clock: the fixed 1000 lets the test check the time the write stamps on
// the record.
time_t clock_shrinking_send_buffer() {
  if (SmallSendBufferTarget != nullptr && SmallSendBufferTarget->fd.get() != -1) {
    const int size = 4096;
    setsockopt(SmallSendBufferTarget->fd.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  return 1000;
}

// The server closes the TLS connection so that the client's next write fails with a broken pipe.
Handler break_pipe() {
  return [](ScriptSession& s) {
    if (s.tls()) s.break_pipe();
  };
}

// Reads the full request and then closes, so received() shows exactly what the client sent.
Handler read_request_and_close() {
  return [](ScriptSession& s) {
    if (s.tls()) s.read_request();
  };
}

TEST_F(NetTlsTest, BrokenPipeReconnectsAtMostThreeTimesAndNeverRaisesSigpipe) {
  struct Case {
    const char* what;
    std::vector<Handler> scripts;  // beyond these the server closes at once
    int rc;
    uint32_t net_errors;
    int connections;  // made by the client
    const char* last_line;
  };
  // An initial connection plus three reconnects gives four broken pipes, four net errors and four
  // connections. In the last case the single script is used up, so the server closes the reconnect
  // at once and its handshake fails.
  const Case cases[] = {
      {"one broken pipe: the request goes out on a new connection",
       {break_pipe(), read_request_and_close()},
       int(QV_NET_BUFFER_SIZE - 1),
       1,
       2,
       nullptr},
      {"every connection broken: give up after the third reconnect",
       {break_pipe(), break_pipe(), break_pipe(), break_pipe(), read_request_and_close()},
       -1,
       4,
       4,
       nullptr},
      {"the reconnect fails: the send on the closed record ends the call",
       {break_pipe()},
       -1,
       3,  // the broken pipe, the failed handshake, the send on the closed record
       2,
       "Error writing to socket: Bad file descriptor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TlsScriptServer::Options o = server_options();
    // A small receive buffer on the server side means the 32 KB request cannot be taken in before
    // the reset.
    o.receive_buffer = 4096;
    TlsScriptServer server(o, c.scripts);
    ASSERT_TRUE(server.ok());
    init(loopback_params(server.port(), certs().ca()));
    conn = new_connection(net_.get());
    // Set before the clock hook is installed, so the hook already has its target on the first
    // connect.
    SmallSendBufferTarget = conn.get();
    qv_clock_set(clock_shrinking_send_buffer);

    SigpipeWatch sigpipe;
    put_request(QV_NET_BUFFER_SIZE - 1);
    // Copied now because the record's buffer may be reset by the reconnects.
    const std::string sent(conn->buf, conn->buf_len);
    EXPECT_EQ(qv_net_write(conn.get()), c.rc);
    EXPECT_FALSE(sigpipe.raised());
    EXPECT_EQ(take_net_errors(), c.net_errors);
    const auto lines = log.take();
    // A broken pipe is not a write failure worth a line of its own.
    for (const auto& l : lines) EXPECT_FALSE(starts_with(l, "Error writing to socket: Broken pipe")) << l;
    if (c.last_line != nullptr) {
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), c.last_line);
    }
    // On success the retry count is back to 0 and the record carries the hooked clock's time.
    if (c.rc > 0) {
      EXPECT_EQ(conn->retry, 0);
      EXPECT_EQ(conn->time, 1000);
    }
    conn.reset();
    ASSERT_TRUE(server.wait_handled(c.connections));
    EXPECT_EQ(server.handled(), c.connections);
    // The server receives the request only when the write succeeded; a failed write delivers
    // nothing.
    EXPECT_EQ(server.received(), c.rc > 0 ? std::vector<std::string>{sent} : std::vector<std::string>{});
    // Cleared before the next case so the hook never touches a freed record.
    qv_clock_set(nullptr);
    SmallSendBufferTarget = nullptr;
    conn.reset();
    net_.reset();
  }
}

TEST_F(NetTlsTest, WriteConnectsAClosedRecordFirst) {
  TlsScriptServer server(server_options(), {read_request_and_close()});
  init(loopback_params(server.port(), certs().ca()));
  // A lambda without captures converts to the plain function pointer qv_clock_set takes.
  qv_clock_set([] { return time_t{4242}; });
  put_request(100);
  const std::string sent(conn->buf, conn->buf_len);
  ASSERT_EQ(conn->fd.get(), -1);
  EXPECT_EQ(qv_net_write(conn.get()), 100);
  EXPECT_NE(conn->fd.get(), -1);
  EXPECT_EQ(conn->time, 4242);
  conn.reset();
  ASSERT_TRUE(server.wait_handled(1));
  EXPECT_EQ(server.received(), std::vector<std::string>{sent});
}

// A null record or an empty buffer is refused before any connect, so the socket stays closed.
TEST_F(NetTest, WriteRefusesNothingToSend) {
  EXPECT_EQ(qv_net_write(nullptr), -1);
  conn->buf_len = 0;
  EXPECT_EQ(qv_net_write(conn.get()), -1);
  EXPECT_EQ(conn->fd.get(), -1);
}

// ---- reading -------------------------------------------------------------------

TEST_F(NetTlsTest, ReadReportsDataEndOfStreamAndErrors) {
  struct Case {
    const char* what;
    Handler script;
    int rc;
    bool open_after;
    uint32_t net_errors;
    std::vector<std::string> line_prefixes;
  };
  // Data keeps the record open. A close_notify is a clean end of stream, returning 0 without an
  // error. A reset returns -1, logs both the TLS and socket errors and closes the record.
  const Case cases[] = {
      {"data", send_then_close("hi"), 2, true, 0, {}},
      {"close_notify: end of stream", send_then_close(""), 0, false, 0, {}},
      {"reset: read error",
       [](ScriptSession& s) {
         if (s.tls()) s.reset();
       },
       -1,
       false,
       1,
       {"SSL Read error: ", "Error reading from socket: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TlsScriptServer server(server_options(), {c.script});
    init(loopback_params(server.port(), certs().ca()));
    conn = new_connection(net_.get());
    ASSERT_EQ(qv_net_connect(conn.get()), 0);
    char buf[16] = {};
    // One byte less than the buffer, so the buffer stays NUL-terminated for printing.
    EXPECT_EQ(qv_net_read(conn.get(), buf, sizeof buf - 1), c.rc);
    EXPECT_EQ(conn->fd.get() != -1, c.open_after);
    EXPECT_EQ(take_net_errors(), c.net_errors);
    const auto lines = log.take();
    ASSERT_EQ(lines.size(), c.line_prefixes.size()) << testing::PrintToString(lines);
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(starts_with(lines[i], c.line_prefixes[i])) << lines[i];
    conn.reset();
    net_.reset();
  }
}

TEST_F(NetTlsTest, ReadnReturnsTheShortCountWhenThePeerCloses) {
  TlsScriptServer server(server_options(), {send_then_close("0123456789")});
  init(loopback_params(server.port(), certs().ca()));
  ASSERT_EQ(qv_net_connect(conn.get()), 0);
  char buf[32] = {};
  // readn keeps reading until 20 bytes or end of stream; end of stream closes the record and is
  // not counted as an error.
  EXPECT_EQ(qv_net_readn(conn.get(), buf, 20), 10);
  EXPECT_EQ(std::string(buf, 10), "0123456789");
  EXPECT_EQ(conn->fd.get(), -1);
  EXPECT_EQ(take_net_errors(), 0u);
  // A zero-length readn returns 0 even though the record is closed by now.
  EXPECT_EQ(qv_net_readn(conn.get(), buf, 0), 0);
}

TEST_F(NetTlsTest, ReadlineStopsAtTheLineEndOrTheRoomGiven) {
  TlsScriptServer server(server_options(), {send_then_close("abcdefg\nxy")});
  init(loopback_params(server.port(), certs().ca()));
  ASSERT_EQ(qv_net_connect(conn.get()), 0);
  char line[16];
  char* const untouched = line + 15;
  char* last = untouched;

  std::memset(line, '#', sizeof line);
  // With room for 5 bytes and no newline among them, the call returns 5 and terminates the text.
  // `last` is set only when a line end is found.
  EXPECT_EQ(qv_net_readline(conn.get(), line, &last, 5), 5);
  EXPECT_STREQ(line, "abcde");
  EXPECT_EQ(last, untouched);

  // The line end is found: 3 bytes, and `last` points just past the newline.
  EXPECT_EQ(qv_net_readline(conn.get(), line, &last, 10), 3);
  EXPECT_STREQ(line, "fg\n");
  EXPECT_EQ(last, line + 3);

  // The stream ends inside the next line: the bytes stay, the result is 0.
  last = untouched;
  // The stream ends before a newline: the bytes read stay in the buffer, but the result is 0 and
  // the record closes.
  EXPECT_EQ(qv_net_readline(conn.get(), line, &last, 10), 0);
  EXPECT_STREQ(line, "xy");
  EXPECT_EQ(last, untouched);
  EXPECT_EQ(conn->fd.get(), -1);

  std::memset(line, '#', sizeof line);
  // A limit of 0 writes only the terminator.
  EXPECT_EQ(qv_net_readline(conn.get(), line, &last, 0), 0);
  EXPECT_EQ(line[0], '\0');
}

// On a closed record each read call logs one line and returns -1 without counting an error. Null
// record, null buffer or zero size returns -1 with no line at all.
TEST_F(NetTest, ReadsOnAClosedRecordFail) {
  char buf[8];
  char* last = nullptr;
  EXPECT_EQ(qv_net_read(conn.get(), buf, sizeof buf), -1);
  EXPECT_EQ(qv_net_readn(conn.get(), buf, sizeof buf), -1);
  EXPECT_EQ(qv_net_readline(conn.get(), buf, &last, sizeof buf - 1), -1);
  EXPECT_EQ(log.take(), std::vector<std::string>(3, "Cannot read from socket: Not connected."));
  EXPECT_EQ(take_net_errors(), 0u);
  EXPECT_EQ(qv_net_read(nullptr, buf, sizeof buf), -1);
  EXPECT_EQ(qv_net_read(conn.get(), nullptr, sizeof buf), -1);
  EXPECT_EQ(qv_net_read(conn.get(), buf, 0), -1);
  EXPECT_EQ(log.take(), std::vector<std::string>{});
}

// ---- the record ------------------------------------------------------------------

// Reset leaves untouched the stretches of the buffer that are already zero;
// whatever was written anywhere, page edges and the short last stretch
// included, must still end up zero.
TEST(NetRecord, ResetZeroFillsTheBufferWhereverItWasWritten) {
  // The writes hit the first byte, both sides of the 4096-byte edges and the last bytes, so a
  // reset that skips any stretch leaves a nonzero byte behind.
  constexpr size_t kLast = QV_NET_BUFFER_SIZE - 1;
  const std::vector<std::vector<size_t>> kWrites = {
      {0}, {4095}, {4096}, {kLast}, {1, 8191, 8192, 20000}, {4095, 4096, kLast - 1, kLast}};
  auto conn = std::make_unique<qv_connection>();
  // One record is reused for every case, so each case also starts from what the previous reset
  // left.
  for (const auto& at : kWrites) {
    SCOPED_TRACE(at.back());
    for (size_t i : at) conn->buf[i] = 'x';
    std::strcpy(conn->host, "alt.example");
    conn->buf_len = 9;
    conn->retry = 2;
    conn->flags = QV_NET_USEHOST;
    qv_net_reset(conn.get());
    size_t nonzero = 0;
    for (char c : conn->buf) nonzero += c != 0 ? 1 : 0;
    EXPECT_EQ(nonzero, 0u);
    EXPECT_EQ(conn->host[0], '\0');
    EXPECT_EQ(conn->buf_len, 0u);
    EXPECT_EQ(conn->retry, 0);
    EXPECT_EQ(conn->flags, 0u);
    EXPECT_FALSE(conn->fd.valid());
  }
}

// ---- counters, host, clock -------------------------------------------------------

TEST_F(NetTest, StatsAreReadAndReset) {
  // The unresolvable name makes both connects fail, one error each.
  init(loopback_params(443, "", "no-such-host.invalid"));
  EXPECT_EQ(qv_net_connect(conn.get()), -1);
  EXPECT_EQ(qv_net_connect(conn.get()), -1);
  qv_stats stats{};
  // Preset to 99 to show that get_stats overwrites the field instead of adding to it.
  stats.net_errors = 99;
  net_->get_stats(&stats);
  EXPECT_EQ(stats.net_errors, 2u);
  net_->get_stats(&stats);
  // The first read zeroed the counter; a null stats pointer is ignored.
  EXPECT_EQ(stats.net_errors, 0u);
  net_->get_stats(nullptr);
}

TEST_F(NetTest, HostAndUptime) {
  // Static so that the capture-less lambda can read it and still see later changes.
  static time_t now = 1000;
  qv_clock_set([] { return now; });
  init(loopback_params(443, "", "svc.example"));
  EXPECT_STREQ(qv_net_get_host(conn.get()), "svc.example");
  EXPECT_STREQ(qv_net_get_host(nullptr), "");
  now = 1042;
  // The network part recorded 1000 as its start time, so moving the clock to 1042 gives an uptime
  // of 42.
  EXPECT_EQ(net_->uptime(), 42);
  EXPECT_EQ(qv_clock_now(), 1042);
}

}  // namespace
