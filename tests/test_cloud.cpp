// The client end to end against the loopback classification service: the
// worker pool's batches over kept-alive TLS, failures of every layer seen
// from a caller, the statistics exchange, and qv_tool lookup.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/qv_log.h"
#include "net/qv_net.h"
#include "proto/qv_proto.h"
#include "qvcsdk.h"
#include "support/log_capture.h"
#include "support/service_suite.h"
#include "support/target_program.h"
#include "support/test_service.h"
#include "update/qv_stats.h"

namespace {

using namespace std::chrono_literals;

// Checks the client against a loopback service whose data is built from kKnownHosts numbered sites
// and domains. Each test sends lookups tagged with a serial, and the shared on_done callback
// records per-serial completion counts and return codes in the global done. The test then waits on
// the total and checks each serial against the rule that built the data. CloudTest points the
// client at the suite's static service and shuts it down after every test. StatsPostTest instead
// builds its own Net, Proto and Stats, so it can drive statistics posts by hand.
constexpr int kKnownHosts = 500;

// Each i gives a distinct host; for example, i = 7 gives "site7.example.com/page".
std::string known_url(int i) { return "site" + std::to_string(i) + ".example.com/page"; }

// Answers for kKnownHosts URLs and as many domains; the rest is unknown.
std::string service_data_json() {
  std::string urls, domains;
  for (int i = 0; i < kKnownHosts; ++i) {
    const std::string sep = i ? "," : "";
    // The category is 1 + i % 90 and the reputation is i % 100, so i = 95 gives category 6 and
    // score 95. The tests check answers against this same formula.
    urls += sep + "\"" + known_url(i) + "\":{\"cats\":[[" + std::to_string(1 + i % 90) +
            ",70]],\"reputation\":" + std::to_string(i % 100) + ",\"a1cat\":0}";
    // All domain entries share the same categories and dss 33, so domain-mode answers differ only
    // in their fqdn.
    domains += sep + "\"dom" + std::to_string(i) + ".example.org\":{\"cats\":[[9,50],[10,40]],\"dss\":33,\"fqdn\":\"" +
               "dom" + std::to_string(i) + ".example.org\"}";
  }
  // The ttl_bias list gives StatsPostTest its expected TTL shifts in hours, indexed by category:
  // category 1 gets +1 h, 2 gets +2 h, 3 gets -3 h, and 4, which is past the list, gets nothing.
  return "{\"urls\":{" + urls + "},\"domains\":{" + domains +
         "},\"unknown\":\"omit\",\"scparams\":{\"ttl_bias\":\"0,1,2,-3\",\"major\":1,\"minor\":0}}";
}

// The rc slots start at 99, a value no completion returns, so a serial whose callback never ran
// stands out. total also counts callbacks whose serial is out of range.
struct Completions {
  std::mutex mtx;
  std::condition_variable cv;
  std::vector<int> count, rc;
  int total = 0;
  // done is global and shared by every test, so each test must call this before it issues its
  // lookups.
  void reset(size_t n) {
    std::lock_guard lock(mtx);
    count.assign(n, 0);
    rc.assign(n, 99);
    total = 0;
  }
  bool wait_total(int n) {
    std::unique_lock lock(mtx);
    return cv.wait_for(lock, 120s, [&] { return total >= n; });
  }
};
Completions done;

// A serial beyond the vector only raises total. The notify comes after the lock is released, so
// woken waiters do not block on the mutex.
void on_done(qv_url_request* req, int rc) {
  {
    std::lock_guard lock(done.mtx);
    if (req->serial < done.count.size()) {
      ++done.count[req->serial];
      done.rc[req->serial] = rc;
    }
    ++done.total;
  }
  done.cv.notify_all();
}

class CloudTest : public ServiceSuite<CloudTest> {
 public:  // the suite's service reads it
  static std::string service_data() { return service_data_json(); }

 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(service_ready()); }
  void TearDown() override { qv_shutdown(); }

  static qv_init_params params(int mode = QV_MODE_REP) {
    qv_init_params p{};
    p.lookup_mode = mode;
    p.lcp_loop_limit = 6;
    p.max_cache_mb = 4;
    p.queue_max = 20000;
    p.timeout = 5;
    std::strcpy(p.server, "localhost");
    p.server_port = static_cast<uint16_t>(svc_->port());
    std::strcpy(p.cert, svc_->ca_path().c_str());
    std::strcpy(p.oem, "oem1");
    std::strcpy(p.device, "dev1");
    std::strcpy(p.uid, "uid1");
    return p;
  }
};

