// The C++ handle on the loopback classification service: start-up, the
// certificate it presents, the control calls and the clean-up, which every
// network test relies on.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "../support/test_service.h"

namespace {

constexpr const char* kData =
    R"({"urls": {"bad.example.com": {"cats": [[11, 95]], "reputation": 12}}, "default": {"reputation": 81}})";

bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// Handshake with the service and check its certificate against ca_path and
// "localhost"; the text says what went wrong, "" when it verified.
std::string verify_peer(const TestService& svc) {
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || SSL_CTX_load_verify_locations(ctx.get(), svc.ca_path().c_str(), nullptr) != 1)
    return "cannot load the CA";
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct timeval tv {5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(svc.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string result;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    result = "cannot connect";
  } else {
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
    SSL_set_fd(ssl.get(), fd);
    SSL_set_tlsext_host_name(ssl.get(), "localhost");
    if (SSL_connect(ssl.get()) != 1) {
      result = "handshake failed";
    } else if (SSL_get_verify_result(ssl.get()) != X509_V_OK) {
      result = "untrusted";
    } else {
      X509* peer = SSL_get1_peer_certificate(ssl.get());
      if (peer == nullptr || X509_check_host(peer, "localhost", 0, 0, nullptr) != 1) result = "wrong name";
      X509_free(peer);
    }
    // One whole exchange, so the service has counted this connection by the
    // time the caller reads the counters.
    const std::string body = R"({"urls":["bad.example.com"],"queries":["getinfo"],)"
                             R"("oemid":"o","deviceid":"d","uid":"u","a1cat":1,"reputation":1})";
    const std::string request = "POST /1.0/url HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    std::string answer;
    if (result != "handshake failed" &&
        SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) > 0) {
      char buf[4096];
      for (int n; (n = SSL_read(ssl.get(), buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
    }
    if (result.empty() && answer.find("\"reputation\":12") == std::string::npos) result = "no answer";
  }
  close(fd);
  return result;
}

TEST(TestServiceHelper, PresentsTheChosenCertificate) {
  struct Case {
    const char* cert;
    const char* verdict;
  };
  constexpr Case kCases[] = {{"server", ""}, {"other", "wrong name"}, {"rogue", "untrusted"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.cert);
    TestService::Options opts;
    opts.cert = c.cert;
    opts.shared_certs = true;
    TestService svc(kData, opts);
    ASSERT_TRUE(svc.ok()) << svc.error();
    EXPECT_EQ(verify_peer(svc), c.verdict);
    EXPECT_EQ(svc.handshakes(), 1);
    EXPECT_EQ(svc.connections(), 1);
  }
}

TEST(TestServiceHelper, ControlCallsReachTheService) {
  TestService svc(kData);
  ASSERT_TRUE(svc.ok()) << svc.error();
  EXPECT_GT(svc.port(), 0);
  EXPECT_GT(svc.control_port(), 0);
  EXPECT_TRUE(exists(svc.ca_path()));
  EXPECT_TRUE(exists(svc.cert_dir() + "/server.pem"));

  EXPECT_TRUE(svc.fault(R"({"drop": true, "count": 2})"));
  EXPECT_TRUE(svc.fault(R"([{"delay_ms": 5}, {"json_status": 418}])"));
  EXPECT_EQ(svc.counter("faults_pending"), 3);
  EXPECT_FALSE(svc.fault("{not json"));
  EXPECT_FALSE(svc.fault(R"([{"json_status": 500}, {"count": "many"}])"));
  EXPECT_EQ(svc.counter("faults_pending"), 3) << "a rejected list adds nothing";
  EXPECT_TRUE(svc.clear_faults());
  EXPECT_EQ(svc.counter("faults_pending"), 0);

  EXPECT_EQ(verify_peer(svc), "");
  EXPECT_EQ(svc.connections(), 1);
  EXPECT_TRUE(svc.reset());
  EXPECT_EQ(svc.connections(), 0);

  EXPECT_EQ(svc.requests("/1.0/url getinfo"), 0);
  EXPECT_EQ(svc.counter("no_such_counter"), -1);
  EXPECT_TRUE(svc.batch_sizes().empty());
  EXPECT_TRUE(svc.stats_posts().empty());
  EXPECT_EQ(svc.last(), "");
  EXPECT_TRUE(svc.set_data(R"({"urls": {}})"));
  EXPECT_FALSE(svc.set_data(R"({"urls": []})"));
  EXPECT_TRUE(svc.config(R"({"expect_oem": "oem", "unknown": "omit"})"));
  EXPECT_FALSE(svc.config(R"({"unknown": "sometimes"})"));
  EXPECT_NE(svc.stats().find("\"identity_failures\":0"), std::string::npos);
}

TEST(TestServiceHelper, StopsTheServiceAndRemovesItsFiles) {
  pid_t pid = -1;
  std::string cert_dir;
  {
    TestService svc(kData);
    ASSERT_TRUE(svc.ok()) << svc.error();
    pid = svc.pid();
    cert_dir = svc.cert_dir();
    ASSERT_EQ(kill(pid, 0), 0);
  }
  EXPECT_EQ(kill(pid, 0), -1) << "the child is gone and reaped";
  EXPECT_EQ(errno, ESRCH);
  EXPECT_FALSE(exists(cert_dir));
}

TEST(TestServiceHelper, ReportsAServiceThatCannotStart) {
  struct Case {
    const char* what;
    const char* data;
    TestService::Options opts;
    const char* message;
  };
  TestService::Options no_cert;
  no_cert.cert = "missing";
  no_cert.shared_certs = true;
  TestService::Options shared;
  shared.shared_certs = true;
  const Case cases[] = {
      {"data not JSON", "{not json", shared, "data.json"},
      {"bad category", R"({"urls": {"a.com": {"cats": [7]}}})", shared, "a category is"},
      {"no such certificate", kData, no_cert, "cannot load certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestService svc(c.data, c.opts);
    EXPECT_FALSE(svc.ok());
    EXPECT_NE(svc.error().find(c.message), std::string::npos) << svc.error();
    EXPECT_FALSE(svc.fault(R"({"drop": true})"));
    EXPECT_EQ(svc.stats(), "");
  }
}

}  // namespace
