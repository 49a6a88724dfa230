// `dns_filter_tool metrics`: the reply and file parsers, the exposition text
// (checked with the Prometheus client library's own parser), the atomic
// textfile, and the command against a running daemon.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "metrics.h"
#include "support/child_process.h"
#include "support/daemon_harness.h"
#include "support/service_suite.h"
#include "support/temp_dir.h"
#include "support/test_service.h"

namespace {

namespace fs = std::filesystem;

// Reads the file in binary mode, so NUL bytes and line ends come back unchanged; a file that
// cannot be opened gives an empty string, because nothing is read from the stream.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes it. The
// whole text is therefore on disk before the next line reads it, and any earlier content has been
// truncated away.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Runs a program to its end; its exit status, output in output_file.
int run(const std::vector<std::string>& argv, const std::string& output_file) {
  ChildProcess child(argv, output_file);
  // When the child never started, this returns -1 at once without waiting, so the caller still
  // gets a status to compare and report.
  return child.started() ? child.wait() : -1;
}

// The Prometheus parser and naming checks over file; "" when all holds,
// else what the checker said.
std::string check_exposition(const std::string& file, const std::vector<std::string>& expect = {},
                             const std::vector<std::string>& absent = {}) {
  // Each expectation becomes the pair "--expect NAME=VALUE" and each unwanted name becomes
  // "--absent NAME", in the order given.
  std::vector<std::string> argv = {"/usr/bin/python3", DNSF_SOURCE_DIR "/tests/ops/check_metrics.py", file};
  for (const auto& e : expect) argv.insert(argv.end(), {"--expect", e});
  for (const auto& a : absent) argv.insert(argv.end(), {"--absent", a});
  // The checker's output lands beside the file, for example "all.prom.check". It is read back only
  // on a non-zero status, to build a message such as "exit 1: ...".
  const std::string out = file + ".check";
  const int status = run(argv, out);
  return status == 0 ? std::string() : "exit " + std::to_string(status) + ": " + read_file(out);
}

// ---- replies ------------------------------------------------------------------

TEST(MetricsReplies, EachKnownReplyAndNothingElse) {
  // Each reply string is paired with whether take_reply must accept it.
  struct Case {
    const char* reply;
    bool known;
  };
  // The accepted categories run from Category_1 to Category_200. A value must be a whole number
  // after ": ", fit the daemon's 32-bit counter and carry no trailing letters. The key is compared
  // case-sensitively.
  const Case cases[] = {
      {"Total fqdn scan: 15", true},
      {"White list: 3", true},
      {"Black list: 0", true},
      {"Category_7: 2", true},
      {"Category_200: 9", true},
      {"connected", true},
      {"disconneted", true},
      {"Category_0: 1", false},     // categories count from 1
      {"Category_201: 1", false},   // beyond the daemon's table
      {"Category_7: x", false},
      {"Category_7 2", false},
      {"Total fqdn scan: ", false},
      {"Total fqdn scan: 12abc", false},
      {"Total fqdn scan: 99999999999", false},  // wider than the daemon's counter
      {"total fqdn scan: 1", false},
      {"disconnected", false},  // not the daemon's spelling
      {"success", false},
      {"", false},
  };
  // Every case starts from fresh counters, and answered must equal the return value: an accepted
  // reply marks the daemon as having answered, while a refused one leaves it unmarked.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    metrics::DaemonCounters counters;
    EXPECT_EQ(metrics::take_reply(c.reply, &counters), c.known);
    EXPECT_EQ(counters.answered, c.known);
  }
}

