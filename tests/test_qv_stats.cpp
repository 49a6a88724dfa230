/*
 * Checks the statistics part: the answer lifetime from score bands plus per-category hour biases,
 * clamped between two hours and the unsigned maximum; the trust score as a truncated running
 * average; the zeroed snapshot with clock and bias version; cache hits read once through a counter
 * reader; and a failed post. A fixed clock and a log hook are installed before each Stats is built
 * and removed after it is destroyed. Stats is built with no service, so posting cannot connect.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/md5.h"
#include "base/qv_clock.h"
#include "base/qv_log.h"
#include "net/qv_net.h"
#include "store/qv_cache.h"
#include "update/qv_stats.h"
#include "url/qv_lcp.h"

namespace {

// Fixed time; the snapshot's up_time reports it unchanged.
std::atomic<time_t> FakeNow{1'700'000'000};
time_t fake_clock() { return FakeNow.load(); }

std::vector<std::string> LogLines;
// Keeps every log line so a test can search for a given message.
void capture(int /*priority*/, const char* line) { LogLines.emplace_back(line); }

qv_url_data answer(uint8_t score, std::initializer_list<uint8_t> categories) {
  qv_url_data d{};
  int i = 0;
  // Each category gets confidence 80; the slots after the list stay zero and end it.
  for (uint8_t c : categories) d.cc[i++] = {c, 80};
  d.score = score;
  return d;
}

class StatsTest : public testing::Test {
 protected:
  void SetUp() override {
    qv_clock_set(fake_clock);
    LogLines.clear();
    qv_log_set_hook(capture);
    stats_ = std::make_unique<Stats>(nullptr, nullptr);
  }
  void TearDown() override {
    // The Stats object is destroyed while the fake clock and log hook are still installed.
    stats_.reset();
    qv_log_set_hook(nullptr);
    qv_clock_set(nullptr);
  }

  // Bias in hours for the listed categories, 0 for the others.
  static void set_bias(std::initializer_list<std::pair<int, int>> hours, int major = 1, int minor = 0) {
    // Indexed by category; categories without a listed bias get 0 hours.
    int table[QV_TTL_BIAS_COUNT] = {};
    for (auto [category, h] : hours) table[category] = h;
    qv_stats_set_ttl_bias_for_test(table, major, minor);
  }

  // A statistics part with no service: its posts cannot connect.
  std::unique_ptr<Stats> stats_;
};

TEST_F(StatsTest, LifetimeBaseFollowsTheScoreBands) {
  struct Case {
    uint8_t score;
    unsigned ttl;
  };
  // Bands by score: below 20 gives 7 h (25200), 20-39 gives 5 h, 40-59 gives 4 h, 60-79 gives 5 h
  // again, and 80 and above, up to 255, give 7 h.
  constexpr Case kCases[] = {
      {0, 25200},  {19, 25200}, {20, 18000}, {39, 18000}, {40, 14400},  {50, 14400},
      {59, 14400}, {60, 18000}, {79, 18000}, {80, 25200}, {100, 25200}, {255, 25200},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(int{c.score});
    const qv_url_data d = answer(c.score, {});
    EXPECT_EQ(qv_stats_get_ttl_data(&d), c.ttl);
  }
}

TEST_F(StatsTest, MissingAnswerOrRequest) {
  EXPECT_EQ(qv_stats_get_ttl_data(nullptr), 0u);
  // A missing request falls back to HOURS_6, while missing data gives 0.
  EXPECT_EQ(qv_stats_get_ttl(nullptr), HOURS_6);
  qv_url_request req{};
  req.data = answer(50, {});
  EXPECT_EQ(qv_stats_get_ttl(&req), 14400u) << "a request's lifetime is its answer's";
}

TEST_F(StatsTest, CategoryBiasIsAddedUpToTheFirstEmptySlot) {
  // Category 99 is the highest with a bias; categories 100 and above are skipped.
  set_bias({{5, 2}, {12, 3}, {7, -10}, {8, -1}, {99, 1}});
  struct Case {
    const char* name;
    qv_url_data data;
    unsigned ttl;
  };
  // For example, score 50 has a 4 h base; adding -10 h gives -6 h, so the two-hour floor applies.
  const Case kCases[] = {
      {"one category", answer(0, {5}), 25200 + 2 * 3600},
      {"two categories", answer(0, {5, 12}), 25200 + 5 * 3600},
      {"walk stops at category 0", answer(0, {5, 0, 12}), 25200 + 2 * 3600},
      {"empty first slot", answer(0, {0, 5}), 25200},
      {"category 99 is the last with a bias", answer(0, {99}), 25200 + 3600},
      {"categories of 100 and above add nothing", answer(0, {100, 150, 255, 5}), 25200 + 2 * 3600},
      {"floor of two hours", answer(50, {7}), 7200},
      {"negative bias above the floor", answer(0, {8}), 25200 - 3600},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qv_stats_get_ttl_data(&c.data), c.ttl);
  }
}

TEST_F(StatsTest, ExtremeBiasesNeitherOverflowNorWrap) {
  // INT_MAX twice saturates at UINT_MAX instead of wrapping. INT_MIN five times stops at the
  // two-hour floor.
  set_bias({{1, INT_MAX}, {2, INT_MAX}, {3, INT_MIN}});
  const qv_url_data high = answer(0, {1, 2});
  EXPECT_EQ(qv_stats_get_ttl_data(&high), UINT_MAX);
  const qv_url_data low = answer(0, {3, 3, 3, 3, 3});
  EXPECT_EQ(qv_stats_get_ttl_data(&low), HOURS_2);
}

