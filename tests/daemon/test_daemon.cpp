// dns_filterd end to end: the daemon as a process in a scratch root, the
// kernel module played through the channel FIFOs, the classification
// service on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_harness.h"
#include "support/service_suite.h"
#include "support/test_service.h"

namespace {

using Ms = std::chrono::milliseconds;

const char kServiceData[] = R"({
  "urls": {
    "bad.example.com": {"cats": [[7, 60]], "reputation": 30},
    "named.example.com": {"cats": [[12, 70]], "reputation": 10},
    "nonamed.example.com": {"cats": [[20, 70]], "reputation": 10},
    "mixed.example.com": {"cats": [[201, 90], [5, 80], [7, 60]], "reputation": 30},
    "mixed41.example.com": {"cats": [[201, 90], [5, 80], [7, 60]], "reputation": 41},
    "zerofirst.example.com": {"cats": [[0, 10], [7, 60]], "reputation": 10},
    "good.example.com": {"cats": [[3, 90]], "reputation": 90},
    "both.example.com": {"cats": [[3, 90]], "reputation": 90}
  },
  "unknown": "omit"})";

class DaemonTest : public ServiceSuite<DaemonTest> {
 public:  // the suite's service reads it
  static std::string service_data() { return kServiceData; }

 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(service_ready()); }

  static std::string category(const dns_verdict_t& v) { return std::string(v.category); }
};

const unsigned char kMacA[6] = {0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc};
const unsigned char kMacB[6] = {0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcd};

// One row per path of the verdict table, through one running daemon.
TEST_F(DaemonTest, VerdictsByPath) {
  DaemonHarness::Options o;
  o.config = "Category=7,12,20\nCategory_risk=40\nAction=block\nWhitelist_profile=1\nBlacklist_profile=1\n";
  o.white_list = "white.example.com\nboth.example.com\n*.trusted.example\n";
  o.black_list = "black.example.com\nboth.example.com\n*.ads.example\n";
  o.id_name_table = "7,Gambling\n12,Adult Content\n20,X\n3,News\n";
  DaemonHarness d(svc_, o);
  ASSERT_TRUE(d.start()) << d.read_file("/tmp/dns_filter.log");

  struct Case {
    uint32_t id;
    const char* fqdn;
    int detected, bad;
    const char* category;
  };
  const Case cases[] = {
      {1, "white.example.com", 1, 0, ""},
      {2, "black.example.com", 1, 1, "Blacklist"},
      {3, "both.example.com", 1, 0, ""},  // white before black
      {4, "x.y.trusted.example", 1, 0, ""},
      {5, "tracker.ads.example", 1, 1, "Blacklist"},
      {6, "bad.example.com", 1, 1, "Gambling"},
      {7, "named.example.com", 1, 1, "Adult Content"},
      {8, "nonamed.example.com", 1, 1, "20"},  // a one-character name keeps the number
      {9, "mixed.example.com", 1, 1, "Gambling"},
      {10, "mixed41.example.com", 1, 0, ""},
      {11, "zerofirst.example.com", 1, 0, ""},
      {12, "good.example.com", 1, 0, ""},
      {13, "unknown.example.net", 0, 0, ""},  // completed without an answer
      {14, "a.b", 0, 0, ""},                  // refused by the client
  };
  for (const auto& c : cases) d.query(c.id, c.fqdn);
  std::vector<uint32_t> ids;
  for (const auto& c : cases) ids.push_back(c.id);
  ASSERT_TRUE(d.verdicts_for(ids));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fqdn);
    const dns_verdict_t& v = d.verdict(c.id);
    EXPECT_EQ(v.is_detected, c.detected);
    EXPECT_EQ(v.is_bad, c.bad);
    EXPECT_EQ(category(v), c.category);
  }
  // Each query's debug lines are written before its verdict.
  for (const char* line :
       {"[6]Receive request from kernel, FQDN: bad.example.com\n", "[10]FQDN(mixed41.example.com) is safe\n",
        "[6]CLOUD: bad.example.com LCP: bad.example.com FQDN:  CC: 7:60 SC: 30 A1: 1\n",
        "[2]Send result to kernel, is_detected=1, is_bad=1\n", "[14][qv_lookup] Lookup for a.b failed\n"}) {
    EXPECT_TRUE(d.wait_log(line)) << line;
  }

  // Asked again, a good name comes from the cache.
  EXPECT_EQ(d.ask(20, "good.example.com").is_detected, 1);
  EXPECT_TRUE(d.wait_log("[20]CACHED: good.example.com"));

  // Statistics over the control socket.
  const std::vector<std::string> all = d.control("statistic all");
  ASSERT_EQ(all.size(), 203u);
  EXPECT_EQ(all[0], "Total fqdn scan: 15");
  EXPECT_EQ(all[1], "White list: 3");
  EXPECT_EQ(all[2], "Black list: 2");
  EXPECT_EQ(all[3 + 6], "Category_7: 2");
  const std::vector<std::string> selected = d.control("statistic selected");
  EXPECT_EQ(selected, (std::vector<std::string>{"Total fqdn scan: 15", "White list: 3", "Black list: 2",
                                                "Category_7: 2", "Category_12: 1", "Category_20: 1"}));
  EXPECT_EQ(d.control("cloud-db-status"), std::vector<std::string>{"connected"});
  EXPECT_TRUE(d.control("statistic").empty());
}

