// Result-cache costs: resident memory of a full 20 MiB cache, a URL key, a hit in the
// expiring hash table against std::unordered_map on the same keys, and a hit
// through the cache layer's candidate walk.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include "base/md5.h"
#include "base/qv_string.h"
#include "resident_memory.h"
#include "store/icache.h"
#include "store/qv_cache.h"
#include "update/qv_stats.h"
#include "url/qv_lcp.h"
#include "url/qv_url.h"

namespace {

constexpr uint32_t kFullEntries = 471859;  // a 20 MiB budget

struct Key {
  uint64_t w[2];
  bool operator==(const Key& o) const { return w[0] == o.w[0] && w[1] == o.w[1]; }
};
struct KeyHash {
  size_t operator()(const Key& k) const { return k.w[1]; }  // digest bits: already uniform
};

std::vector<Key> random_keys(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<Key> keys(n);
  for (auto& k : keys) k = Key{{rng(), rng()}};
  return keys;
}

qv_url_data sample_answer() {
  qv_url_data d{};
  d.cc[0] = {5, 90};
  d.score = 81;
  return d;
}

qv_init_params cache_params(uint64_t mb) {
  qv_init_params params{};
  params.lookup_mode = QV_MODE_REP;
  params.max_cache_mb = mb;
  params.lcp_loop_limit = 6;
  return params;
}

// Registered first, before other benchmarks leave freed memory for it to reuse.
void BM_CacheResidentMemory20MiB(benchmark::State& state) {
  const std::vector<Key> keys = random_keys(kFullEntries, 7);
  const qv_url_data d = sample_answer();
  const qv_init_params params = cache_params(20);
  double delta = 0;
  for (auto _ : state) {
    const double before = resident_mib();
    qv_ttl_reset();
    const std::shared_ptr<Cache> cache = Cache::start(params.lookup_mode, params.max_cache_mb);
    if (!cache) {
      state.SkipWithError("cache creation failed");
      return;
    }
    for (const Key& k : keys) benchmark::DoNotOptimize(cache->add_db(k.w, &d));
    delta = resident_mib() - before;
  }
  state.counters["rss_delta_MiB"] = delta;
}
BENCHMARK(BM_CacheResidentMemory20MiB)->Iterations(1)->Unit(benchmark::kMillisecond);

// The key of a typical 30-character candidate: paid once per candidate tried.
void BM_Md5Key30Bytes(benchmark::State& state) {
  static constexpr char kText[] = "shop.example.com/a/b/cdefghijk";
  static_assert(sizeof kText - 1 == 30);
  uint64_t key[2];
  for (auto _ : state) {
    md5_strtokey(kText, sizeof kText - 1, key);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_Md5Key30Bytes);

// One full 20 MiB table and a map of the same keys, built once for both
// lookup benchmarks; lookups visit the keys in a shuffled order.
struct FullTable {
  std::vector<Key> keys = random_keys(kFullEntries, 11);
  std::vector<Key> order;
  icache* cache = icache_create(icache_calc_record_count(20 * MB));
  std::unordered_map<Key, qv_url_data, KeyHash> map;

  FullTable() {
    const qv_url_data d = sample_answer();
    map.reserve(keys.size());
    for (const Key& k : keys) {
      (void)icache_add(cache, k.w, &d, 86400);
      map.emplace(k, d);
    }
    order = keys;
    std::shuffle(order.begin(), order.end(), std::mt19937_64(3));
  }
  static FullTable& get() {
    static FullTable table;
    return table;
  }
};

void BM_IcacheLookupHitFull20MiB(benchmark::State& state) {
  FullTable& t = FullTable::get();
  if (t.cache == nullptr || t.cache->record_count != kFullEntries) {
    state.SkipWithError("table not full");
    return;
  }
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(icache_lookup(t.cache, t.order[i].w));
    if (++i == t.order.size()) i = 0;
  }
}
BENCHMARK(BM_IcacheLookupHitFull20MiB);

void BM_UnorderedMapLookupHitSameKeys(benchmark::State& state) {
  FullTable& t = FullTable::get();
  size_t i = 0;
  for (auto _ : state) {
    auto it = t.map.find(t.order[i]);
    benchmark::DoNotOptimize(it->second);
    if (++i == t.order.size()) i = 0;
  }
}
BENCHMARK(BM_UnorderedMapLookupHitSameKeys);

// A URL with a two-segment path answered by its host's whole-host answer:
// two candidate misses, then the hit (three MD5s, three probes) in a full
// cache.
void BM_QvCacheLookupHostCandidate(benchmark::State& state) {
  const qv_init_params params = cache_params(20);
  qv_ttl_reset();
  const std::shared_ptr<Cache> cache =
      qv_lcp_init(&params) == 0 ? Cache::start(params.lookup_mode, params.max_cache_mb) : nullptr;
  if (!cache) {
    state.SkipWithError("cache creation failed");
    return;
  }
  const qv_url_data filler = sample_answer();
  for (const Key& k : random_keys(kFullEntries - 1, 5)) (void)cache->add_db(k.w, &filler);

  qv_url_request answered{};
  qv_cpystrn(answered.url, "shop.example.com/x", sizeof answered.url);
  answered.data = sample_answer();
  answered.data.flags = QV_FLAG_ONE_CAT;
  answered.status = 1;
  if (cache->add(&answered) != 1) {
    state.SkipWithError("add failed");
    return;
  }

  static constexpr char kUrl[] = "shop.example.com/a/b";
  qv_url_request req{};
  qv_cpystrn(req.url, kUrl, sizeof req.url);
  int64_t hits = 0;
  for (auto _ : state) {
    std::memcpy(req.lcp, kUrl, sizeof kUrl);  // a hit replaces lcp with the candidate
    hits += cache->lookup(&req, nullptr);
  }
  if (hits != state.iterations()) state.SkipWithError("lookup missed");
  qv_lcp_shutdown();
}
BENCHMARK(BM_QvCacheLookupHostCandidate);

}  // namespace
