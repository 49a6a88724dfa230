// The verdict pipeline in process: the pending-query bound and index, the
// category-name command, the order of a query's debug lines and its verdict,
// and the bypass on a clock the test moves. The verdict channel is a pipe; no
// classification client runs (completions are called directly).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "clock.h"
#include "daemon_state.h"
#include "debug.h"
#include "keslog.h"
#include "lists.h"
#include "paths.h"
#include "pipeline.h"
#include "qv_alloc.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Ms = std::chrono::milliseconds;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    use_root(dir_.path());
    daemon_state_reset();
    ASSERT_EQ(pipe2(verdicts_, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(verdicts_[0], F_SETFL, O_NONBLOCK), 0);
    daemon_state().channels.send_resp_fd = verdicts_[1];
    now_ = 1'000'000;
    daemon_set_clock([] { return static_cast<time_t>(now_.load()); }, nullptr);
  }
  void TearDown() override {
    daemon_set_clock(nullptr, nullptr);
    daemon_state_reset();
    close(verdicts_[0]);
    close(verdicts_[1]);
    dnsf_set_root("");
    keslog_set_root(nullptr);
  }

  // The event log follows the root too: a completion that changes the
  // health state writes there, never into the machine's own log.
  static void use_root(const std::string& root) {
    fs::create_directories(root + "/tmp");
    dnsf_set_root(root);
    keslog_set_root(root.c_str());
  }

  std::string log() const { return read_file(dnsf_path(DBG_FILE_NAME)); }

  // The verdicts written so far.
  std::vector<dns_verdict_t> verdicts() const {
    std::vector<dns_verdict_t> out;
    dns_verdict_t v;
    while (read(verdicts_[0], &v, sizeof v) == static_cast<ssize_t>(sizeof v)) out.push_back(v);
    return out;
  }

  static dns_filter_t query(uint32_t pktid, const std::string& fqdn) {
    dns_filter_t q{};
    q.pktid = pktid;
    std::snprintf(q.fqdn, sizeof q.fqdn, "%s", fqdn.c_str());
    return q;
  }

  // The pending queries in arrival order.
  static std::vector<std::pair<uint32_t, std::string>> pending() {
    std::vector<std::pair<uint32_t, std::string>> out;
    const auto held = daemon_state().mutex.lock();
    LIST_FOR_EACH_SAFE(pos, tmp, &held->query_event_list_head) {
      const dns_query_t* q = LIST_ENTRY(pos, dns_query_t, list);
      out.emplace_back(q->info.pktid, q->info.fqdn);
    }
    EXPECT_EQ(out.size(), held->query_event_index.size());
    return out;
  }

  // A completed request with one category pair, as the client hands it over.
  static qv_url_request* answer(uint32_t serial, const char* url, int category, int score) {
    auto* req = static_cast<qv_url_request*>(qv_calloc(1, sizeof(qv_url_request)));
    std::snprintf(req->url, sizeof req->url, "%s", url);
    req->serial = serial;
    req->status = 1;
    req->data.cc[0] = {static_cast<uint8_t>(category), 60};
    req->data.score = static_cast<uint8_t>(score);
    return req;
  }

  TempDir dir_;
  int verdicts_[2] = {-1, -1};
  static std::atomic<long long> now_;
};
std::atomic<long long> PipelineTest::now_{0};

TEST_F(PipelineTest, PendingQueriesAreBoundedAndTheOneBeyondPassesAtOnce) {
  for (uint32_t id = 1; id <= PENDING_MAX; ++id) ASSERT_TRUE(queue_pending(query(id, "p.example"))) << id;
  EXPECT_FALSE(queue_pending(query(90000, "over.example")));

  handle_query(query(90001, "beyond.example"));
  const std::vector<dns_verdict_t> got = verdicts();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].pktid, 90001u);
  EXPECT_EQ(got[0].is_detected, 0);
  EXPECT_EQ(got[0].is_bad, 0);
  EXPECT_NE(log().find("]"
                       "[90001]4096 queries pending, pass FQDN: beyond.example\n"),
            std::string::npos);
  EXPECT_EQ(daemon_state().health.sustained_failed_req_count, 0) << "the bound says nothing about the service";
  EXPECT_EQ(pending().size(), PENDING_MAX);

  // A completion makes room again.
  release_query_node(1);
  EXPECT_TRUE(queue_pending(query(90002, "room.example")));
  EXPECT_EQ(pending().back(), std::make_pair(90002u, std::string("room.example")));
}

TEST_F(PipelineTest, ReleaseTakesTheOldestNodeOfItsPacketId) {
  for (const auto& [id, name] : std::vector<std::pair<uint32_t, const char*>>{
           {5, "first.example"}, {6, "other.example"}, {5, "second.example"}, {5, "third.example"}}) {
    ASSERT_TRUE(queue_pending(query(id, name)));
  }
  using Pending = std::vector<std::pair<uint32_t, std::string>>;
  release_query_node(5);
  EXPECT_EQ(pending(), (Pending{{6, "other.example"}, {5, "second.example"}, {5, "third.example"}}));
  release_query_node(5);
  release_query_node(7);  // not pending: nothing happens
  EXPECT_EQ(pending(), (Pending{{6, "other.example"}, {5, "third.example"}}));
  release_query_node(6);
  release_query_node(5);
  EXPECT_EQ(pending(), Pending{});
  release_query_node(5);
  EXPECT_NE(log().find("]"
                       "[5]query_event_list_head is empty\n"),
            std::string::npos);
}

