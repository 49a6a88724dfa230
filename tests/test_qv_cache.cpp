/*
 * Tests Cache, the store of service answers, through a fixture that starts the lcp module and the
 * cache the way the client does. The fixture also installs a settable fake clock and a log hook
 * that captures lines. Answers go in through add (a service reply held in a qv_url_request) or
 * add_db (a key and data), are patched by update_content and update_score, and come back through
 * lookup, which walks the request's lcp candidates and marks hits QV_FLAG_CACHED. The tests pin
 * which stored answer serves which URL, expiry drawn from the statistics module's TTL bias, hit
 * counts reset by each statistics read, no-op behaviour when the budget is off, an oversized
 * budget, and concurrent use. start must run before any other call, and TearDown releases the
 * cache before shutting down the lcp module and removing the hooks.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/md5.h"
#include "base/qv_clock.h"
#include "base/qv_log.h"
#include "base/qv_raii.h"
#include "base/qv_string.h"
#include "net/qv_net.h"
#include "store/qv_cache.h"
#include "update/qv_stats.h"
#include "url/qv_lcp.h"
#include "url/qv_url.h"

namespace {

// Atomic because worker threads read the clock through fake_clock while tests move it. SetUp puts
// it back to this start value.
std::atomic<time_t> FakeNow{1'700'000'000};
time_t fake_clock() { return FakeNow.load(); }

struct LogLine {
  int priority;
  std::string text;
  bool operator==(const LogLine&) const = default;
};
std::mutex LogMtx;
std::vector<LogLine> LogLines;
// Log lines can arrive from several threads, so appends take LogMtx.
void capture(int priority, const char* line) {
  std::lock_guard lock(LogMtx);
  LogLines.push_back({priority, line});
}
// Swaps the lines out for an empty vector, so each call returns only the lines logged since the
// previous one.
std::vector<LogLine> take_log() {
  std::lock_guard lock(LogMtx);
  return std::exchange(LogLines, {});
}

// Lets gtest print LogLine values when a comparison fails.
std::ostream& operator<<(std::ostream& os, const LogLine& l) { return os << l.priority << " " << l.text; }

// Categories fill cc in the given order, each with confidence 90; the remaining fields stay zero.
// The default gives one category, 5.
qv_url_data answer(uint8_t score, uint8_t flags = 0, std::initializer_list<uint8_t> categories = {5}) {
  qv_url_data d{};
  int i = 0;
  for (uint8_t c : categories) d.cc[i++] = {c, 90};
  d.score = score;
  d.flags = flags;
  return d;
}

// A request as the client holds it after acceptance: the URL as given and
// its normalized form.
qv_url_request request(const char* url) {
  // qv_extract_url writes the normalized form into lcp, and a non-zero result is reported together
  // with the URL.
  qv_url_request req{};
  qv_cpystrn(req.url, url, sizeof req.url);
  EXPECT_EQ(qv_extract_url(req.lcp, url, sizeof req.lcp), 0) << url;
  return req;
}

// The key is the MD5 of exactly the text's bytes, without the NUL.
void key_of(const char* text, uint64_t key[2]) { md5_strtokey(text, std::strlen(text), key); }

class CacheLayer : public testing::Test {
 protected:
  void SetUp() override {
    // Resets the clock, installs both hooks, then drains any lines left from earlier tests.
    FakeNow = 1'700'000'000;
    qv_clock_set(fake_clock);
    qv_log_set_hook(capture);
    take_log();
  }
  void TearDown() override {
    // The cache is released before the lcp module it relies on is shut down.
    cache.reset();
    qv_lcp_shutdown();
    qv_log_set_hook(nullptr);
    qv_clock_set(nullptr);
  }

  // The modules a cache lookup relies on, as the client starts them.
  int start(int mode, uint64_t max_cache_mb = 1) {
    qv_init_params params{};
    params.lookup_mode = mode;
    params.max_cache_mb = max_cache_mb;
    params.lcp_loop_limit = 6;
    if (qv_lcp_init(&params) != 0) return -1;
    qv_ttl_reset();  // as building the client's statistics part does
    // A null result means the cache could not be created. With the budget off it is still
    // non-null, as the no-op test shows.
    cache = Cache::start(mode, max_cache_mb);
    if (!cache) return -1;
    cache->get_stats(nullptr);  // harmless
    return 0;
  }

  // The service answered req: what the protocol stores in the request. The
  // service's "lcp" may differ from the request's own normalized URL.
  int answered(const char* url, const qv_url_data& data, const char* service_lcp = "service.example/other") {
    qv_url_request req = request(url);
    // Answers are later found under the URL's own normalized form or its host, so add does not key
    // the answer by this lcp.
    qv_cpystrn(req.lcp, service_lcp, sizeof req.lcp);
    req.data = data;
    // A status of 1 marks the request as answered.
    req.status = 1;
    return cache->add(&req);
  }

  std::shared_ptr<Cache> cache;

  struct Lookup {
    const char* url;
    int hit;
    const char* lcp;  // after the lookup
  };
  void expect_lookups(std::initializer_list<Lookup> lookups, const qv_url_data& stored) {
    for (const auto& l : lookups) {
      SCOPED_TRACE(l.url);
      qv_url_request req = request(l.url);
      // A full snapshot, so that a miss can be checked byte for byte.
      const qv_url_request before = req;
      EXPECT_EQ(cache->lookup(&req, nullptr), l.hit);
      EXPECT_STREQ(req.lcp, l.lcp);
      if (l.hit == 1) {
        EXPECT_EQ(req.status, 1);
        EXPECT_EQ(req.data.score, stored.score);
        EXPECT_EQ(req.data.cc[0].category, stored.cc[0].category);
        EXPECT_EQ(req.data.flags, stored.flags | QV_FLAG_CACHED) << "stored flags kept, CACHED added";
      } else {
        EXPECT_EQ(std::memcmp(&req, &before, sizeof req), 0) << "a miss leaves the request alone";
      }
    }
  }
};

TEST_F(CacheLayer, UrlAnswerServesThatUrlAndEndsTheSearchOfLongerOnes) {
  ASSERT_EQ(start(QV_MODE_REP), 0);
  const qv_url_data d = answer(30);
  ASSERT_EQ(answered("http://www.example.com/a?q=1", d), 1);
  expect_lookups(
      {
          {"example.com/a", 1, "example.com/a"},
          {"example.com/a/b", 0, "example.com/a/b"},  // finds example.com/a: not for the whole host
          {"example.com", 0, "example.com"},
          {"example.com/b", 0, "example.com/b"},
      },
      d);
}

TEST_F(CacheLayer, PathAnswerWithoutOneCatHidesTheHostAnswerBehindIt) {
  ASSERT_EQ(start(QV_MODE_REP), 0);
  // With QV_FLAG_ONE_CAT the answer is keyed by the host. The next answer, without that flag, is
  // keyed by its path.
  ASSERT_EQ(answered("shop.example.com/x", answer(90, QV_FLAG_ONE_CAT)), 1);  // stored under the host
  ASSERT_EQ(answered("shop.example.com/a", answer(10)), 1);
  qv_url_request req = request("shop.example.com/a/b");
  // The search for /a/b meets shop.example.com/a first. That answer is not for the whole host, so
  // the search ends there and the host answer is never reached.
  EXPECT_EQ(cache->lookup(&req, nullptr), 0);
  EXPECT_EQ(req.status, 0);
}

TEST_F(CacheLayer, HostAnswerServesEveryUrlOfExactlyThatHost) {
  ASSERT_EQ(start(QV_MODE_REP), 0);
  const qv_url_data d = answer(70, QV_FLAG_ONE_CAT);
  // Case, scheme and query are all normalized away, leaving the host shop.example.com.
  ASSERT_EQ(answered("https://Shop.Example.com/x?id=4", d), 1);
  expect_lookups(
      {
          {"shop.example.com/y/z", 1, "shop.example.com"},
          {"shop.example.com/x", 1, "shop.example.com"},
          {"shop.example.com", 1, "shop.example.com"},
          {"www2.shop.example.com/y", 0, "www2.shop.example.com/y"},  // not its host
          {"example.com/y", 0, "example.com/y"},
      },
      d);
}

TEST_F(CacheLayer, RegistrableDomainAnswerServesOnlyThatHost) {
  ASSERT_EQ(start(QV_MODE_REP), 0);
  const qv_url_data d = answer(55, QV_FLAG_ONE_CAT);
  ASSERT_EQ(answered("example.com/q", d), 1);
  expect_lookups(
      {
          {"example.com/z", 1, "example.com"},
          {"www.example.com/z/y", 1, "example.com"},  // normalization drops www.
          {"example.com", 1, "example.com"},
          {"a.example.com/z", 0, "a.example.com/z"},
      },
      d);
}

TEST_F(CacheLayer, GivenCandidateContextIsRewoundBeforeUse) {
  ASSERT_EQ(start(QV_MODE_REP), 0);
  ASSERT_EQ(answered("shop.example.com/x", answer(70, QV_FLAG_ONE_CAT)), 1);
  qv_url_request req = request("shop.example.com/a/b");
  qv_lcp_context ctx;
  ASSERT_GT(qv_parse_lcp(&ctx, req.lcp), 0);
  char scratch[QV_URL_LEN];
  // Draining the context leaves it at its end. The hit that follows shows lookup starts it over.
  while (qv_next_lcp(&ctx, scratch, sizeof scratch) == 1) {
  }
  EXPECT_EQ(cache->lookup(&req, &ctx), 1);
  EXPECT_STREQ(req.lcp, "shop.example.com");
}

TEST_F(CacheLayer, AddStoresOnceAndNeedsAKeyText) {
  ASSERT_EQ(start(QV_MODE_REP), 0);
  // add returns 1 when it stores and 0 when the key is already present.
  EXPECT_EQ(answered("example.com/a", answer(30)), 1);
  EXPECT_EQ(answered("example.com/a", answer(99)), 0) << "the first answer stays";
  qv_url_request req = request("example.com/a");
  ASSERT_EQ(cache->lookup(&req, nullptr), 1);
  EXPECT_EQ(req.data.score, 30);

  qv_url_request empty{};
  empty.data = answer(30);
  EXPECT_EQ(cache->add(&empty), 0) << "no URL, no key";
  EXPECT_EQ(cache->add(nullptr), 0);
}

TEST_F(CacheLayer, LifetimeComesFromTheStatisticsModule) {
  ASSERT_EQ(start(QV_MODE_REP), 0);
  int bias[QV_TTL_BIAS_COUNT] = {};
  bias[5] = 2;
  qv_stats_set_ttl_bias_for_test(bias, 1, 0);
  struct Case {
    const char* url;
    qv_url_data data;
    time_t lifetime;
  };
  // Traced: score 50 with category 9 lasts 14400 s. The same score with category 5 gains bias[5] =
  // 2, for 7200 s more. Score 0 lasts 25200 s.
  const Case kCases[] = {
      {"a.example.com/1", answer(50, 0, {9}), 14400},
      {"a.example.com/2", answer(50, 0, {5}), 14400 + 7200},
      {"a.example.com/3", answer(0, 0, {9}), 25200},
  };
  const time_t start_time = FakeNow;
  for (const auto& c : kCases) ASSERT_EQ(answered(c.url, c.data), 1);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    // One second before expiry the entry still hits, and at expiry it misses, so the lifetime
    // bound is exclusive.
    FakeNow = start_time + c.lifetime - 1;
    qv_url_request req = request(c.url);
    EXPECT_EQ(cache->lookup(&req, nullptr), 1);
    FakeNow = start_time + c.lifetime;
    req = request(c.url);
    EXPECT_EQ(cache->lookup(&req, nullptr), 0);
  }
}

// In DSS mode add keys by fqdn. A lookup of any path on that host hits and gets lcp and fqdn set
// to the host, while a subdomain misses.
TEST_F(CacheLayer, DomainModeKeysByHostAndFillsLcpAndFqdn) {
  ASSERT_EQ(start(QV_MODE_DSS), 0);
  qv_url_request answered_req = request("example.com/first");
  qv_cpystrn(answered_req.fqdn, "example.com", sizeof answered_req.fqdn);
  answered_req.data = answer(80);
  answered_req.status = 1;
  ASSERT_EQ(cache->add(&answered_req), 1);
  EXPECT_EQ(cache->add(&answered_req), 0);

  qv_url_request req = request("http://example.com/any/path");
  EXPECT_EQ(cache->lookup(&req, nullptr), 1);
  EXPECT_STREQ(req.lcp, "example.com");
  EXPECT_STREQ(req.fqdn, "example.com");
  EXPECT_EQ(req.data.score, 80);
  // The stored flags were 0, so only QV_FLAG_CACHED shows.
  EXPECT_EQ(req.data.flags, QV_FLAG_CACHED);
  EXPECT_EQ(req.status, 1);

  qv_url_request other = request("shop.example.com/any");
  EXPECT_EQ(cache->lookup(&other, nullptr), 0);

  qv_url_request no_fqdn = request("example.org/x");
  no_fqdn.data = answer(80);
  EXPECT_EQ(cache->add(&no_fqdn), 0) << "empty fqdn, no key";
}

TEST_F(CacheLayer, CreationIsLoggedWithBudgetAndCapacity) {
  struct Case {
    uint64_t mb;
    const char* line;
  };
  // Each start must log exactly one INFO line, giving the budget and the resulting number of
  // entries.
  constexpr Case kCases[] = {
      {1, "Creating 1 MB cache capacity: 22937 entries"},
      {20, "Creating 20 MB cache capacity: 471859 entries"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mb);
    ASSERT_EQ(start(QV_MODE_REP, c.mb), 0);
    EXPECT_EQ(take_log(), (std::vector<LogLine>{{LOG_INFO, c.line}}));
    cache.reset();
  }
}

// get_hits counts lookups that hit; misses are not counted. get_stats hands the count out and
// zeroes it, so the second read shows 0.
TEST_F(CacheLayer, StatisticsReadResetsTheHits) {
  ASSERT_EQ(start(QV_MODE_REP), 0);
  ASSERT_EQ(answered("example.com/a", answer(30)), 1);
  for (int i = 0; i < 2; ++i) {
    qv_url_request req = request("example.com/a");
    ASSERT_EQ(cache->lookup(&req, nullptr), 1);
  }
  qv_url_request miss = request("example.com/b");
  ASSERT_EQ(cache->lookup(&miss, nullptr), 0);
  EXPECT_EQ(cache->get_hits(), 2);
  qv_stats s{};
  cache->get_stats(&s);
  EXPECT_EQ(s.cache_hits, 2u);
  cache->get_stats(&s);
  EXPECT_EQ(s.cache_hits, 0u);
  EXPECT_EQ(cache->get_hits(), 0);
}

TEST_F(CacheLayer, UpdatesChangeOnlyTheirFieldOfAPresentEntry) {
  ASSERT_EQ(start(QV_MODE_DSS), 0);
  uint64_t key[2];
  key_of("example.com", key);
  const qv_url_data from_db = answer(50, QV_FLAG_DB, {5, 6});
  const qv_url_data later = answer(10);
  // add_db also keeps the first answer: a second add for the same key returns 0 and changes
  // nothing.
  ASSERT_EQ(cache->add_db(key, &from_db), 1);
  EXPECT_EQ(cache->add_db(key, &later), 0);

  FakeNow += 100;
  const qv_url_data content = answer(1, QV_FLAG_RTU, {9});
  cache->update_content(key, &content);
  qv_url_request req = request("example.com");
  ASSERT_EQ(cache->lookup(&req, nullptr), 1);
  // update_content replaces the whole category list, so the second category from add_db is gone,
  // while score and flags stay.
  EXPECT_EQ(req.data.cc[0].category, 9);
  EXPECT_EQ(req.data.cc[1].category, 0);
  EXPECT_EQ(req.data.score, 50) << "score kept";
  EXPECT_EQ(req.data.flags, QV_FLAG_DB | QV_FLAG_CACHED) << "flags kept";

  cache->update_score(key, 77);
  req = request("example.com");
  ASSERT_EQ(cache->lookup(&req, nullptr), 1);
  EXPECT_EQ(req.data.score, 77);
  EXPECT_EQ(req.data.cc[0].category, 9) << "categories kept";

  // 100 s plus 14300 s puts the clock exactly 14400 s after add_db, the expiry of a score-50
  // answer, so the updates did not move it.
  FakeNow += 14400 - 100;  // the lifetime of a score-50 answer, from the add
  req = request("example.com");
  EXPECT_EQ(cache->lookup(&req, nullptr), 0) << "updates do not extend the expiry";

  uint64_t absent[2];
  key_of("absent.example", absent);
  cache->update_score(absent, 5);
  cache->update_content(absent, &content);
  // Updates to an absent key are dropped, so add_db still finds the key free.
  EXPECT_EQ(cache->add_db(absent, &content), 1) << "updates create no entry";
}

TEST_F(CacheLayer, CacheOffMakesEveryOperationANoOp) {
  // Zero, all bits set and 2^63 MB all mean off: nothing is created, nothing is logged, and every
  // call stores or finds nothing.
  const uint64_t kOff[] = {0, ~uint64_t{0} /* -1 */, uint64_t{1} << 63};
  for (uint64_t mb : kOff) {
    SCOPED_TRACE(mb);
    ASSERT_EQ(start(QV_MODE_REP, mb), 0);
    EXPECT_TRUE(take_log().empty());
    EXPECT_EQ(answered("example.com/a", answer(30)), 0);
    uint64_t key[2];
    key_of("example.com", key);
    const qv_url_data d = answer(30);
    EXPECT_EQ(cache->add_db(key, &d), 0);
    cache->update_content(key, &d);
    cache->update_score(key, 1);
    qv_url_request req = request("example.com/a");
    EXPECT_EQ(cache->lookup(&req, nullptr), 0);
    EXPECT_EQ(req.status, 0);
  }
  // A Cache that was built but never started refuses adds as well.
  cache = qv_make_shared<Cache>(QV_MODE_REP);  // built, never started
  EXPECT_EQ(answered("example.com/a", answer(30)), 0) << "before a start too";
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Defined under ASan or TSan, from GCC's macros or from clang's __has_feature.
#define QV_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QV_SANITIZED 1
#endif
#endif