// The proceed list lets one client through to a black-listed name; SIGUSR1
// empties it.
TEST_F(DaemonTest, ProceedByMacUntilSigusr1) {
  DaemonHarness::Options o;
  o.config = "Category=7\nBlacklist_profile=1\n";
  o.black_list = "black.example.com\n";
  DaemonHarness d(svc_, o);
  ASSERT_TRUE(d.start());
  EXPECT_EQ(d.control("proceed 00:11:22:AA:BB:CC black.example.com"), std::vector<std::string>{"success"});
  dns_verdict_t v = d.ask(1, "black.example.com", kMacA);
  EXPECT_EQ(v.is_detected, 1);
  EXPECT_EQ(v.is_bad, 0);
  v = d.ask(2, "black.example.com", kMacB);
  EXPECT_EQ(v.is_bad, 1) << "another client is not covered";
  ASSERT_EQ(d.signal(SIGUSR1), 0);
  ASSERT_TRUE(d.wait_log("Clear proceed_list_head\n"));
  v = d.ask(3, "black.example.com", kMacA);
  EXPECT_EQ(v.is_bad, 1);
  EXPECT_EQ(d.control("dbg-lvl info"), std::vector<std::string>{"kernel module debug_level: info(3)"});
  EXPECT_TRUE(d.control("dbg-lvl debug").empty());
}

// 51 failures in a row start the bypass (fail open); the event log hears
// both reachability messages.
TEST_F(DaemonTest, BypassAfterFailuresAndItsEnd) {
  for (const char* minutes : {"10", "0"}) {
    SCOPED_TRACE(std::string("Bypass_time=") + minutes);
    DaemonHarness::Options o;
    o.config = std::string("Category=7\nBlacklist_profile=1\nBypass_time=") + minutes + "\n";
    o.black_list = "black.example.com\n";
    DaemonHarness d(svc_, o);
    ASSERT_TRUE(d.start());
    ASSERT_EQ(d.ask(1, "good.example.com").is_detected, 1);
    ASSERT_TRUE(d.wait_log("ZOZO connected", Ms(5000), "/var/log/keslog.log"));

    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < 50; ++i) {
      d.query(100 + i, "fail" + std::to_string(i) + ".example.net");
      ids.push_back(100 + i);
    }
    ASSERT_TRUE(d.verdicts_for(ids));
    EXPECT_EQ(d.debug_log().find("bypass dns packet"), std::string::npos) << "50 failures are tolerated";
    EXPECT_EQ(d.ask(200, "fail-last.example.net").is_detected, 0);
    ASSERT_TRUE(d.wait_log("Can not access cloud db, bypass dns packet in " + std::string(minutes) + " mins\n"));
    EXPECT_TRUE(d.wait_log("ZOZO disconnected", Ms(5000), "/var/log/keslog.log"));

    const dns_verdict_t v = d.ask(201, "black.example.com");
    if (std::string(minutes) == "10") {
      EXPECT_EQ(v.is_detected, 0) << "bypassed, black list included";
      EXPECT_TRUE(d.wait_log("[bypass]PKTID: 201, FQDN: black.example.com\n"));
    } else {
      EXPECT_EQ(v.is_bad, 1) << "a bypass of 0 minutes ends at the next query";
    }
    EXPECT_EQ(d.control("cloud-db-status"), std::vector<std::string>{"disconneted"});
  }
}