// Category_N is stored at index N-1, so Category_1 goes to category_hits[0] and Category_200 to
// [199]. A category that was never reported stays an empty optional. "disconneted" sets
// cloud_connected to false.
TEST(MetricsReplies, ValuesLandInTheirCounters) {
  metrics::DaemonCounters c;
  for (const char* r : {"Total fqdn scan: 15", "White list: 3", "Black list: 2", "Category_1: 4", "Category_200: 5",
                        "disconneted"}) {
    ASSERT_TRUE(metrics::take_reply(r, &c)) << r;
  }
  EXPECT_EQ(c.scanned, 15u);
  EXPECT_EQ(c.white_hits, 3u);
  EXPECT_EQ(c.black_hits, 2u);
  EXPECT_EQ(c.category_hits[0], 4u);
  EXPECT_EQ(c.category_hits[199], 5u);
  EXPECT_FALSE(c.category_hits[1].has_value());
  EXPECT_EQ(c.cloud_connected, false);
}

// The daemon prints its unsigned 32-bit counters with %d: past 2^31 they come
// out negative, and a counter must not go backwards.
TEST(MetricsReplies, NegativeCountersReadModulo32Bits) {
  // The negative text is read modulo 2^32: -2147483648 becomes 2^32 - 2147483648 = 2147483648, and
  // -1 becomes 4294967295. Below the signed 32-bit range, as with -2147483649, the reply is
  // refused rather than wrapped.
  metrics::DaemonCounters c;
  ASSERT_TRUE(metrics::take_reply("Total fqdn scan: -2147483648", &c));
  EXPECT_EQ(c.scanned, 2147483648u);
  ASSERT_TRUE(metrics::take_reply("Category_3: -1", &c));
  EXPECT_EQ(c.category_hits[2], 4294967295u);
  EXPECT_FALSE(metrics::take_reply("White list: -2147483649", &c));
}

// ---- category names -------------------------------------------------------------

TEST(MetricsCategoryNames, FirstLineForANumberWins) {
  // A trailing \r and the blanks around the number are dropped. Lines are skipped when the number
  // is not a number, is 0 or 201, or has no comma after it. Only the text up to a second comma is
  // kept ("20,A,B" gives "A"). A repeated number keeps its first name, so 7 stays "Gambling".
  const auto names = metrics::parse_category_names(
      "7,Gambling\n12,Adult Content\r\n 3 ,News\nx,Bad\n0,Zero\n201,Too big\n7,Second\n20,A,B\n\n30\n");
  const std::map<int, std::string> want = {{3, "News"}, {7, "Gambling"}, {12, "Adult Content"}, {20, "A"}};
  EXPECT_EQ(names, want);
}

// ---- the stand-in's state file ------------------------------------------------------

TEST(MetricsKmodState, ParsesTheDocumentedFormat) {
  // The unknown "later_key 5" is accepted and ignored, so keys added later do not make the file
  // unreadable.
  const auto s = metrics::parse_kmod_state(
      "dns_filter_kmod-state 1\nupdated 1797139200\nqueries 18234\nblocked 412\npassed 17790\n"
      "failed_open 31\nupstream_errors 3\nheld 1\nlater_key 5\n");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->updated, 1797139200u);
  EXPECT_EQ(s->queries, 18234u);
  EXPECT_EQ(s->blocked, 412u);
  EXPECT_EQ(s->passed, 17790u);
  EXPECT_EQ(s->failed_open, 31u);
  EXPECT_EQ(s->upstream_errors, 3u);
  EXPECT_EQ(s->held, 1u);
}

// Refused inputs: empty text, any version other than 1, a missing version line, and a value that
// is negative, absent, followed by letters, or wider than 64 bits.
TEST(MetricsKmodState, RefusesWhatIsNotIt) {
  const char* bad[] = {
      "",
      "dns_filter_kmod-state 2\nqueries 1\n",   // a version it does not know
      "dns_filter_kmod-state 10\nqueries 1\n",  // nor this one
      "queries 1\n",
      "dns_filter_kmod-state 1\nqueries -1\n",
      "dns_filter_kmod-state 1\nqueries\n",
      "dns_filter_kmod-state 1\nheld 1x\n",
      "dns_filter_kmod-state 1\nblocked 99999999999999999999999\n",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(metrics::parse_kmod_state(text).has_value());
  }
  // A version line alone is accepted with every counter at zero, and it needs no trailing newline.
  EXPECT_TRUE(metrics::parse_kmod_state("dns_filter_kmod-state 1").has_value());  // all zero
}