#ifndef QV_SANITIZED
// A budget beyond the 32-bit byte count is clamped, not wrapped: with the
// address space limited, creation then fails and says why. Runs in a child.
[[noreturn]] void start_oversized(uint64_t mb) {
  // The first field of /proc/self/statm is the process's total size in pages. The limit is that
  // size in bytes plus 256 MiB, too small for a cache of gigabytes.
  long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  const rlim_t limit = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (rlim_t{256} << 20);
  const rlimit rl{limit, limit};
  // Exit code 2 means the limit could not be set up, which the test counts as a failure.
  if (pages == 0 || setrlimit(RLIMIT_AS, &rl) != 0) std::_Exit(2);
  take_log();
  qv_init_params params{};
  params.max_cache_mb = mb;
  // lookup_mode stays zero, as set by the value-initialized params.
  const int rc = Cache::start(params.lookup_mode, params.max_cache_mb) ? 0 : -1;
  const std::vector<LogLine> want = {
      {LOG_INFO, "Creating 4095 MB cache capacity: 93926195 entries"},
      // The C library's text for ENOMEM (glibc and musl word it differently).
      {LOG_ERR, std::string("Cannot create URL cache: ") + QvErrnoText(ENOMEM).c_str()},
  };
  // _Exit ends the child without running destructors or atexit handlers. The code is 0 only when
  // start failed and the log holds exactly the two expected lines.
  std::_Exit(rc == -1 && take_log() == want ? 0 : 1);
}

