/*
 * Exercises the icache C API through GoogleTest: sizing from a byte budget, table-size choice,
 * add, lookup, expiry, removal, purge, eviction, the hex-string variants, statistics and argument
 * checks. The cache reads time from FakeNow through qv_clock_set, so tests move the clock with
 * advance instead of sleeping. The fixture installs the hook before creating each cache and
 * removes it in TearDown. Each cache is owned by a CachePtr, which calls icache_destroy. Keys come
 * from key(), so tests can put several keys in one chain by stepping i by table_size.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "base/md5.h"
#include "base/qv_clock.h"
#include "store/icache.h"

// The out-of-memory case asks for an allocation no machine grants; the
// sanitizers' allocators must report it as a null result, like the C library.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }

namespace {

// Byte budgets in the capacity tests are given in MiB and multiplied by this.
constexpr uint32_t kMiB = 1048576;

// Current time as seen by the cache once fake_clock is installed; the fixture resets it to
// 1,000,000 before each test so expiries start from the same base.
std::atomic<time_t> FakeNow{1'000'000};
time_t fake_clock() { return FakeNow.load(); }

// Deleter for CachePtr, so each cache is released with icache_destroy when a test ends or reset()
// replaces it.
struct CacheFree {
  void operator()(icache* c) const { icache_destroy(c); }
};
using CachePtr = std::unique_ptr<icache, CacheFree>;

// Builds an answer whose score and first category both come from score, so a test can tell which
// add an entry came from; the category is score % 99 + 1, so 10 gives 11 and stays within 1..99.
qv_url_data answer(uint8_t score) {
  qv_url_data d{};
  d.cc[0] = {static_cast<uint8_t>(score % 99 + 1), 90};
  d.score = score;
  return d;
}

// Distinct keys; key[1] (the chain index) is i, so key(i) lands in slot i % table_size.
struct Key {
  uint64_t w[2];
};
// Word 0 combines i with the tag by an odd multiplier and XOR, so distinct i under one tag give
// distinct first words; word 1 stays i for chain placement.
Key key(uint64_t i, uint64_t tag = 0x5eed) { return Key{{tag ^ (i * 0x9e3779b97f4a7c15u), i}}; }

// For 1 MiB, using the footprint formula asserted in AnalyzeCountsChainLengths, 40·22937 +
// 8·(16381+5) = 1,048,568 bytes, 8 under the budget, so a 22938th entry would not fit.
TEST(IcacheCapacity, BudgetTableHolds) {
  struct Case {
    uint32_t mib;
    uint32_t capacity;
    uint32_t table_size;
  };
  constexpr Case kCases[] = {
      {1, 22937, 16381}, {5, 117966, 65521}, {10, 235928, 131071}, {20, 471859, 262139}, {64, 1468006, 1048573},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.mib << " MiB");
    const uint32_t capacity = icache_calc_record_count(c.mib * kMiB);
    EXPECT_EQ(capacity, c.capacity);
    CachePtr cache(icache_create(capacity));
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(cache->table_size, c.table_size);
    EXPECT_EQ(cache->record_limit, c.capacity);
  }
}

TEST(IcacheCapacity, SmallAndHugeBudgetsNeverWrap) {
  struct Case {
    uint32_t bytes;
    uint32_t capacity;
  };
  // 2048 is exactly 8·(251+5), the smallest table's overhead with room for no entry, and 2088 adds
  // one 40-byte entry. For the largest budget, 8·(67108859+5) = 536,870,912 leaves 3,758,096,383
  // bytes, which hold 93,952,409 entries, so the count stays within 32 bits.
  constexpr Case kCases[] = {
      {0, 0},
      {39, 0},
      {40, 0},
      {2047, 0},  // not even the smallest table fits
      {2048, 0},
      {2087, 0},
      {2088, 1},                // record + table, then entries of 40 bytes
      {0xffffffffu, 93952409},  // table 67108859
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(icache_calc_record_count(c.bytes), c.capacity);
  }
}

// Capacities below 251 still get a 251-slot table, and 508 rounds down to 251 because 509 is the
// next listed size.
TEST(IcacheCreate, TableIsTheLargestListedPrimeNotAboveTheCapacity) {
  struct Case {
    uint32_t capacity;
    uint32_t table_size;
  };
  constexpr Case kCases[] = {
      {0, 251}, {1, 251}, {251, 251}, {508, 251}, {509, 509}, {1020, 509}, {1021, 1021}, {16381, 16381},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.capacity);
    CachePtr cache(icache_create(c.capacity));
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(cache->table_size, c.table_size);
    EXPECT_EQ(cache->ttl, 86400u);
    EXPECT_EQ(cache->record_count, 0u);
    icache_stats st;
    ASSERT_EQ(icache_analyze(cache.get(), &st), 0);
    EXPECT_EQ(st.buckets_allocated, c.capacity) << "every entry starts free";
    EXPECT_EQ(st.table_used, 0u);
  }
}

TEST(IcacheCreate, ImpossibleCapacityFailsWithEnomem) {
  // errno is cleared so the check sees only the value set by the failed create.
  errno = 0;
  EXPECT_EQ(icache_create(0xffffffffu), nullptr);  // 160 GiB of entries
  EXPECT_EQ(errno, ENOMEM);
}

class IcacheTest : public testing::Test {
 protected:
  static constexpr uint32_t kCapacity = 1000;  // table 509

  void SetUp() override {
    FakeNow = 1'000'000;
    // The hook is installed before the cache exists so every time the cache reads comes from
    // FakeNow.
    qv_clock_set(fake_clock);
    cache_.reset(icache_create(kCapacity));
    ASSERT_NE(cache_, nullptr);
  }
  // Restores the default clock so tests outside the fixture do not read the fake time.
  void TearDown() override { qv_clock_set(nullptr); }

  static void advance(time_t seconds) { FakeNow += seconds; }

  // Returns icache_add's result: 0 for a new entry, 1 when the key is already present, -1 on
  // error.
  int add(uint64_t i, uint32_t ttl, uint8_t score = 7) {
    const qv_url_data d = answer(score);
    return icache_add(cache_.get(), key(i).w, &d, ttl);
  }
  qv_url_data* find(uint64_t i) { return icache_lookup(cache_.get(), key(i).w); }
  uint32_t count() const { return cache_->record_count; }

  void fill(uint64_t first, uint64_t n, uint32_t ttl) {
    for (uint64_t i = first; i < first + n; ++i) ASSERT_EQ(add(i, ttl), 0) << i;
  }

  CachePtr cache_;
};

// The second add at t+50 returns 1 and changes nothing. The entry keeps score 10 and its expiry of
// t+100, so it is gone at t+100.
TEST_F(IcacheTest, AddingAKeyTwiceKeepsTheFirstAnswerAndExpiry) {
  ASSERT_EQ(add(1, 100, 10), 0);
  advance(50);
  EXPECT_EQ(add(1, 1000, 20), 1);
  EXPECT_EQ(count(), 1u);
  ASSERT_NE(find(1), nullptr);
  EXPECT_EQ(find(1)->score, 10);
  EXPECT_EQ(find(1)->cc[0].category, answer(10).cc[0].category);
  advance(50);
  EXPECT_EQ(find(1), nullptr) << "the second add did not extend the expiry";
}

// An entry is gone once now reaches add time plus lifetime. Entry 2, added at t0 with the default
// 86400, is found at t0+86399 and gone at t0+86400. errno is set to 42 first to prove that a miss
// resets it to 0.
TEST_F(IcacheTest, EntryExpiresAfterItsLifetimeAndLeavesOnLookup) {
  ASSERT_EQ(add(1, 1), 0);
  ASSERT_EQ(add(2, 0), 0);  // the cache's default lifetime
  EXPECT_NE(find(1), nullptr);
  advance(2);
  errno = 42;
  EXPECT_EQ(find(1), nullptr);
  EXPECT_EQ(errno, 0) << "expired is simply absent";
  EXPECT_EQ(count(), 1u);
  icache_stats st;
  ASSERT_EQ(icache_analyze(cache_.get(), &st), 0);
  EXPECT_EQ(st.buckets_allocated, kCapacity) << "the expired entry went back to the free list";

  advance(86400 - 3);
  EXPECT_NE(find(2), nullptr);
  advance(1);
  EXPECT_EQ(find(2), nullptr) << "default lifetime 86400";
}

// set_ttl raises low values, 0 included, to 60 and still returns 0 instead of failing.
TEST_F(IcacheTest, LifetimeIsAtLeastSixtySeconds) {
  struct Case {
    uint32_t set;
    uint32_t stored;
  };
  constexpr Case kCases[] = {{10, 60}, {0, 60}, {60, 60}, {61, 61}, {21600, 21600}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.set);
    EXPECT_EQ(icache_set_ttl(cache_.get(), c.set), 0);
    EXPECT_EQ(cache_->ttl, c.stored);
  }
}

// Adding 0xffffffff to now must not wrap to a time before now; 100,000,000 seconds later the entry
// is still found.
TEST_F(IcacheTest, HugeLifetimeSaturatesInsteadOfWrappingIntoThePast) {
  ASSERT_EQ(add(1, 0xffffffffu), 0);
  advance(100'000'000);
  EXPECT_NE(find(1), nullptr);
}

// Lookup returns a pointer into the cache, so a write through it is seen by the next lookup.
TEST_F(IcacheTest, LookupGivesTheStoredAnswerForChangeInPlace) {
  ASSERT_EQ(add(1, 100, 10), 0);
  qv_url_data* d = find(1);
  ASSERT_NE(d, nullptr);
  d->score = 99;
  EXPECT_EQ(find(1)->score, 99);
  errno = 42;
  EXPECT_EQ(find(2), nullptr);
  EXPECT_EQ(errno, 0);
}

TEST_F(IcacheTest, RemoveUnlinksOnceThenReportsAbsent) {
  ASSERT_EQ(add(1, 100), 0);
  // 510 % 509 = 1, so both keys hang off slot 1 and removing key 1 must relink the chain around
  // it.
  ASSERT_EQ(add(1 + 509, 100), 0);  // same chain
  EXPECT_EQ(icache_remove(cache_.get(), key(1).w), 0);
  EXPECT_EQ(icache_remove(cache_.get(), key(1).w), 1);
  EXPECT_EQ(find(1), nullptr);
  EXPECT_NE(find(1 + 509), nullptr) << "its chain neighbour stays";
  EXPECT_EQ(count(), 1u);
}

// Released entries are handed out before never-used ones; an entry given to
// two keys at once would show as a key missing or holding another's answer.
TEST_F(IcacheTest, ReleasedAndNeverUsedEntriesAreEachHandedOutOnce) {
  constexpr uint64_t kFirst = 10;
  for (uint64_t i = 0; i < kFirst; ++i) ASSERT_EQ(add(i, 1000, static_cast<uint8_t>(i)), 0);
  for (uint64_t i = 0; i < kFirst; i += 2) ASSERT_EQ(icache_remove(cache_.get(), key(i).w), 0);
  // Adding 10 and removing 5 leaves 5 live, so 995 more fill all 1000 entries: end = 10 + 1000 - 5
  // = 1005.
  const uint64_t end = kFirst + kCapacity - kFirst / 2;  // exactly full
  // Scores are i % 200 so they fit in uint8_t and still tell neighbouring keys apart.
  for (uint64_t i = kFirst; i < end; ++i) ASSERT_EQ(add(i, 1000, static_cast<uint8_t>(i % 200)), 0) << i;
  EXPECT_EQ(count(), kCapacity);
  for (uint64_t i = 0; i < end; ++i) {
    if (i < kFirst && i % 2 == 0) continue;
    const qv_url_data* d = find(i);
    ASSERT_NE(d, nullptr) << i;
    EXPECT_EQ(d->score, i < kFirst ? i : i % 200) << i;
  }
  EXPECT_EQ(add(end, 1000), 0) << "full: evicts, then adds";
  icache_stats st;
  ASSERT_EQ(icache_analyze(cache_.get(), &st), 0);
  EXPECT_EQ(st.buckets_allocated, kCapacity);
}

// Adding to a full cache of unexpired entries evicts 256, leaving 744, then stores the new key:
// 745 = kCapacity - 255.
TEST_F(IcacheTest, FullCacheOfValidEntriesEvicts256ThenAdds) {
  fill(0, kCapacity, 1000);
  EXPECT_EQ(add(kCapacity, 1000), 0);
  EXPECT_EQ(count(), kCapacity - 255);
  EXPECT_NE(find(kCapacity), nullptr);
  icache_stats st;
  ASSERT_EQ(icache_analyze(cache_.get(), &st), 0);
  EXPECT_EQ(st.buckets_allocated, kCapacity) << "no entry lost or duplicated";
}

TEST_F(IcacheTest, FullCacheWithExpiredEntriesRemovesExactlyThem) {
  fill(0, 100, 1);
  fill(100, kCapacity - 100, 1000);
  advance(2);
  EXPECT_EQ(add(kCapacity, 1000), 0);
  // The 100 entries with lifetime 1 expired at t+1; the add sweeps exactly those, leaving 900 plus
  // the new one.
  EXPECT_EQ(count(), kCapacity - 100 + 1);
  for (uint64_t i = 100; i <= kCapacity; ++i) ASSERT_NE(find(i), nullptr) << "valid entry " << i << " evicted";
}

// A sweep remembers the earliest surviving expiry so that a full cache whose
// entries are all valid does not sweep again on every add. Entries added
// after the sweep must still be found expired in time.
TEST_F(IcacheTest, ShortLivedEntriesAddedAfterASweepAreSwept) {
  fill(0, kCapacity, 1000);
  ASSERT_EQ(add(kCapacity, 1000), 0);  // sweeps (nothing expired), evicts 256
  std::vector<uint64_t> survivors;
  for (uint64_t i = 0; i <= kCapacity; ++i) {
    if (find(i) != nullptr) survivors.push_back(i);
  }
  // 1000 - 256 evicted + 1 added = 745.
  ASSERT_EQ(survivors.size(), kCapacity - 255);
  // 255 entries with lifetime 1 bring the count back to 1000. After 2 seconds the add must sweep
  // them, giving 745 + 1 = 746, rather than trust the expiry recorded by the earlier sweep and
  // evict valid entries.
  fill(5000, 255, 1);  // full again, the new entries short-lived
  advance(2);
  ASSERT_EQ(add(9000, 1000), 0);
  EXPECT_EQ(count(), kCapacity - 254);
  for (uint64_t i : survivors) ASSERT_NE(find(i), nullptr) << "valid entry " << i << " evicted";
}

// In round 0 every filled entry expires, and the add sweeps them all, leaving only the new one.
// Round 1 fills the 999 free entries and must sweep again even though the last sweep had no
// survivors. The round-0 entry outlives it, giving 2.
TEST_F(IcacheTest, SweepThatLeftNoSurvivorDoesNotDisableSweeping) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    fill(10'000 * (round + 1), kCapacity - count(), 1);
    advance(2);
    ASSERT_EQ(add(99'000 + round, 1000), 0);
    EXPECT_EQ(count(), round + 1u) << "every expired entry swept, nothing valid evicted";
  }
}

// Keys i and i + 509 share a slot, so the 1000 keys give slots 0..490 two entries and slots
// 491..508 one.
TEST_F(IcacheTest, RandomEvictionTakesTheOldestEntryOfAChain) {
  // Two or three entries per chain; record each chain's insertion order.
  std::map<uint64_t, std::vector<uint64_t>> chains;
  for (uint64_t i = 0; i < kCapacity; ++i) {
    ASSERT_EQ(add(i, 1000), 0);
    chains[i % cache_->table_size].push_back(i);
  }
  ASSERT_EQ(add(kCapacity, 1000), 0);
  for (const auto& [slot, keys] : chains) {
    SCOPED_TRACE(slot);
    bool gone = false;
    // Going from newest to oldest, once a key is missing every older key in that chain must be
    // missing too.
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) {  // newest first
      const bool present = find(*it) != nullptr;
      EXPECT_FALSE(gone && present) << "key " << *it << " kept while a newer one of its chain was evicted";
      gone = gone || !present;
    }
  }
}

// The eviction draws from a generator of its own: the same seed evicts the
// same entries, and the C library's rand() sequence is left alone.
TEST_F(IcacheTest, EvictionIsReproducibleFromItsSeed) {
  // Rebuilds and fills a fresh cache, seeds the eviction generator, adds a 1001st key to force one
  // eviction, and returns the surviving keys in order.
  const auto survivors = [this](uint64_t seed) {
    cache_.reset(icache_create(kCapacity));
    fill(0, kCapacity, 1000);
    icache_seed_eviction(seed);
    EXPECT_EQ(add(kCapacity, 1000), 0);
    std::vector<uint64_t> kept;
    for (uint64_t i = 0; i <= kCapacity; ++i) {
      if (find(i) != nullptr) kept.push_back(i);
    }
    EXPECT_EQ(kept.size(), kCapacity - 255);
    return kept;
  };
  // Seeding rand the same way before and after taking its first value lets the test see whether
  // eviction called rand.
  std::srand(12345);
  const int first_rand = std::rand();
  std::srand(12345);
  const std::vector<uint64_t> a = survivors(1);
  EXPECT_EQ(std::rand(), first_rand) << "the eviction consumed the C library's sequence";
  EXPECT_EQ(survivors(1), a);
  // A different seed is expected to choose a different set of 256.
  EXPECT_NE(survivors(2), a);
}

// Capacity 10 still gets a 251-slot table. Purging a full cache of valid entries evicts up to 256
// but stops after the 10 that exist, and returns 10.
TEST(IcacheSmall, EvictionOfACacheSmallerThan256StopsWhenEmpty) {
  CachePtr cache(icache_create(10));
  ASSERT_NE(cache, nullptr);
  const qv_url_data d = answer(1);
  for (uint64_t i = 0; i < 10; ++i) ASSERT_EQ(icache_add(cache.get(), key(i, 77).w, &d, 1000), 0);
  EXPECT_EQ(icache_purge(cache.get()), 10);
  EXPECT_EQ(cache->record_count, 0u);
  EXPECT_EQ(icache_add(cache.get(), key(10, 77).w, &d, 1000), 0);
}

// With zero capacity there are no entries to hand out, so the add fails with -1 while the lookup
// just misses.
TEST(IcacheSmall, ZeroCapacityRefusesAdds) {
  CachePtr cache(icache_create(0));
  ASSERT_NE(cache, nullptr);
  const qv_url_data d = answer(1);
  EXPECT_EQ(icache_add(cache.get(), key(1).w, &d, 1000), -1);
  EXPECT_EQ(icache_lookup(cache.get(), key(1).w), nullptr);
}

// Purging a cache that is not full removes only the 10 expired entries and evicts none of the 5
// valid ones.
TEST_F(IcacheTest, PurgeOfANonFullCacheRemovesOnlyExpired) {
  fill(0, 10, 1);
  fill(10, 5, 1000);
  advance(2);
  EXPECT_EQ(icache_purge(cache_.get()), 10);
  EXPECT_EQ(count(), 5u);
}

TEST_F(IcacheTest, AnalyzeCountsChainLengths) {
  // Keys s, s+t, s+2t… all land in slot s, which builds chains of chosen lengths.
  const uint32_t t = cache_->table_size;
  // Chain lengths 1 (slot 3), 3 (slot 4) and 12 (slot 5).
  ASSERT_EQ(add(3, 100), 0);
  for (uint64_t n = 0; n < 3; ++n) ASSERT_EQ(add(4 + n * t, 100), 0);
  for (uint64_t n = 0; n < 12; ++n) ASSERT_EQ(add(5 + n * t, 100), 0);
  icache_stats st;
  // Filling with 0xff makes any field that analyze fails to write show up as a wrong value.
  std::memset(&st, 0xff, sizeof st);
  ASSERT_EQ(icache_analyze(cache_.get(), &st), 0);
  EXPECT_EQ(st.table_size, t);
  EXPECT_EQ(st.record_count, 16u);
  EXPECT_EQ(st.max_records, kCapacity);
  EXPECT_EQ(st.record_ttl, 86400u);
  EXPECT_EQ(st.table_used, 3u);
  EXPECT_EQ(st.buckets_allocated, kCapacity);
  // For capacity 1000 and table 509 this is 40,000 + 8·514 = 44,112 bytes.
  EXPECT_EQ(st.table_memory_used, 40 * kCapacity + 8 * (t + 5));
  // chain_lengths[k] counts chains of length k + 1, and the 12-entry chain is counted in the last
  // of the 10 counters, so longer chains are grouped there.
  const uint32_t want[10] = {1, 0, 1, 0, 0, 0, 0, 0, 0, 1};
  for (int k = 0; k < 10; ++k) EXPECT_EQ(st.chain_lengths[k], want[k]) << "length " << k + 1;
}

TEST_F(IcacheTest, HexKeyVariantsUseTheDigestKey) {
  // Adding with this hex text and looking up md5_strtokey of "abc" are expected to reach the same
  // entry.
  const char* abc = "900150983cd24fb0d6963f7d28e17f72";
  const qv_url_data d = answer(33);
  ASSERT_EQ(icache_add_str(cache_.get(), abc, &d, 100), 0);
  uint64_t k[2];
  md5_strtokey("abc", 3, k);
  ASSERT_NE(icache_lookup(cache_.get(), k), nullptr);
  EXPECT_EQ(icache_lookup(cache_.get(), k)->score, 33);
  // Upper-case hex digits address the same key as lower-case.
  ASSERT_NE(icache_lookup_str(cache_.get(), "900150983CD24FB0D6963F7D28E17F72"), nullptr);
  // The same 32 digits followed by more text return 1, the result of adding a key that is already
  // present.
  EXPECT_EQ(icache_add_str(cache_.get(), "900150983cd24fb0d6963f7d28e17f72 and more", &d, 100), 1);
  EXPECT_EQ(icache_remove_str(cache_.get(), abc), 0);
  EXPECT_EQ(icache_remove_str(cache_.get(), abc), 1);
  EXPECT_EQ(icache_lookup(cache_.get(), k), nullptr);
}

// Three unusable caches: a null pointer, a size with no table, and a table with size 0. Each call
// must return its failure value and set errno to EINVAL.
TEST(IcacheInvalid, EveryOperationFailsWithEinval) {
  icache no_table{};
  no_table.table_size = 251;
  icache_bucket* slot = nullptr;
  icache no_size{};
  no_size.table = &slot;
  icache* const kInvalid[] = {nullptr, &no_table, &no_size};
  const qv_url_data d{};
  const uint64_t k[2] = {1, 2};
  const char* hex = "900150983cd24fb0d6963f7d28e17f72";
  for (icache* c : kInvalid) {
    SCOPED_TRACE(c == nullptr ? "null" : c->table == nullptr ? "no table" : "size 0");
    icache_stats st;
    struct Op {
      const char* name;
      bool failed;
    };
    errno = 0;
    const bool set_ttl = icache_set_ttl(c, 100) == -1 && errno == EINVAL;
    errno = 0;
    const bool add = icache_add(c, k, &d, 0) == -1 && errno == EINVAL;
    errno = 0;
    const bool lookup = icache_lookup(c, k) == nullptr && errno == EINVAL;
    errno = 0;
    const bool remove = icache_remove(c, k) == -1 && errno == EINVAL;
    errno = 0;
    const bool purge = icache_purge(c) == -1 && errno == EINVAL;
    errno = 0;
    const bool analyze = icache_analyze(c, &st) == -1 && errno == EINVAL;
    errno = 0;
    const bool add_str = icache_add_str(c, hex, &d, 0) == -1 && errno == EINVAL;
    errno = 0;
    const bool lookup_str = icache_lookup_str(c, hex) == nullptr && errno == EINVAL;
    errno = 0;
    const bool remove_str = icache_remove_str(c, hex) == -1 && errno == EINVAL;
    errno = 0;
    // destroy returns nothing, so only errno shows that it rejected the argument.
    icache_destroy(c);
    const bool destroy = errno == EINVAL;
    for (const Op& op : {Op{"set_ttl", set_ttl}, Op{"add", add}, Op{"lookup", lookup}, Op{"remove", remove},
                         Op{"purge", purge}, Op{"analyze", analyze}, Op{"add_str", add_str},
                         Op{"lookup_str", lookup_str}, Op{"remove_str", remove_str}, Op{"destroy", destroy}}) {
      EXPECT_TRUE(op.failed) << op.name;
    }
  }
}

// A null answer or a null stats pointer fails with EINVAL, and the failed add stores nothing.
TEST_F(IcacheTest, MissingArgumentsFailWithEinval) {
  errno = 0;
  EXPECT_EQ(icache_add(cache_.get(), key(1).w, nullptr, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(icache_analyze(cache_.get(), nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(count(), 0u);
}

}  // namespace