// ---- the exposition text ------------------------------------------------------------

TEST(MetricsRender, ADaemonThatDidNotAnswerIsDown) {
  // With no daemon counters, no names and no state, only the up gauge is written, at 0, together
  // with its HELP and TYPE lines.
  const std::string text = metrics::render({}, {}, std::nullopt);
  EXPECT_EQ(text,
            "# HELP dns_filterd_up Whether dns_filterd answered on its control socket (1) or not (0).\n"
            "# TYPE dns_filterd_up gauge\n"
            "dns_filterd_up 0\n");
}

TEST(MetricsRender, LabelValuesAreEscaped) {
  EXPECT_EQ(metrics::escape_label(R"(a"b\c)"
                                  "\nd"),
            R"(a\"b\\c\nd)");
  EXPECT_EQ(metrics::escape_label("Adult Content"), "Adult Content");
}

// Everything at once, with awkward category names, through the client
// library's parser.
TEST(MetricsRender, FullTextParsesAndFollowsConventions) {
  // "Black list: -1" must come out as 4294967295 in the rendered text. Category 12 is rendered
  // even with a zero count, and category 20 has no entry in names, so its name label is empty.
  metrics::DaemonCounters c;
  for (const char* r : {"Total fqdn scan: 100", "White list: 3", "Black list: -1", "Category_7: 2", "Category_12: 0",
                        "Category_13: 1", "Category_20: 1", "connected"}) {
    ASSERT_TRUE(metrics::take_reply(r, &c));
  }
  const std::map<int, std::string> names = {{7, "Gambling"}, {12, "Say \"hi\" \\ there"}, {13, "Ünïcode"}};
  metrics::KmodState k;
  k.updated = 1797139200;
  k.queries = 10;
  k.blocked = 2;
  k.passed = 7;
  k.failed_open = 1;
  k.upstream_errors = 0;
  k.held = 3;
  TempDir dir;
  const std::string file = dir.file("all.prom");
  // The text goes to disk because the checker reads a file, not standard input.
  write_file(file, metrics::render(c, names, k));
  EXPECT_EQ(check_exposition(file,
                             {"dns_filterd_up=1", "dns_filterd_queries_scanned_total=100",
                              "dns_filterd_whitelist_hits_total=3", "dns_filterd_blacklist_hits_total=4294967295",
                              R"(dns_filterd_category_hits_total{category="7",name="Gambling"}=2)",
                              R"(dns_filterd_category_hits_total{category="12",name="Say "hi" \ there"}=0)",
                              R"(dns_filterd_category_hits_total{category="13",name="Ünïcode"}=1)",
                              R"(dns_filterd_category_hits_total{category="20",name=""}=1)",
                              "dns_filterd_cloud_connected=1", "dns_filter_kmod_queries_total=10",
                              "dns_filter_kmod_blocked_total=2", "dns_filter_kmod_passed_total=7",
                              "dns_filter_kmod_failed_open_total=1", "dns_filter_kmod_upstream_errors_total=0",
                              "dns_filter_kmod_held_queries=3",
                              "dns_filter_kmod_state_updated_timestamp_seconds=1797139200"}),
            "");
}

// ---- the textfile ------------------------------------------------------------------

TEST(MetricsTextfile, ReplacedWholeReadableAndNoTemporaryLeft) {
  // Under umask 077 a plainly created file would get mode 0600. The 0644 check below therefore
  // requires write_textfile to set the mode itself. The second write must replace the first whole
  // and leave no temporary file in the folder.
  TempDir dir;
  const mode_t old_umask = ::umask(077);
  ASSERT_TRUE(metrics::write_textfile(dir.path(), "x.prom", "first\n"));
  ASSERT_TRUE(metrics::write_textfile(dir.path(), "x.prom", "second\n"));
  ::umask(old_umask);
  EXPECT_EQ(read_file(dir.file("x.prom")), "second\n");
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("x.prom").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "the collector runs as another user";
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(dir.path())) entries.push_back(e.path().filename().string());
  EXPECT_EQ(entries, std::vector<std::string>{"x.prom"});
}

