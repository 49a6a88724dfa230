/*
 * Exercises the SDK's public entry points: building a request from a URL, refusing lookups with
 * missing arguments or before startup, starting and stopping under several parameter sets, and the
 * direct lookups against a running cache. Tests that need a running SDK call qv_initialize with
 * default_params and end with qv_shutdown, so every test leaves the SDK stopped for the next one.
 * qv_running_cache is only used between those two calls. LogCapture collects log lines so each
 * refusal can be counted.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/qv_client.h"
#include "qvcsdk.h"
#include "store/qv_cache.h"
#include "support/log_capture.h"

namespace {

// Reputation mode, a loop limit of 6 and a 1 MB cache; every other field stays zero from the
// value-initialization, and tests change copies of it.
qv_init_params default_params() {
  qv_init_params p{};
  p.lookup_mode = QV_MODE_REP;
  p.lcp_loop_limit = 6;
  p.max_cache_mb = 1;
  return p;
}

// Byte-wise check used to prove that fields are zero-filled even though the request was first
// filled with 0x5a.
bool all_zero(const void* p, size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

TEST(InitRequest, HostCheckAndNormalization) {
  struct Case {
    std::string url;
    bool ok;
    const char* lcp;  // expected when ok
  };
  // 251 letters plus ".com" make 255 characters, which is accepted; host256 has 256 and is
  // refused, so the limit sits exactly at 255.
  const std::string host255 = std::string(251, 'a') + ".com";
  const std::string host256 = std::string(252, 'a') + ".com";
  const Case cases[] = {
      {"http://www.example.com/a?b=1", true, "example.com/a"},
      {"example.com:8080", false, nullptr},
      {"example.com:8080/", true, "example.com"},
      {"a.b", false, nullptr},
      {"a.bc", true, "a.bc"},
      {host255, true, nullptr},
      {host256, false, nullptr},
      {"user@example.com", false, nullptr},
      {"exa[mple.com", false, nullptr},
      {"exam ple.com", false, nullptr},
      {"", false, nullptr},
      {"abcdefg://host.example/", true, "host.example"},
      {"host_name.example?q", true, "host_name.example"},
  };
  LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.substr(0, 40));
    qv_url_request req;
    // The 0x5a fill makes any field left unwritten visible, both in a refused request, which must
    // come back all zero, and in the data block of an accepted one.
    std::memset(&req, 0x5a, sizeof req);
    const int rc = qv_init_request(&req, c.url.c_str(), 77);
    if (!c.ok) {
      EXPECT_EQ(rc, -1);
      EXPECT_TRUE(all_zero(&req, sizeof req)) << "a refused request stays zero-filled";
      // Each refusal logs exactly one line carrying the URL as given.
      EXPECT_EQ(log.count("Invalid URL: " + c.url), 1u);
      continue;
    }
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(req.serial, 77u);
    // url keeps the caller's text unchanged, while lcp holds the normalized form.
    EXPECT_EQ(std::string(req.url), c.url);
    if (c.lcp != nullptr) {
      EXPECT_STREQ(req.lcp, c.lcp);
    }
    EXPECT_EQ(req.status, 0);
    EXPECT_EQ(req.next, nullptr);
    EXPECT_TRUE(all_zero(&req.data, sizeof req.data));
  }
}

TEST(InitRequest, LongUrlIsCutAndMissingArgumentsRefused) {
  const std::string url = "example.com/" + std::string(3000, 'p');
  qv_url_request req;
  // The URL is 12 + 3000 = 3012 characters, and url keeps only 1023 of them, so the result still
  // fits with its terminator.
  ASSERT_EQ(qv_init_request(&req, url.c_str(), 0), 0);
  EXPECT_EQ(std::strlen(req.url), 1023u);
  EXPECT_LT(std::strlen(req.lcp), 1024u);
  EXPECT_EQ(qv_init_request(nullptr, "example.com", 0), -1);
  EXPECT_EQ(qv_init_request(&req, nullptr, 0), -1);
}

// Passed wherever a lookup must be refused at once; any call to it fails the test.
void never(qv_url_request*, int) { ADD_FAILURE() << "no callback expected"; }

TEST(Lookup, RefusedWithoutClientOrArguments) {
  qv_url_request req;
  std::memset(&req, 0x5a, sizeof req);
  EXPECT_EQ(qv_lookup(&req, "example.com", 1, nullptr), -1);
  // With a null callback the request is refused before anything is written, so the first byte
  // keeps its 0x5a fill.
  EXPECT_EQ(static_cast<unsigned char>(req.url[0]), 0x5a) << "nothing written without a callback";
  EXPECT_EQ(qv_lookup(nullptr, "example.com", 1, never), -1);
  EXPECT_EQ(qv_lookup(&req, nullptr, 1, never), -1);
  // Not initialized: the queue is closed, the request is refused cleanly.
  EXPECT_EQ(qv_lookup(&req, "example.com", 1, never), -1);
  // Refused requests must not leave anything behind in the queue.
  EXPECT_TRUE(qv_queue_empty());
}

TEST(Lifecycle, InitializeShutdownRepeatable) {
  const qv_init_params params = default_params();
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(qv_initialize(&params), 0);
    // A second start while running fails, and three rounds show that qv_shutdown returns the SDK
    // to a state from which it can start again.
    EXPECT_EQ(qv_initialize(&params), -1) << "already running";
    qv_shutdown();
  }
  qv_shutdown();  // harmless when not running
}

TEST(Lifecycle, NoCacheAndDefaultQueue) {
  qv_init_params params = default_params();
  // Zero for both the cache size and the queue limit still starts; a cache lookup then finds
  // nothing and returns 0.
  params.max_cache_mb = 0;
  params.queue_max = 0;
  ASSERT_EQ(qv_initialize(&params), 0);
  qv_url_request req;
  EXPECT_EQ(qv_cache_db_lookup(&req, "example.com"), 0);
  qv_shutdown();
}

TEST(Lifecycle, AutoModeStartsAndStops) {
  qv_init_params params = default_params();
  // Auto mode with the database and updates enabled must still start and stop cleanly when no
  // service is available.
  params.sdk_mode = QV_SDK_AUTO;
  params.enable_db = 1;
  params.enable_rtu = 1;
  ASSERT_EQ(qv_initialize(&params), 0);
  qv_shutdown();
}

// Without a service, cloud questions end unanswered.
TEST(DirectLookups, InvalidUnansweredAndLocal) {
  const qv_init_params params = default_params();
  ASSERT_EQ(qv_initialize(&params), 0);
  qv_url_request req;
  // "a.b" is refused here with -1, while the cache lookup below treats the same URL as simply not
  // found.
  EXPECT_EQ(qv_lookup_direct(&req, "a.b", 0), -1);
  EXPECT_EQ(qv_lookup_direct(&req, "unknown.example.com", 5), 0);
  EXPECT_EQ(qv_rep_lookup_direct(&req, "unknown.example.com", 5), 0);
  EXPECT_EQ(qv_dss_lookup_direct(&req, "unknown.example.com", 5), 0);
  EXPECT_EQ(qv_cache_db_lookup(&req, "a.b"), 0) << "invalid is 0, not -1";
  EXPECT_EQ(qv_cache_db_lookup(&req, "unknown.example.com"), 0);

  // An answer in the cache is found by the local-source order.
  qv_url_request answered;
  ASSERT_EQ(qv_init_request(&answered, "http://www.cached.example.com/a?x=1", 0), 0);
  // Builds an answered request (category 7 with confidence 60, score 80, status 1) whose lcp is
  // "cached.example.com/a", so a lookup of that normalized string must hit it.
  answered.data.cc[0] = {7, 60};
  answered.data.score = 80;
  answered.status = 1;
  ASSERT_EQ(qv_running_cache()->add(&answered), 1);
  EXPECT_EQ(qv_cache_db_lookup(&req, "cached.example.com/a"), 1);
  EXPECT_EQ(req.data.cc[0].category, 7);
  // Answers taken from the cache carry QV_FLAG_CACHED, and the request's lcp is set from the
  // lookup string.
  EXPECT_TRUE(req.data.flags & QV_FLAG_CACHED);
  EXPECT_STREQ(req.lcp, "cached.example.com/a");
  EXPECT_EQ(qv_lookup_direct(&req, "cached.example.com/a", 3), 1);
  EXPECT_EQ(qv_rep_lookup_direct(&req, "cached.example.com/a", 3), 1);
  EXPECT_EQ(qv_dss_lookup_direct(&req, "cached.example.com/a", 3), 0) << "local sources only in domain mode";
  qv_shutdown();
}

}  // namespace