TEST_F(StatsTest, InitResetsTheBiasAndItsVersion) {
  // Version 3.4 is stored with the table and reported by the snapshot.
  set_bias({{5, 2}}, 3, 4);
  qv_stats s;
  stats_->get(&s);
  EXPECT_EQ(s.major, 3u);
  EXPECT_EQ(s.minor, 4u);
  // A new Stats drops both the bias and its version.
  stats_ = std::make_unique<Stats>(nullptr, nullptr);
  const qv_url_data d = answer(0, {5});
  EXPECT_EQ(qv_stats_get_ttl_data(&d), 25200u);
  stats_->get(&s);
  EXPECT_EQ(s.major, 0u);
  EXPECT_EQ(s.minor, 0u);
}

TEST_F(StatsTest, TrustScoreIsTheRunningAverageTruncatedTowardZero) {
  struct Case {
    const char* name;
    std::vector<int> scores;
    uint32_t trust;
  };
  // The sum is divided by the count: (10+21)/2 = 15, (0+100+50+30)/4 = 45, and (-3-4)/2 = -3,
  // which reads back as its unsigned wrap.
  const Case kCases[] = {
      {"none", {}, 0},
      {"one", {50}, 50},
      {"average", {10, 21}, 15},
      {"truncated", {99, 100}, 99},
      {"several", {0, 100, 50, 30}, 45},
      {"negative truncates toward zero", {-3, -4}, static_cast<uint32_t>(-3)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh Stats so earlier scores do not add in.
    stats_ = std::make_unique<Stats>(nullptr, nullptr);
    for (int rep : c.scores) stats_->update_rep_score(rep);
    qv_stats s;
    stats_->get(&s);
    EXPECT_EQ(s.trust_score, c.trust);
  }
}

TEST_F(StatsTest, SnapshotIsZeroedAndCarriesClockAndVersion) {
  set_bias({}, 2, 7);
  qv_stats s;
  // Filling with 0xab makes any field the snapshot leaves unset show up.
  std::memset(&s, 0xab, sizeof s);
  stats_->get(&s);
  EXPECT_EQ(s.up_time, 1'700'000'000u);
  EXPECT_EQ(s.major, 2u);
  EXPECT_EQ(s.minor, 7u);
  EXPECT_EQ(s.db_hits, 0u);
  EXPECT_EQ(s.cache_size, 0u);
  EXPECT_EQ(s.guest_score, 0u);
  EXPECT_EQ(s.trust_score, 0u);
  // A null snapshot is ignored.
  stats_->get(nullptr);  // ignored
}

TEST_F(StatsTest, SnapshotTakesTheCacheHitsOnce) {
  qv_init_params params{};
  params.lookup_mode = QV_MODE_DSS;
  params.max_cache_mb = 1;
  params.lcp_loop_limit = 6;
  ASSERT_EQ(qv_lcp_init(&params), 0);
  const std::shared_ptr<Cache> cache = Cache::start(params.lookup_mode, params.max_cache_mb);
  ASSERT_TRUE(cache);
  uint64_t key[2];
  // The key for the 11-character host, as add_db expects it.
  md5_strtokey("example.com", 11, key);
  const qv_url_data d = answer(90, {5});
  ASSERT_EQ(cache->add_db(key, &d), 1);
  // The client installs the cache's reader when it starts; so does this test.
  struct CacheCounters final : CounterSource {
    explicit CacheCounters(Cache& c) : cache(c) {}
    void add_counters(qv_stats* stats) override { cache.get_stats(stats); }
    Cache& cache;
  } cache_counters(*cache);
  CounterSource* const readers[] = {&cache_counters};
  stats_->set_counter_readers(readers);
  qv_stats s;
  // Reading takes the counters, so hits left over from other tests are dropped here.
  stats_->get(&s);  // forget hits of earlier tests
  for (int i = 0; i < 3; ++i) {
    qv_url_request req{};
    std::strcpy(req.lcp, "example.com");
    ASSERT_EQ(cache->lookup(&req, nullptr), 1);
  }
  stats_->get(&s);
  EXPECT_EQ(s.cache_hits, 3u);
  stats_->get(&s);
  // The second read finds nothing, because the first one took the three hits.
  EXPECT_EQ(s.cache_hits, 0u);
  // The readers are cleared before cache_counters and the cache go out of scope.
  stats_->set_counter_readers({});
  qv_lcp_shutdown();
}

// Without a reachable service the post fails: the period's statistics are
// gone (their counters were read), the bias table stays.
TEST_F(StatsTest, FailedPostLosesThePeriodAndKeepsTheBias) {
  set_bias({{5, 1}});
  stats_->update_rep_score(40);
  // Posting fails with -1, because Stats has no service.
  EXPECT_EQ(stats_->post_update(), -1);
  EXPECT_NE(std::find(LogLines.begin(), LogLines.end(), "qv_proto_post_stats: Error posting stats"), LogLines.end());
  qv_stats s;
  stats_->get(&s);
  // The score 40 was read for the post and is gone, so the trust score is back to 0.
  EXPECT_EQ(s.trust_score, 0u);
  const qv_url_data d = answer(90, {5});
  // The bias survives: score 90 gives a 7 h base plus 1 h for category 5.
  EXPECT_EQ(qv_stats_get_ttl_data(&d), 25200u + 3600u);
}

}  // namespace