// For a folder that does not exist, write_textfile returns false and names the path on stderr. It
// creates nothing, not even the folder itself.
TEST(MetricsTextfile, MissingFolderFailsAndWritesNothing) {
  TempDir dir;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(metrics::write_textfile(dir.file("absent"), "x.prom", "text\n"));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("absent"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// ---- against a running daemon ----------------------------------------------------------

const char kServiceData[] = R"({
  "urls": {
    "casino.example.com": {"cats": [[7, 60]], "reputation": 30},
    "adult.example.com": {"cats": [[12, 70]], "reputation": 10},
    "good.example.com": {"cats": [[3, 90]], "reputation": 90}
  },
  "unknown": "omit"})";

// The service data gives categories 7, 12 and 3 to three names, matching the daemon configuration
// used below.
class MetricsDaemonTest : public ServiceSuite<MetricsDaemonTest> {
 public:
  static std::string service_data() { return kServiceData; }

 protected:
  // Each test begins only after the shared service is ready; a fatal failure there ends the test
  // before any daemon starts.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(service_ready()); }

  // dns_filter_tool metrics ARGS... against the daemon's root; exit status.
  static int metrics_command(DaemonHarness& d, const std::vector<std::string>& args, const std::string& out) {
    // The global --root option comes before the "metrics" subcommand, and the caller's arguments
    // follow it. d.path("") is the daemon's root folder.
    std::vector<std::string> argv = {DNSF_BIN_DIR "/dns_filter_tool", "--root", d.path("")};
    argv.emplace_back("metrics");
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, out);
  }
};