// Thousands of lookups through the ten workers: each completed exactly once,
// no batch above 16, and the workers keep their connections between batches.
TEST_F(CloudTest, ManyLookupsThroughTheWorkers) {
  const qv_init_params p = params();
  ASSERT_EQ(qv_initialize(&p), 0);
  constexpr int kN = 10000;
  done.reset(kN);
  std::unique_ptr<qv_url_request[]> reqs(new qv_url_request[kN]);
  for (int i = 0; i < kN; ++i) {
    // Every fifth URL is unknown to the service.
    const std::string url = i % 5 == 4 ? "unknown" + std::to_string(i) + ".example.net" : known_url(i % kKnownHosts);
    // The request array outlives the loop because the client fills reqs[i] asynchronously before
    // calling on_done.
    ASSERT_EQ(qv_lookup(&reqs[i], url.c_str(), i, on_done), 0);
  }
  ASSERT_TRUE(done.wait_total(kN));
  {
    std::lock_guard lock(done.mtx);
    for (int i = 0; i < kN; ++i) {
      ASSERT_EQ(done.count[i], 1) << "serial " << i;
      // Unknown URLs complete with -1. For a known one, i = 1003 maps to host 3, which gives
      // category 4 and score 3.
      ASSERT_EQ(done.rc[i], i % 5 == 4 ? -1 : 0) << "serial " << i;
      if (i % 5 != 4) {
        const int host = i % kKnownHosts;
        ASSERT_EQ(reqs[i].data.cc[0].category, 1 + host % 90) << "serial " << i;
        ASSERT_EQ(reqs[i].data.score, host % 100) << "serial " << i;
      }
    }
  }
  const std::vector<long> sizes = svc_->batch_sizes();
  ASSERT_FALSE(sizes.empty());
  long sent = 0;
  for (long s : sizes) {
    EXPECT_LE(s, 16);
    sent += s;
  }
  // There are 10000 lookups but only 500 distinct known URLs, so most repeats never reach the
  // service.
  EXPECT_LT(sent, kN) << "repeated URLs are answered from the cache";
  // One handshake per worker (plus the statistics post's own connection).
  EXPECT_LE(svc_->handshakes(), 11 + 2);
  // More batches than handshakes means that at least some batches reused a kept-alive connection.
  EXPECT_GT(static_cast<long>(sizes.size()), svc_->handshakes());
}

TEST_F(CloudTest, DomainModeBatchesOfFive) {
  const qv_init_params p = params(QV_MODE_DSS);
  ASSERT_EQ(qv_initialize(&p), 0);
  constexpr int kN = 400;
  done.reset(kN);
  std::unique_ptr<qv_url_request[]> reqs(new qv_url_request[kN]);
  for (int i = 0; i < kN; ++i) {
    // Domain mode classifies hosts: the service is asked for the normalized name.
    const std::string url = "http://www.Dom" + std::to_string(i) + ".example.org/?q=1";
    ASSERT_EQ(qv_lookup(&reqs[i], url.c_str(), i, on_done), 0);
  }
  ASSERT_TRUE(done.wait_total(kN));
  std::lock_guard lock(done.mtx);
  for (int i = 0; i < kN; ++i) {
    ASSERT_EQ(done.rc[i], 0) << i;
    EXPECT_EQ(std::string(reqs[i].fqdn), "dom" + std::to_string(i) + ".example.org");
    EXPECT_EQ(reqs[i].data.score, 33);
    EXPECT_EQ(reqs[i].data.cc[1].category, 10);
  }
  for (long s : svc_->batch_sizes()) EXPECT_LE(s, 5);
}

