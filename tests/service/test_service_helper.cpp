// The C++ handle on the loopback classification service: start-up, the
// certificate it presents, the control calls and the clean-up, which every
// network test relies on.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "../support/temp_dir.h"
#include "../support/test_service.h"

namespace {

// Only bad.example.com is listed, with category 11 and reputation 12. verify_peer looks for
// exactly that reputation in the answer, so the service must really have classified the URL.
constexpr const char* kData =
    R"({"urls": {"bad.example.com": {"cats": [[11, 95]], "reputation": 12}}, "default": {"reputation": 81}})";

// This is true for any existing path, whether file or folder.
bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// These deleters let unique_ptr free the TLS context and connection on every return path.
struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// Handshake with the service and check its certificate against ca_path and
// "localhost"; the text says what went wrong, "" when it verified.
std::string verify_peer(const TestService& svc) {
  // No SSL_CTX_set_verify call is made here, so the handshake completes even with a bad
  // certificate, and the verdict is read afterwards with SSL_get_verify_result. That is how
  // "untrusted" and "wrong name" are told apart from "handshake failed".
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || SSL_CTX_load_verify_locations(ctx.get(), svc.ca_path().c_str(), nullptr) != 1)
    return "cannot load the CA";
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The five-second send and receive timeouts keep a silent service from hanging the test.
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
    // The "localhost" server name is sent so the service can present the certificate meant for
    // that name.
    SSL_set_tlsext_host_name(ssl.get(), "localhost");
    if (SSL_connect(ssl.get()) != 1) {
      result = "handshake failed";
    } else if (SSL_get_verify_result(ssl.get()) != X509_V_OK) {
      result = "untrusted";
    } else {
      // SSL_get1_peer_certificate takes its own reference, which X509_free releases; X509_free
      // also accepts a null pointer.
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
    // The request is sent even after "untrusted" or "wrong name", so every case makes one whole
    // connection; only a failed handshake skips it.
    if (result != "handshake failed" &&
        SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) > 0) {
      char buf[4096];
      for (int n; (n = SSL_read(ssl.get(), buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
    }
    // "no answer" is reported only when everything else verified but the body lacks
    // "reputation":12, the value kData gives bad.example.com.
    if (result.empty() && answer.find("\"reputation\":12") == std::string::npos) result = "no answer";
  }
  // The socket is closed only after the SSL object has gone out of scope and been freed.
  close(fd);
  return result;
}

// One request over TLS with "Connection: close"; the whole response, or "".
std::string tls_exchange(const TestService& svc, const std::string& request) {
  // Unlike verify_peer, SSL_VERIFY_PEER here makes an unverifiable certificate fail the handshake,
  // and the result is then "".
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || SSL_CTX_load_verify_locations(ctx.get(), svc.ca_path().c_str(), nullptr) != 1) return {};
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct timeval tv {5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(svc.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
    SSL_set_fd(ssl.get(), fd);
    SSL_set_tlsext_host_name(ssl.get(), "localhost");
    if (SSL_connect(ssl.get()) == 1 &&
        SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) > 0) {
      char buf[16384];
      // Reading continues until the service closes the connection, which "Connection: close" in
      // the caller's request asks for.
      for (int n; (n = SSL_read(ssl.get(), buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return answer;
}

// The body is everything after the first blank line. A response without one, such as "", gives an
// empty body.
std::string body_of(const std::string& response) {
  const size_t split = response.find("\r\n\r\n");
  return split == std::string::npos ? std::string() : response.substr(split + 4);
}

// The digest is written as lowercase hex, two characters per byte: 32 characters for MD5 and 64
// for SHA-256.
std::string hex_digest(const EVP_MD* md, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(two, sizeof two, "%02x", out[i]);
    hex += two;
  }
  return hex;
}

// The "files" element of a version answer, as "name location checksum".
std::string announced_file(const TestService& svc, const char* path, const char* query,
                           const char* hash_member, const std::string& version_members) {
  // The body looks like {"queries":["geturlfile"],"oemid":"o",...,"localdbs":[...]}. The answer is
  // walked as results[0].queries.<query>.files[0]; the cJSON getters return null on a null parent,
  // so any missing step shows up as "?".
  const std::string body = std::string(R"({"queries":[")") + query +
                           R"("],"oemid":"o","deviceid":"d","uid":"u",)" + version_members + "}";
  const std::string answer = body_of(tls_exchange(svc, std::string("POST ") + path +
      " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body));
  test_service_detail::JsonPtr root(cJSON_Parse(answer.c_str()));
  const cJSON* results = cJSON_GetObjectItemCaseSensitive(root.get(), "results");
  const cJSON* q = cJSON_GetObjectItemCaseSensitive(
      cJSON_GetObjectItemCaseSensitive(cJSON_GetArrayItem(results, 0), "queries"), query);
  const cJSON* file = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(q, "files"), 0);
  std::string out;
  for (const char* m : {"name", "location", hash_member}) {
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(file, m);
    out += (out.empty() ? "" : " ") + std::string(cJSON_IsString(v) ? v->valuestring : "?");
  }
  return out;
}

std::string download(const TestService& svc, const std::string& link) {
  const std::string prefix = "https://localhost:" + std::to_string(svc.port());
  if (link.compare(0, prefix.size(), prefix) != 0) return "not on this service: " + link;
  return tls_exchange(svc, "GET " + link.substr(prefix.size()) +
                           " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
}

TEST(TestServiceHelper, PresentsTheChosenCertificate) {
  struct Case {
    const char* cert;
    const char* verdict;
  };
  // "server" verifies, "other" is trusted but not issued for localhost, and "rogue" does not chain
  // to the CA. Each case must still count exactly one handshake and one connection.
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
  // A fault with count 2 plus a list of two single faults makes 3 pending.
  EXPECT_EQ(svc.counter("faults_pending"), 3);
  EXPECT_FALSE(svc.fault("{not json"));
  EXPECT_FALSE(svc.fault(R"([{"json_status": 500}, {"count": "many"}])"));
  // A list with one bad entry is refused whole, so the pending count stays at 3.
  EXPECT_EQ(svc.counter("faults_pending"), 3) << "a rejected list adds nothing";
  EXPECT_TRUE(svc.clear_faults());
  EXPECT_EQ(svc.counter("faults_pending"), 0);

  EXPECT_EQ(verify_peer(svc), "");
  EXPECT_EQ(svc.connections(), 1);
  // reset sets the connection counter back to zero.
  EXPECT_TRUE(svc.reset());
  EXPECT_EQ(svc.connections(), 0);

  EXPECT_EQ(svc.requests("/1.0/url getinfo"), 0);
  // A counter name the service does not know reads as -1.
  EXPECT_EQ(svc.counter("no_such_counter"), -1);
  EXPECT_TRUE(svc.batch_sizes().empty());
  EXPECT_TRUE(svc.stats_posts().empty());
  EXPECT_EQ(svc.last(), "");
  EXPECT_TRUE(svc.set_data(R"({"urls": {}})"));
  // "urls" must be an object; an array is refused.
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
  // Leaving the scope must stop and reap the child, so kill(pid, 0) fails with ESRCH, and the
  // certificate folder must be gone.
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
  // The error text must name the cause. Control calls on a service that never started return
  // false, or an empty string for stats.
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

namespace {

TEST(TestServiceHelper, ServesFilesAndAnnouncesThem) {
  TestService::Options opts;
  opts.shared_certs = true;
  TestService svc("{}", opts);
  ASSERT_TRUE(svc.ok()) << svc.error();

  // Every length modulo 3 exercises another end of the base64 text.
  const std::string binary("\x00\xff\x01\x80\n\r\"\\", 8);
  // The lengths run from 0 to 8, so all three remainders modulo 3 occur, and the bytes include
  // NUL, 0xff, CR, LF, a quote and a backslash.
  for (size_t len = 0; len <= binary.size(); ++len) {
    SCOPED_TRACE(len);
    const std::string content = binary.substr(0, len);
    ASSERT_TRUE(svc.put_file("f.bin", content));
    const std::string got = download(svc, svc.file_link("f.bin"));
    EXPECT_EQ(body_of(got), content);
    EXPECT_NE(got.find("Content-Length: " + std::to_string(len) + "\r\n"), std::string::npos) << got;
  }

  // NUL bytes and a high byte in the database check that put_file_from copies the file exactly and
  // that both digests cover every byte.
  const std::string db = std::string("db header\n999\n") + std::string(100, '\0') + "\xfe";
  TempDir scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string on_disk = scratch.file("db-on-disk");
  ASSERT_TRUE(test_service_detail::write_file(on_disk, db));
  ASSERT_TRUE(svc.put_file_from("db_5.2.dat", on_disk));
  ASSERT_TRUE(svc.set_localdb(R"({"major": 5, "minor": 2, "file": "db_5.2.dat"})"));
  const std::string link = svc.file_link("db_5.2.dat");
  EXPECT_EQ(link, "https://localhost:" + std::to_string(svc.port()) + "/files/db_5.2.dat");
  // /1.0/localdb announces an MD5 under "md5", while /1.0/localdbex announces a SHA-256 under
  // "hash". In both, the name, link and digest must match the stored file.
  EXPECT_EQ(announced_file(svc, "/1.0/localdb", "geturlfile", "md5", R"("localdbs":["5|0|0|0|1"])"),
            "db_5.2.dat " + link + " " + hex_digest(EVP_md5(), db));
  EXPECT_EQ(announced_file(svc, "/1.0/localdbex", "get1mdssfile", "hash", R"("values":["5|1|3|1"])"),
            "db_5.2.dat " + link + " " + hex_digest(EVP_sha256(), db));
  EXPECT_EQ(body_of(download(svc, link)), db);
  EXPECT_EQ(svc.requests("GET /files/db_5.2.dat"), 1);
  EXPECT_EQ(svc.requests("/1.0/localdb geturlfile"), 1);
  EXPECT_NE(svc.last("last_localdb").find(R"("values":["5|1|3|1"])"), std::string::npos);
  // One report is recorded per version request, in the order the requests were made.
  const std::vector<std::array<long, 3>> reports = {{0, 0, 0}, {5, 1, 3}};
  EXPECT_EQ(svc.localdb_reports(), reports);

  EXPECT_TRUE(svc.remove_file("db_5.2.dat"));
  // Once the file is removed, its link answers 404.
  EXPECT_EQ(download(svc, link).compare(0, 13, "HTTP/1.1 404 "), 0);
  // Refused: a name that climbs out of the files folder, a source file that does not exist, a
  // non-numeric major version, and text that is not JSON.
  EXPECT_FALSE(svc.put_file("../escape", "x"));
  EXPECT_FALSE(svc.put_file_from("a.dat", on_disk + ".missing"));
  EXPECT_FALSE(svc.set_localdb(R"({"major": "5"})"));
  EXPECT_FALSE(svc.set_localdb("{not json"));
}

}  // namespace