TEST_F(MetricsDaemonTest, CountersOfARunningDaemonAndTheStandIn) {
  DaemonHarness::Options o;
  // Categories 7 and 12 are filtered with the block action, and the white and black list profiles
  // are switched on.
  o.config = "Category=7,12\nCategory_risk=40\nAction=block\nWhitelist_profile=1\nBlacklist_profile=1\n";
  o.white_list = "white.example.com\n";
  o.black_list = "black.example.com\n*.ads.example\n";
  o.id_name_table = "7,Gambling\n12,Adult \"18+\"\n";
  DaemonHarness d(svc_, o);
  ASSERT_TRUE(d.start()) << d.debug_log();

  const std::pair<uint32_t, const char*> queries[] = {
      {1, "white.example.com"}, {2, "black.example.com"}, {3, "x.ads.example"},
      {4, "casino.example.com"}, {5, "adult.example.com"}, {6, "good.example.com"},
  };
  // The six queries give one whitelist hit, two blacklist hits (one exact name and one through the
  // wildcard), one hit each for categories 7 and 12, and one category 3 name outside the
  // configured set.
  for (const auto& [id, name] : queries) d.query(id, name);
  ASSERT_TRUE(d.verdicts_for({1, 2, 3, 4, 5, 6}));
  d.write_file("/var/run/dns_filter_kmod.state",
               "dns_filter_kmod-state 1\nupdated 1797139200\nqueries 6\nblocked 4\npassed 2\n"
               "failed_open 0\nupstream_errors 0\nheld 0\n");

  const std::string out = d.path("/metrics.out");
  ASSERT_EQ(metrics_command(d, {}, out), 0) << read_file(out);
  // Category 3 is absent from the name table, so its name label is empty and its count is 0; the
  // quotes in the name "Adult \"18+\"" must survive escaping.
  EXPECT_EQ(check_exposition(out,
                             {"dns_filterd_up=1", "dns_filterd_queries_scanned_total=6",
                              "dns_filterd_whitelist_hits_total=1", "dns_filterd_blacklist_hits_total=2",
                              R"(dns_filterd_category_hits_total{category="7",name="Gambling"}=1)",
                              R"(dns_filterd_category_hits_total{category="12",name="Adult "18+""}=1)",
                              R"(dns_filterd_category_hits_total{category="3",name=""}=0)",
                              "dns_filterd_cloud_connected=1", "dns_filter_kmod_queries_total=6",
                              "dns_filter_kmod_blocked_total=4"}),
            "");
  // Every category the daemon counts, once.
  const std::string text = read_file(out);
  // Only lines that start with the metric name right after a newline are counted, so the HELP and
  // TYPE lines, which start with "#", are left out. The total of 200 means categories 1 to 200,
  // each exactly once.
  size_t category_lines = 0;
  for (size_t pos = text.find("\ndns_filterd_category_hits_total{"); pos != std::string::npos;
       pos = text.find("\ndns_filterd_category_hits_total{", pos + 1)) {
    ++category_lines;
  }
  EXPECT_EQ(category_lines, 200u);

  // The textfile holds the same text, and the daemon's control socket is
  // left as it was (no own socket of the tool remains).
  const std::string collector = d.path("/collector");
  fs::create_directories(collector);
  ASSERT_EQ(metrics_command(d, {"--textfile", collector}, d.path("/textfile.out")), 0)
      << read_file(d.path("/textfile.out"));
  EXPECT_EQ(read_file(collector + "/dns_filterd.prom"), text);
  EXPECT_EQ(read_file(d.path("/textfile.out")), "");
  // No entry in the daemon's /tmp may begin with "dns_filter_tool.", which shows that the tool's
  // own socket was removed.
  for (const auto& e : fs::directory_iterator(d.path("/tmp"))) {
    EXPECT_EQ(e.path().filename().string().rfind("dns_filter_tool.", 0), std::string::npos) << e.path();
  }

  // A malformed state file is skipped, with a word on stderr.
  d.write_file("/var/run/dns_filter_kmod.state", "queries 6\n");
  // Without its version line the state file is refused. The exit status stays 0, the notice about
  // it lands in the same output file as the metrics, and no dns_filter_kmod_ metric is written.
  ASSERT_EQ(metrics_command(d, {}, out), 0);
  EXPECT_NE(read_file(out).find("ignoring malformed"), std::string::npos);
  EXPECT_EQ(read_file(out).find("dns_filter_kmod_"), std::string::npos);

  // Output that cannot be written whole is a failure, not a short scrape.
  EXPECT_EQ(metrics_command(d, {}, "/dev/full"), 1);

  // A daemon that is gone: up 0 in the textfile too, exit status 1.
  d.process().stop();
  // After the daemon stops, the tool exits with 1 but still replaces the textfile: up is 0 and the
  // scanned counter is absent.
  ASSERT_EQ(metrics_command(d, {"--textfile", collector}, d.path("/down.out")), 1);
  const std::string down = collector + "/dns_filterd.prom";
  EXPECT_EQ(check_exposition(down, {"dns_filterd_up=0"}, {"dns_filterd_queries_scanned_total"}), "");
}

// Each argument list (--textfile without a folder, --textfile with an empty folder, or extra
// words) must exit with 2 and print a usage line.
TEST(MetricsCommand, UsageErrors) {
  TempDir dir;
  const std::string out = dir.file("out");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"metrics", "--textfile"}, {"metrics", "--textfile", ""}, {"metrics", "extra"},
           {"metrics", "--textfile", "/tmp", "more"}}) {
    std::vector<std::string> argv = {DNSF_BIN_DIR "/dns_filter_tool", "--root", dir.path()};
    argv.insert(argv.end(), args.begin(), args.end());
    SCOPED_TRACE(args.back());
    EXPECT_EQ(run(argv, out), 2);
    EXPECT_NE(read_file(out).find("usage:"), std::string::npos);
  }
}

}  // namespace