// The configuration file's settings reach the kernel as three records, and
// the proceed flush becomes a crontab line.
TEST_F(DaemonTest, KernelSettingsAndCrontab) {
  DaemonHarness::Options o;
  o.config = "Action=block\nFake_dns_response_ttl=60\nLogging=yes\nProceed=yes\nFlush_proceed_time=3:30\n";
  DaemonHarness d(svc_, o);
  d.write_file("/var/kestrin/crontab", "0 1 * * * root /bin/other\n5 5 * * * root /old/dns_filter.sh x\n");
  ASSERT_TRUE(d.start());
  std::vector<std::string> records(3);
  for (auto& r : records) ASSERT_TRUE(d.next_settings(&r));
  EXPECT_EQ(records, (std::vector<std::string>{"3600 0 1 0", "60 0 1 0", "60 1 1 0"}));
  EXPECT_EQ(d.read_file("/var/kestrin/crontab"),
            "0 1 * * * root /bin/other\n30 3 * * * root /usr/local/bin/dns_filter.sh flush_proceed\n");
  EXPECT_EQ(d.control("dbg-lvl warn"), std::vector<std::string>{"kernel module debug_level: warn(2)"});
  std::string r;
  ASSERT_TRUE(d.next_settings(&r));
  EXPECT_EQ(r, "60 1 1 2");
}

// A reload that changes the cache size restarts the client while queries
// keep coming; every query still gets its verdict.
TEST_F(DaemonTest, ReloadRestartsClientUnderLoad) {
  DaemonHarness::Options o;
  // Failures of unknown names must not switch to the bypass here.
  o.config = "Category=7\nCloud_cache_size=8\nQuery_failed_max=1000000\n";
  DaemonHarness d(svc_, o);
  ASSERT_TRUE(d.start());
  // Unchanged size: no restart, only the summary.
  ASSERT_EQ(d.signal(SIGHUP), 0);
  ASSERT_TRUE(d.wait_log("cloud_cache_size = 8\n"));

  d.write_file("/tmp/dns_filter.conf", "Category=7\nCloud_cache_size=4\nQuery_failed_max=1000000\n");
  std::vector<uint32_t> ids;
  long handshakes_before = 0;
  for (uint32_t i = 1; i <= 3000; ++i) {
    d.query(i, i % 3 == 0 ? "bad.example.com" : "load" + std::to_string(i % 200) + ".example.com");
    ids.push_back(i);
    if (i == 1000) {
      handshakes_before = svc_->handshakes();
      ASSERT_EQ(d.signal(SIGHUP), 0);
    }
    if (i % 50 == 0) d.drain();  // the channels hold only so many records
  }
  ASSERT_TRUE(d.verdicts_for(ids, Ms(60000))) << "a query was left without a verdict";
  ASSERT_TRUE(d.wait_log("cloud_cache_size = 4\n"));
  // The restarted client opened connections of its own.
  d.query(5000, "bad5000.example.com");
  ASSERT_TRUE(d.verdicts_for({5000}));
  EXPECT_GT(svc_->handshakes(), handshakes_before);
  // How many of the burst fall into the restart depends on how fast this
  // machine writes queries against how fast the client comes back (slow
  // under emulation or load): each is bad or let through, never wrong.
  for (uint32_t i = 3; i <= 3000; i += 3) {
    const dns_verdict_t& v = d.verdict(i);
    ASSERT_TRUE(v.is_bad == 1 || v.is_detected == 0) << i;  // bad, or let through during the restart
  }
  // Once the reload is over, the restarted client classifies every query.
  std::vector<uint32_t> after;
  for (uint32_t i = 6001; i <= 6300; ++i) {
    d.query(i, i % 3 == 0 ? "bad.example.com" : "load" + std::to_string(i % 200) + ".example.com");
    after.push_back(i);
    if (i % 50 == 0) d.drain();
  }
  ASSERT_TRUE(d.verdicts_for(after, Ms(60000)));
  for (uint32_t i = 6003; i <= 6300; i += 3) EXPECT_EQ(d.verdict(i).is_bad, 1) << i;
}