// A failure at any layer completes the request with -1 and names its cause.
TEST_F(CloudTest, EveryFailureCompletesWithMinusOne) {
  struct Case {
    const char* fault;
    const char* line;  // expected log line
  };
  const Case cases[] = {
      {R"({"http_status":500,"count":-1})", "Received HTTP 500 response from server."},
      {R"({"body":"not json","count":-1})", "url/getinfo: Invalid server response"},
      {R"({"json_status":"200","count":-1})", "url/getinfo: Missing or invalid status in response"},
      {R"({"json_status":401,"count":-1})",
       "url/getinfo: (401): Unauthorized: Invalid or missing credentials OEM, Device, or UID - 0:  "},
      {R"({"no_content_length":true,"count":-1})", "Invalid HTTP content length: 0"},
      {R"({"body":"{\"status\":200}","content_length":40000,"count":-1})", "Invalid HTTP content length: 40000"},
      {R"({"body":"{\"status\":200,\"results\":[]}","truncate":5,"count":-1})",
       "Truncated HTTP response from server: expected 27, received 5"},
      {R"({"drop":true,"count":-1})", "Cannot read HTTP header"},
  };
  qv_init_params p = params();
  p.max_cache_mb = 0;  // every lookup goes to the service
  ASSERT_EQ(qv_initialize(&p), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    ASSERT_TRUE(svc_->clear_faults());
    // The insert places path and query right after the opening brace, so every fault in the table
    // applies only to url/getinfo requests.
    ASSERT_TRUE(svc_->fault(std::string(c.fault).insert(1, R"("path":"/1.0/url","query":"getinfo",)")));
    LogCapture log;
    done.reset(3);
    std::unique_ptr<qv_url_request[]> reqs(new qv_url_request[3]);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(qv_lookup(&reqs[i], known_url(i).c_str(), i, on_done), 0);
    ASSERT_TRUE(done.wait_total(3));
    {
      std::lock_guard lock(done.mtx);
      for (int i = 0; i < 3; ++i) EXPECT_EQ(done.rc[i], -1);
    }
    // The check is for at least one matching log line, not exactly one.
    EXPECT_GE(log.count(c.line), 1u);
  }
  // And the client recovers once the service behaves again.
  ASSERT_TRUE(svc_->clear_faults());
  done.reset(1);
  std::unique_ptr<qv_url_request[]> req(new qv_url_request[1]);
  ASSERT_EQ(qv_lookup(&req[0], known_url(7).c_str(), 0, on_done), 0);
  ASSERT_TRUE(done.wait_total(1));
  EXPECT_EQ(done.rc[0], 0);
}

// A kept-alive connection that the service closed is re-opened for the next
// batch without losing it.
TEST_F(CloudTest, ClosedKeepAliveConnectionIsReopened) {
  qv_init_params p = params();
  p.max_cache_mb = 0;
  ASSERT_EQ(qv_initialize(&p), 0);
  // The service closes the connection after each getinfo reply. Each lookup below waits for its
  // completion, so every one after the first finds a closed kept-alive connection.
  ASSERT_TRUE(svc_->fault(R"({"path":"/1.0/url","query":"getinfo","close_after":true,"count":-1})"));
  std::unique_ptr<qv_url_request[]> reqs(new qv_url_request[20]);
  for (int i = 0; i < 20; ++i) {
    // Serial 0 is reused, so a single slot is reset for each round.
    done.reset(1);
    ASSERT_EQ(qv_lookup(&reqs[i], known_url(i).c_str(), 0, on_done), 0);
    ASSERT_TRUE(done.wait_total(1));
    EXPECT_EQ(done.rc[0], 0) << "lookup " << i;
  }
}

TEST_F(CloudTest, DirectLookupUsesItsOwnConnection) {
  const qv_init_params p = params();
  ASSERT_EQ(qv_initialize(&p), 0);
  qv_url_request req;
  // A return of 1 means answered. known_url(3) has category 1 + 3 % 90 = 4.
  EXPECT_EQ(qv_lookup_direct(&req, ("http://www." + known_url(3)).c_str(), 42), 1);
  EXPECT_EQ(req.data.cc[0].category, 4);
  EXPECT_EQ(req.data.flags & QV_FLAG_CACHED, 0);
  EXPECT_EQ(qv_lookup_direct(&req, known_url(3).c_str(), 0), 1);
  EXPECT_TRUE(req.data.flags & QV_FLAG_CACHED) << "the cloud answer was cached";
  EXPECT_EQ(qv_lookup_direct(&req, "nothing.example.net", 0), 0);
}

// The statistics exchange without the background thread, so that every post
// is the test's own.
class StatsPostTest : public CloudTest {
 protected:
  // Stats holds raw pointers to net_ and proto_, so it is built last here and destroyed first in
  // TearDown.
  void SetUp() override {
    CloudTest::SetUp();
    const qv_init_params p = params();
    net_ = Net::start(p);
    ASSERT_TRUE(net_);
    qv_proto_init();
    proto_ = std::make_unique<Proto>(Identity::from(&p), p.lookup_mode);
    stats_ = std::make_unique<Stats>(net_.get(), proto_.get());
  }
  void TearDown() override {
    stats_.reset();
    net_.reset();
  }