// Whether the kernel applies RLIMIT_AS to this process. User-mode emulators
// (qemu-user) accept the limit but do not apply it, since it would bind the
// emulator's own address space; there the oversized cache would really be
// created and zeroed, gigabytes at a time. Probed in a child: a mapping
// larger than the limit must fail.
bool address_space_limit_applies() {
  // The child caps itself at 64 MiB and asks for a 128 MiB PROT_NONE mapping with no reserve. Only
  // a refused mapping shows that the limit holds.
  constexpr rlim_t kLimit = rlim_t{64} << 20;
  const pid_t pid = fork();
  // If fork fails, the limit counts as not applied and the test is skipped.
  if (pid < 0) return false;
  if (pid == 0) {
    const rlimit rl{kLimit, kLimit};
    if (setrlimit(RLIMIT_AS, &rl) != 0) std::_Exit(1);
    void* p = mmap(nullptr, 2 * kLimit, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    std::_Exit(p == MAP_FAILED ? 0 : 1);
  }
  int status = 0;
  // True only when the child exited normally with code 0.
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
#endif

TEST_F(CacheLayer, OversizedBudgetIsClampedAndItsFailureLogged) {
#ifdef QV_SANITIZED
  GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
#else
  if (!address_space_limit_applies()) GTEST_SKIP() << "the address-space limit is not applied here (emulator)";
  // All three budgets are beyond 4095 MB, and each expects the same clamped 4095 MB line.
  for (uint64_t mb : {uint64_t{4096}, uint64_t{5000}, uint64_t{1} << 32}) {
    SCOPED_TRACE(mb);
    // EXPECT_EXIT runs start_oversized in a child, so the address-space limit never touches the
    // test process.
    EXPECT_EXIT(start_oversized(mb), testing::ExitedWithCode(0), "");
  }
#endif
}

// Workers look up, add and update while the statistics thread reads the
// hits and the bias table changes: answers never mix, no hit is lost or
// counted twice, and ThreadSanitizer sees no race.
TEST_F(CacheLayer, ConcurrentUseKeepsAnswersAndCounts) {
  ASSERT_EQ(start(QV_MODE_REP), 0);  // 22937 entries: the keys below overflow it
  constexpr int kWorkers = 4;
  constexpr int kIterations = 10000;
  constexpr int kKeys = 40000;  // about 25000 distinct keys get added
  std::atomic<int> running{kWorkers};
  std::atomic<int> wrong{0};
  // Each worker writes only its own slot. reported is written only by the statistics thread and
  // read after the join.
  std::vector<uint32_t> hits(kWorkers, 0);
  uint32_t reported = 0;

  // Each key i has one fixed answer: score i % 200 and category i % 50 + 1. QV_FLAG_ONE_CAT makes
  // it a host answer, so a hit's lcp must equal the host.
  auto expected = [](int i) { return answer(static_cast<uint8_t>(i % 200), QV_FLAG_ONE_CAT, {uint8_t(i % 50 + 1)}); };
  std::vector<std::thread> threads;
  for (int t = 0; t < kWorkers; ++t) {
    threads.emplace_back([&, t] {
      // Seeds differ per thread, so each thread draws its own repeatable key sequence.
      std::minstd_rand rng(t + 1);
      for (int n = 0; n < kIterations; ++n) {
        const int i = static_cast<int>(rng() % kKeys);
        // Appended, not "h" + ...: g++ 12 -O3 warns falsely (-Wrestrict) on that form.
        std::string host = "h";
        host += std::to_string(i);
        host += ".example.com";
        qv_url_request req = request((host + "/p").c_str());
        const qv_url_data want = expected(i);
        // A hit is checked against the fixed answer. A miss adds it; when two threads add the same
        // key at once, the later add returns 0, which is ignored.
        if (cache->lookup(&req, nullptr) == 1) {
          ++hits[t];
          if (req.data.score != want.score || req.data.cc[0].category != want.cc[0].category ||
              req.data.flags != (QV_FLAG_ONE_CAT | QV_FLAG_CACHED) || host != req.lcp) {
            ++wrong;
          }
        } else {
          req.data = want;
          req.status = 1;
          (void)cache->add(&req);
        }
        // Every seventh round rewrites the entry with the values it already holds, so racing
        // updates can never make a correct answer wrong.
        if (n % 7 == 0) {
          uint64_t key[2];
          key_of(host.c_str(), key);
          cache->update_score(key, want.score);
          cache->update_content(key, &want);
        }
      }
      --running;
    });
  }
  threads.emplace_back([&] {
    int bias[QV_TTL_BIAS_COUNT] = {};
    // Each read zeroes the count. Summing every read, plus one final read after the join, must
    // therefore give exactly the workers' total.
    for (int round = 1; running.load() > 0; ++round) {
      qv_stats s{};
      cache->get_stats(&s);
      reported += s.cache_hits;
      // The changed slot runs over 1 to 50, the same range as the categories, so lifetimes change
      // while entries are added.
      bias[round % 50 + 1] = round % 5;
      qv_stats_set_ttl_bias_for_test(bias, round, 0);
      std::this_thread::yield();
    }
  });
  for (auto& th : threads) th.join();
  qv_stats s{};
  cache->get_stats(&s);
  reported += s.cache_hits;

  EXPECT_EQ(wrong.load(), 0);
  uint32_t total = 0;
  for (uint32_t h : hits) total += h;
  EXPECT_GT(total, 0u);
  EXPECT_EQ(reported, total);
}

}  // namespace