// Start-up failures end the daemon in order, with exit status 0.
TEST_F(DaemonTest, StartupFailuresEndCleanly) {
  struct Case {
    const char* name;
    bool credentials, channels, config;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"no credentials",
       false,
       true,
       true,
       {"Credentials missing OEM ID\n", "read_credentials failed\n", "cloud_db_initialize failed\n",
        "sleep 10 sec and retry cloud_db_init\n", "reach maximun retry count 4\n", "dns_filterd is end\n"}},
      {"no channels", true, false, true, {"cannot open dns re node (", "dns_filterd is end\n"}},
      {"no configuration",
       true,
       true,
       false,
       {"Can not open config file(", "load_config failed\n", "dns_filterd is end\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonHarness::Options o;
    if (!c.credentials) {
      o.credentials = "# only a comment\n\n   \n";
    }
    o.channels = c.channels;
    o.config_file = c.config;
    DaemonHarness d(svc_, o);
    ASSERT_TRUE(d.start(/*expect_end=*/true));
    EXPECT_EQ(d.exit_status(), 0);
    const std::string log = d.debug_log();
    size_t at = 0;
    for (const auto& line : c.lines) {
      const size_t found = log.find(line, at);
      ASSERT_NE(found, std::string::npos) << line << "\n" << log;
      at = found;
    }
  }
}

TEST_F(DaemonTest, CredentialsLinesAndDebugFileCap) {
  DaemonHarness::Options o;
  o.credentials = "# comment\n\n  #not-a-comment  \r\ndevice-2\t\nunit-3\nignored\n";
  DaemonHarness d(svc_, o);
  ASSERT_TRUE(svc_->config(R"({"expect_oem": "  #not-a-comment", "expect_device": "device-2",
                              "expect_uid": "unit-3"})"));
  d.write_file("/tmp/dns_filter.log", std::string(5 * 1024 * 1024, 'x'));
  ASSERT_TRUE(d.start());
  EXPECT_EQ(d.ask(1, "good.example.com").is_detected, 1) << "the service accepted the identity";
  ASSERT_TRUE(svc_->config(R"({"expect_oem": null, "expect_device": null, "expect_uid": null})"));
  const std::string log = d.debug_log();
  EXPECT_EQ(log.rfind("####### Debug file too large, overwrite it #######\n\r", 0), 0u);
  EXPECT_LT(log.size(), 100000u);
}

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// A reload whose client restart fails on every attempt owes the restart: the
// next reload makes it, even with the same file. Meanwhile the client's
// refusals say nothing about the service and start no bypass.
TEST_F(DaemonTest, FailedClientRestartIsRetriedAtTheNextReload) {
  DaemonHarness::Options o;
  o.config = "Category=7\nCloud_cache_size=8\nQuery_failed_max=3\n";
  DaemonHarness d(svc_, o);
  ASSERT_TRUE(d.start());
  ASSERT_EQ(d.ask(1, "bad.example.com").is_bad, 1);

  const std::string credentials = d.read_file("/var/kestrin/credentials");
  d.write_file("/var/kestrin/credentials", "# gone\n");
  d.write_file("/tmp/dns_filter.conf", "Category=7\nCloud_cache_size=4\nQuery_failed_max=3\n");
  ASSERT_EQ(d.signal(SIGHUP), 0);
  ASSERT_TRUE(d.wait_log("client not restarted, retry at the next reload\n"));
  for (uint32_t id = 10; id < 20; ++id) {
    const dns_verdict_t v = d.ask(id, "down" + std::to_string(id) + ".example.com");
    EXPECT_EQ(v.is_detected, 0) << "the client is down: fail open";
  }
  EXPECT_TRUE(d.wait_log("[19][qv_lookup] Lookup for down19.example.com failed\n"));
  EXPECT_EQ(d.debug_log().find("bypass dns packet"), std::string::npos) << "refusals of a client that is down";

  d.write_file("/var/kestrin/credentials", credentials);
  ASSERT_EQ(d.signal(SIGHUP), 0);  // the same file: only the owed restart
  const auto deadline = std::chrono::steady_clock::now() + Ms(20000);
  while (count_of(d.debug_log(), "]cloud_cache_size = 4\n") < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(Ms(10));
  }
  const std::string log = d.debug_log();
  EXPECT_EQ(count_of(log, "]retry the client restart a reload could not finish\n"), 1u);
  EXPECT_EQ(count_of(log, "]client not restarted, retry at the next reload\n"), 1u);
  const dns_verdict_t v = d.ask(30, "bad.example.com");
  EXPECT_EQ(v.is_bad, 1) << "the client runs again";
  EXPECT_EQ(category(v), "Gambling");
}

// A query channel at its end of file (here a regular file) is paused on, not
// read again at once for ever.
TEST_F(DaemonTest, ChannelAtItsEndIsNotSpunOn) {
  DaemonHarness::Options o;
  o.channels = false;
  DaemonHarness d(svc_, o);
  d.write_file(DNS_REQ_PATH, "");
  for (const char* ch : {DNS_RESP_PATH, DNS_CONFIG_PATH}) ASSERT_EQ(::mkfifo(d.path(ch).c_str(), 0600), 0);
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(d.wait_log("query channel at its end, read again in 10 ms\n"));
  std::this_thread::sleep_for(Ms(300));  // an observation window: a spinning thread writes thousands of lines
  const std::string log = d.debug_log();
  EXPECT_EQ(count_of(log, "]query channel at its end"), 1u) << "one line per 10 s at most";
  EXPECT_EQ(count_of(log, "short query record"), 0u);
}

// Damaged records on the query channel are dropped, not trusted.
TEST_F(DaemonTest, ShortRecordsAreDropped) {
  DaemonHarness d(svc_, {});
  ASSERT_TRUE(d.start());
  const char junk[100] = {1, 2, 3};
  d.raw_query(junk, sizeof junk);
  ASSERT_TRUE(d.wait_log("short query record (100 of 332 bytes) dropped\n"));
  // A record whose texts fill their fields without a terminator.
  dns_filter_t q;
  std::memset(&q, 'a', sizeof q);
  q.pktid = 7;
  d.raw_query(&q, sizeof q);
  dns_verdict_t v;
  ASSERT_TRUE(d.next_verdict(&v));
  EXPECT_EQ(v.pktid, 7u);
  EXPECT_EQ(d.ask(8, "good.example.com").is_detected, 1) << "still serving";

  // Several records waiting at once are all taken; bytes after the last whole
  // one are dropped.
  std::vector<unsigned char> burst;
  for (uint32_t id : {20u, 21u, 22u}) {
    dns_filter_t r{};
    r.pktid = id;
    std::snprintf(r.fqdn, sizeof r.fqdn, "burst%u.example.com", id);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&r);
    burst.insert(burst.end(), bytes, bytes + sizeof r);
  }
  burst.insert(burst.end(), 50, 'j');
  d.raw_query(burst.data(), burst.size());
  ASSERT_TRUE(d.verdicts_for({20, 21, 22}));
  EXPECT_TRUE(d.wait_log("short query record (50 of 332 bytes) dropped\n"));
}

}  // namespace