  std::shared_ptr<Net> net_;
  std::unique_ptr<Proto> proto_;
  std::unique_ptr<Stats> stats_;
  static unsigned ttl_of_category(uint8_t category) {
    qv_url_data d{};
    d.cc[0] = {category, 50};
    d.score = 90;  // base 25200
    return qv_stats_get_ttl_data(&d);
  }
};

TEST_F(StatsPostTest, NewerBiasIsInstalledOnce) {
  LogCapture log;
  stats_->update_rep_score(40);
  ASSERT_EQ(stats_->post_update(), 0);
  EXPECT_EQ(log.count("Upating smart cache to version 1.0"), 1u);
  // 25200 is the base for score 90, plus the bias of 1 h = 3600 s for category 1.
  EXPECT_EQ(ttl_of_category(1), 25200u + 3600u);
  EXPECT_EQ(ttl_of_category(2), 25200u + 7200u);
  EXPECT_EQ(ttl_of_category(3), 25200u - 3 * 3600u);
  EXPECT_EQ(ttl_of_category(4), 25200u);

  // The service still offers version 1.0, so the second post installs nothing and logs no new
  // update line.
  ASSERT_EQ(stats_->post_update(), 0);
  EXPECT_EQ(log.count("Upating smart cache to version 1.0"), 1u) << "same version: nothing changes";

  const std::vector<std::string> posts = svc_->stats_posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_NE(posts[0].find("|tr=40|"), std::string::npos) << posts[0];
  // The first post carries the single trust score of 40. The second carries 0 because no score was
  // added between the two posts.
  EXPECT_NE(posts[1].find("|tr=0|"), std::string::npos) << "the trust average restarts after a post";
  EXPECT_EQ(posts[0].substr(posts[0].size() - 8), "|om=qvdb");
}

TEST_F(StatsPostTest, OlderVersionIsIgnoredAndFailuresChangeNothing) {
  const int two_hours[QV_TTL_BIAS_COUNT] = {0, 2};
  // A two-hour bias for category 1 is installed directly, so that an offer can be compared against
  // it.
  qv_stats_set_ttl_bias_for_test(two_hours, 2, 0);
  ASSERT_TRUE(svc_->set_data(R"({"scparams":{"ttl_bias":"0,5","major":1,"minor":5}})"));
  EXPECT_EQ(stats_->post_update(), 0);
  // The service offers version 1.5 here and the category keeps its +7200.
  EXPECT_EQ(ttl_of_category(1), 25200u + 7200u);

  ASSERT_TRUE(svc_->set_data(R"({"scparams":{"ttl_bias":"0,5","major":3,"minor":0}})"));
  ASSERT_TRUE(svc_->fault(R"({"query":"getscparams","http_status":503})"));
  // The 503 fault makes the post return -1 and leaves the installed bias unchanged. The following
  // post returns 0 and installs version 3.0's five-hour bias.
  EXPECT_EQ(stats_->post_update(), -1);
  EXPECT_EQ(ttl_of_category(1), 25200u + 7200u);
  EXPECT_EQ(stats_->post_update(), 0);
  EXPECT_EQ(ttl_of_category(1), 25200u + 5 * 3600u);
  // svc_ is shared by the whole suite, so the standard data is put back for the tests that follow.
  ASSERT_TRUE(svc_->set_data(service_data_json()));
}

// qv_tool lookup prints one line per URL in argument order.
TEST_F(CloudTest, ToolLookup) {
  // Stderr is discarded, so only the per-URL answer lines are compared.
  const std::string cmd =
      target_command(std::string(DNSF_BIN_DIR) + "/qv_tool lookup --server localhost --port " +
                     std::to_string(svc_->port()) + " --cert " + svc_->ca_path() + " --oem o --device d --uid u " +
                     known_url(5) + " nothing.example.net " + known_url(6) + " 2>/dev/null");
  FILE* out = popen(cmd.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buf[512];
  while (fgets(buf, sizeof buf, out) != nullptr) text += buf;
  const int status = pclose(out);
  // Each line holds the URL, its matched name, the source, the score, a number that is 0 here, and
  // category:confidence pairs. known_url(5) has category 6 and score 5.
  EXPECT_EQ(text, known_url(5) + " " + known_url(5) + " CLOUD 5 0 6:70\n" +
                      "nothing.example.net nothing.example.net FAILED 0 0\n" + known_url(6) + " " + known_url(6) +
                      " CLOUD 6 0 7:70\n");
  // One URL is unknown to the service, and that turns the tool's exit status into 1.
  EXPECT_EQ(WEXITSTATUS(status), 1) << "one lookup was not answered";
}

}  // namespace