// The name of a bad verdict's category comes from the table through awk:
// whatever the root's length, from the table itself; a '%' in a name is text;
// a path the shell must not see leaves the number.
TEST_F(PipelineTest, CategoryNameComesFromTheTableWhateverTheRoot) {
  struct Case {
    const char* name;
    std::string subdir;
    std::string table;
    int category;
    const char* want;
  };
  const Case cases[] = {
      {"short root", "/a", "7,Gambling\n12,Adult Content\n", 12, "Adult Content"},
      {"long root", "/" + std::string(150, 'r'), "7,Gambling\n", 7, "Gambling"},
      {"per cent in the name", "/b", "7,100% Gambling %s %d\n", 7, "100% Gambling %s %d"},
      {"path the shell must not see", "/c d", "7,Gambling\n", 7, "7"},
  };
  daemon_state().settings.check_category_idx[7 - 1] = 1;
  daemon_state().settings.check_category_idx[12 - 1] = 1;
  uint32_t serial = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = dir_.path() + c.subdir;
    use_root(root);
    const std::string table = dnsf_path(ID_NAME_TABLE);
    fs::create_directories(fs::path(table).parent_path());
    std::ofstream(table, std::ios::binary) << c.table;
    lookup_callback(answer(++serial, "bad.example.com", c.category, 10), 0);
    const std::vector<dns_verdict_t> got = verdicts();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].pktid, serial);
    EXPECT_EQ(got[0].is_bad, 1);
    EXPECT_STREQ(got[0].category, c.want);
  }
}

// Whoever reads a verdict finds the query's debug lines already in the file:
// the verdict channel is kept full so the completion's write waits, and the
// lines must be there while it does.
TEST_F(PipelineTest, DebugLinesAreWrittenBeforeTheVerdict) {
  ASSERT_EQ(fcntl(verdicts_[1], F_SETFL, O_NONBLOCK), 0);
  const std::vector<char> filler(4096, 'f');
  while (write(verdicts_[1], filler.data(), filler.size()) > 0) {
  }
  ASSERT_EQ(fcntl(verdicts_[1], F_SETFL, 0), 0);

  daemon_state().settings.check_category_idx[7 - 1] = 1;
  auto completion = std::async(std::launch::async, [] { lookup_callback(answer(77, "good.example.com", 3, 90), 0); });
  bool seen = false;
  for (const auto deadline = std::chrono::steady_clock::now() + Ms(5000);
       !seen && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(Ms(5))) {
    seen = log().find("[77]Send result to kernel, is_detected=1, is_bad=0\n") != std::string::npos;
  }
  const std::string at_write = log();
  // Empty the channel so the write can finish.
  std::vector<char> sink(65536);
  while (completion.wait_for(Ms(0)) != std::future_status::ready) {
    (void)!read(verdicts_[0], sink.data(), sink.size());
    std::this_thread::sleep_for(Ms(1));
  }
  completion.get();
  EXPECT_TRUE(seen) << "the lines waited for the verdict";
  for (const char* line :
       {"[77]CLOUD: good.example.com LCP:  FQDN:  CC: 3:60 SC: 90 A1: 0\n", "[77]FQDN(good.example.com) is safe\n"}) {
    EXPECT_NE(at_write.find(line), std::string::npos) << line;
  }
}

// A bypass lasts bypass_time minutes on the daemon's clock; the first query at
// its end goes back to the lists.
TEST_F(PipelineTest, BypassEndsAtItsTime) {
  std::ofstream(dnsf_path(BLK_LIST_FILE), std::ios::binary) << "black.example.com\n";
  update_customized_list(BLK_LIST);
  daemon_state().settings.query_failed_max = 2;
  daemon_state().settings.bypass_time = 10;
  for (int i = 0; i < 3; ++i) check_failed_req_count(FAIL);
  ASSERT_EQ(daemon_state().health.bypass, 1);
  EXPECT_EQ(daemon_state().health.bypass_timestamp, 1'000'000 + 600);

  now_ = 1'000'000 + 599;
  handle_query(query(1, "black.example.com"));
  now_ = 1'000'000 + 600;
  handle_query(query(2, "black.example.com"));
  const std::vector<dns_verdict_t> got = verdicts();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].is_detected, 0) << "a second before its end, still bypassed";
  EXPECT_EQ(got[1].is_bad, 1) << "at its end, the black list decides again";
  EXPECT_STREQ(got[1].category, "Blacklist");
  EXPECT_EQ(daemon_state().health.bypass, 0);
  EXPECT_EQ(daemon_state().stats.total_fqdn_scan, 1u);
  EXPECT_EQ(daemon_state().stats.hit_black_list_count, 1u);
  EXPECT_NE(log().find("[bypass]PKTID: 1, FQDN: black.example.com\n"), std::string::npos);
}

}  // namespace
