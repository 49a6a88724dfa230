// dns_filter_tool explain against a running daemon: each step of the
// decision walk, the verdict that follows, and that asking changes nothing.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/daemon_harness.h"
#include "support/service_suite.h"
#include "support/test_service.h"

namespace {

// Category 7 is selected with Category_risk=40. So casino.example.com (category 7, score 30) is
// blocked and good.example.com (category 3, score 90) passes; the verdict lines below spell this
// out.
const char kServiceData[] = R"({
  "urls": {
    "casino.example.com": {"cats": [[7, 60]], "reputation": 30},
    "good.example.com": {"cats": [[3, 90]], "reputation": 90},
    "both.example.com": {"cats": [[7, 60]], "reputation": 30}
  },
  "unknown": "omit"})";

// This is the same client as the proceed entry added below, so the final ask with this MAC must
// pass.
const unsigned char kMac[6] = {0x02, 0, 0, 0, 0, 0x01};

class ExplainTest : public ServiceSuite<ExplainTest> {
 public:
  static std::string service_data() { return kServiceData; }

 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(service_ready()); }

  // dns_filter_tool explain ARGS...: its exit status and output lines.
  static int explain(DaemonHarness& d, const std::vector<std::string>& args, std::vector<std::string>* lines) {
    // The tool gets the harness root and a 3000 ms timeout before the explain arguments, so every
    // call reaches this daemon.
    std::vector<std::string> argv = {DNSF_BIN_DIR "/dns_filter_tool", "--root", d.path(""), "--timeout-ms", "3000",
                                     "explain"};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string out = d.path("/explain.out");
    ChildProcess child(argv, out);
    const int status = child.started() ? child.wait() : -1;
    // Clearing first means the caller sees only this run's lines, even when the child wrote
    // nothing.
    lines->clear();
    std::istringstream text(d.read_file("/explain.out"));
    for (std::string l; std::getline(text, l);) lines->push_back(l);
    return status;
  }
};

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

TEST_F(ExplainTest, WalksTheDecisionWithoutSideEffects) {
  DaemonHarness::Options o;
  o.config = "Category=7,12\nCategory_risk=40\nAction=block\nWhitelist_profile=1\nBlacklist_profile=1\n";
  o.white_list = "# our own\nwhite.example.com\nboth.example.com\n";
  o.black_list = "black.example.com\n*.ads.example\nboth.example.com\n";
  DaemonHarness d(svc_, o);
  ASSERT_TRUE(d.start()) << d.debug_log();

  // Two answers in the client's cache, and a proceed entry for one client.
  d.query(1, "casino.example.com");
  d.query(2, "good.example.com");
  ASSERT_TRUE(d.verdicts_for({1, 2}));
  ASSERT_EQ(d.control("proceed 02:00:00:00:00:01 casino.example.com"), std::vector<std::string>{"success"});

  // These snapshots of the counters and of the service's request count are compared after every
  // explain has run.
  const std::vector<std::string> stats_before = d.control("statistic all");
  const long lookups_before = svc_->requests("/1.0/url getinfo");

  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> expect;  // lines the output must hold, in order
  };
  const Case cases[] = {
      {{"white.example.com"},
       {"bypass: off", "proceed: no client MAC given, not checked", "white list: line 2: white.example.com",
        "black list: no entry matches", "verdict: pass (white list)"}},
      {{"x.ads.example"},
       {"white list: no entry matches", "black list: line 2: *.ads.example",
        "verdict: block (black list, category Blacklist)"}},
      // The white list is asked first and decides.
      {{"both.example.com"},
       {"white list: line 3: both.example.com", "black list: line 3: both.example.com", "verdict: pass (white list)"}},
      {{"casino.example.com"},
       {"local answer: cache for casino.example.com, score 30, categories 7 Gambling (confidence 60)",
        "selected: risk level 40, action block, categories 7,12",
        "verdict: block (category 7 Gambling, score 30 <= risk level 40)"}},
      {{"good.example.com"},
       {"local answer: cache for good.example.com, score 90, categories 3 News (confidence 90)",
        "verdict: pass (no selected category with score 90 <= risk level 40)"}},
      {{"casino.example.com", "02:00:00:00:00:01"},
       {"proceed: 02:00:00:00:00:01 has a proceed entry for this name", "verdict: pass (proceed entry)"}},
      {{"casino.example.com", "02:00:00:00:00:02"},
       {"proceed: no entry for 02:00:00:00:00:02",
        "verdict: block (category 7 Gambling, score 30 <= risk level 40)"}},
      {{"never.example.net"},
       {"local answer: not known locally", "verdict: unknown: a query would ask the service"}},
  };
  // If an explain consumed the proceed entry or changed the cache, the second round would print
  // different lines and fail.
  for (int round = 0; round < 2; ++round) {  // the second round sees the same: nothing changed
    for (const Case& c : cases) {
      std::vector<std::string> lines;
      ASSERT_EQ(explain(d, c.args, &lines), 0) << joined(lines);
      // at is not reset between expected lines, so each must appear after the previous one. A
      // missing line leaves at at lines.size() and makes every later lookup fail too.
      size_t at = 0;
      for (const std::string& e : c.expect) {
        while (at < lines.size() && lines[at] != e) ++at;
        EXPECT_LT(at, lines.size()) << "missing or out of order: " << e << "\nin:\n" << joined(lines);
      }
      ASSERT_FALSE(lines.empty());
      // rfind(..., 0) returns 0 only when the last line begins with "verdict: ".
      EXPECT_EQ(lines.back().rfind("verdict: ", 0), 0u) << joined(lines);
      for (const std::string& l : lines) EXPECT_LT(l.size(), 128u + 40u) << l;
    }
  }

  // No counter moved, nothing went to the service, the proceed entry is
  // still there.
  EXPECT_EQ(d.control("statistic all"), stats_before);
  EXPECT_EQ(svc_->requests("/1.0/url getinfo"), lookups_before);
  // After all the explain calls, the proceed entry still lets this client through: the name is
  // detected, but the verdict is not bad.
  const dns_verdict_t v = d.ask(3, "casino.example.com", kMac);
  EXPECT_EQ(v.is_detected, 1);
  EXPECT_EQ(v.is_bad, 0);
}

TEST_F(ExplainTest, BadCommandsGetNoReplyAndLongNamesAreCut) {
  DaemonHarness::Options o;
  o.config = "Category=7\nCategory_risk=40\nAction=pass\nBlacklist_profile=1\n";
  const std::string long_entry = std::string(200, 'a') + ".example.com";
  o.black_list = long_entry + "\n";
  DaemonHarness d(svc_, o);
  ASSERT_TRUE(d.start()) << d.debug_log();

  // A bare command, or one followed only by spaces, gets no reply lines at all.
  EXPECT_TRUE(d.control("explain").empty());
  EXPECT_TRUE(d.control("explain   ").empty());
  // The entry is 212 characters (200 'a' plus ".example.com"). Every reply must stay under 128
  // characters, and the black-list line for it must end in "...".
  const std::vector<std::string> replies = d.control("explain " + long_entry);
  ASSERT_FALSE(replies.empty());
  bool cut = false;
  for (const std::string& r : replies) {
    EXPECT_LT(r.size(), 128u) << r;
    if (r.rfind("black list: line 1: aaaa", 0) == 0) cut = r.ends_with("...");
  }
  EXPECT_TRUE(cut) << joined(replies);
  // Action=pass: a listed name is let through, and explain says so.
  EXPECT_EQ(replies.back(), "verdict: pass (black list, but Action=pass lets it through)");
}

}  // namespace
