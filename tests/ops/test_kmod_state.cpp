// The stand-in's state file: its text and atomic write, and end to end: the
// stand-in counts real traffic, the file appears, and dns_filter_tool metrics
// turns it into metrics that the Prometheus parser accepts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "metrics.h"
#include "state_file.h"
#include "support/child_process.h"
#include "support/kmod_stack.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Ms = std::chrono::milliseconds;

TEST(KmodStateFile, TextAsDocumentedAndReadBack) {
  kmod::KmodStateCounters c;
  c.queries = 18234;
  c.blocked = 412;
  c.passed = 17790;
  c.failed_open = 31;
  c.upstream_errors = 3;
  c.held = 1;
  const std::string text = kmod::state_text(c, 1797139200);
  EXPECT_EQ(text,
            "dns_filter_kmod-state 1\nupdated 1797139200\nqueries 18234\nblocked 412\npassed 17790\n"
            "failed_open 31\nupstream_errors 3\nheld 1\n");
  // The largest values still fit and read back.
  kmod::KmodStateCounters big;
  big.queries = big.blocked = big.passed = big.failed_open = big.upstream_errors = big.held = UINT64_MAX;
  const std::string big_text = kmod::state_text(big, 4102444800);
  EXPECT_LE(big_text.size(), kmod::KMOD_STATE_MAX_BYTES);
  const auto back = metrics::parse_kmod_state(big_text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->queries, UINT64_MAX);
  EXPECT_EQ(back->held, UINT64_MAX);
  EXPECT_EQ(back->updated, 4102444800u);
}

TEST(KmodStateFile, ReplacedWholeReadableByAllNoTemporaryLeft) {
  TempDir dir;
  const std::string path = dir.file("var/run/dns_filter_kmod.state");  // the folder is made
  const mode_t old_umask = ::umask(077);
  ASSERT_EQ(kmod::write_state_file(path, "first\n"), 0);
  ASSERT_EQ(kmod::write_state_file(path, "second\n"), 0);
  ::umask(old_umask);
  EXPECT_EQ(read_text(path), "second\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "monitoring runs as another user";
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(dir.file("var/run"))) entries.push_back(e.path().filename().string());
  EXPECT_EQ(entries, std::vector<std::string>{"dns_filter_kmod.state"});

  // A folder that cannot be made: an error, and the old text is not touched.
  std::ofstream(dir.file("blocker")) << "x";
  errno = 0;
  EXPECT_EQ(kmod::write_state_file(dir.file("blocker/dns_filter_kmod.state"), "text\n"), -1);
  EXPECT_NE(errno, 0);
}

// The stand-in's counters key by key, from the file it leaves at its end.
std::map<std::string, std::string> state_of(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream lines(text);
  for (std::string key, value; lines >> key >> value;) out[key] = value;
  return out;
}

TEST(KmodStateFile, CountsTrafficAndFeedsTheMetrics) {
  TempDir root;
  ScriptedUpstream upstream;
  KmodProcess kmod(root.path(), upstream.port(), {"--verdict-timeout-ms", "300"});
  ASSERT_TRUE(kmod.ready()) << kmod.output();
  const std::string state_path = root.path() + "/var/run/dns_filter_kmod.state";
  // Written once at the start, so monitoring sees the stand-in at once (the
  // write may follow the "listening" line by a moment, longer when emulated).
  for (int i = 0; i < 500 && state_of(read_text(state_path))["queries"].empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(state_of(read_text(state_path))["queries"], "0") << read_text(state_path);

  ChannelPeer peer(root.path());
  ASSERT_TRUE(peer.valid());
  ASSERT_TRUE(peer.settings("60 0 1 0"));  // block bad names

  DnsSocket client(kmod.port(), /*tcp=*/false);
  ASSERT_TRUE(client.valid());
  // One blocked, one passed and answered, one without a verdict that the
  // upstream then leaves unanswered.
  ASSERT_TRUE(client.send(wire_query(1, "bad.example", 1)));
  dns_filter_t rec;
  ASSERT_TRUE(peer.next_record(&rec));
  ASSERT_TRUE(peer.verdict(rec.pktid, 1, 1, "7"));
  EXPECT_FALSE(client.receive().empty());
  // Rewritten while it runs, at its 5 s interval (the stand-in's loop has no
  // clock to inject: this waits for the real one, bounded).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (state_of(read_text(state_path))["blocked"] != "1" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(Ms(50));
  }
  EXPECT_EQ(state_of(read_text(state_path))["blocked"], "1") << read_text(state_path);
  EXPECT_TRUE(kmod.process().running());

  ASSERT_TRUE(client.send(wire_query(2, "ok.example", 1)));
  ASSERT_TRUE(peer.next_record(&rec));
  ASSERT_TRUE(peer.verdict(rec.pktid, 1, 0));
  ScriptedUpstream::Query q;
  ASSERT_TRUE(upstream.receive(&q));
  ASSERT_TRUE(upstream.answer(q, wire_answer(q.msg)));
  EXPECT_FALSE(client.receive().empty());

  ASSERT_TRUE(client.send(wire_query(3, "slow.example", 1)));
  ASSERT_TRUE(peer.next_record(&rec));
  ASSERT_TRUE(upstream.receive(&q));  // forwarded after the verdict time-out
  EXPECT_FALSE(client.receive(Ms(6000)).empty()) << "SERVFAIL after the upstream time-out";

  kmod.process().stop();  // SIGTERM: the file is written once more
  const auto state = state_of(read_text(state_path));
  EXPECT_EQ(state.at("dns_filter_kmod-state"), "1");
  EXPECT_EQ(state.at("queries"), "3");
  EXPECT_EQ(state.at("blocked"), "1");
  EXPECT_EQ(state.at("passed"), "1");
  EXPECT_EQ(state.at("failed_open"), "1");
  EXPECT_EQ(state.at("upstream_errors"), "1");
  EXPECT_EQ(state.at("held"), "0");

  // No daemon runs: the tool says so (exit 1) and still gives the
  // stand-in's metrics.
  fs::create_directories(root.file("tmp"));
  fs::create_directories(root.file("prom"));
  EXPECT_EQ(ChildProcess::run({DNSF_BIN_DIR "/dns_filter_tool", "--root", root.path(), "--timeout-ms", "100",
                               "metrics", "--textfile", root.file("prom")},
                              root.file("tool.out")),
            1);
  const std::string out = root.file("prom/dns_filterd.prom");
  const std::string check = root.file("check.out");
  const int checked = ChildProcess::run(
      {"/usr/bin/python3", DNSF_SOURCE_DIR "/tests/ops/check_metrics.py", out, "--expect", "dns_filterd_up=0",
       "--expect", "dns_filter_kmod_queries_total=3", "--expect", "dns_filter_kmod_blocked_total=1", "--expect",
       "dns_filter_kmod_passed_total=1", "--expect", "dns_filter_kmod_failed_open_total=1", "--expect",
       "dns_filter_kmod_upstream_errors_total=1", "--expect", "dns_filter_kmod_held_queries=0"},
      check);
  EXPECT_EQ(checked, 0) << read_text(check) << read_text(out);
}

}  // namespace
