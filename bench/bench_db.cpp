// Local database costs: loading a database of a million records (time and
// resident memory of the published database), a lookup hit for a URL with
// a two-segment path, and applying a 100,000-line content update file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/md5.h"
#include "base/qv_log.h"
#include "base/qv_string.h"
#include "resident_memory.h"
#include "store/qv_cache.h"
#include "store/qv_db.h"
#include "store/qv_db_file.h"
#include "support/temp_dir.h"
#include "update/qv_rtu.h"
#include "update/qv_stats.h"
#include "url/qv_lcp.h"

namespace {

// Each record takes 24 bytes in the file, so the payload is 24,000,000 bytes, about 22.9 MiB, as
// reported in file_MiB.
constexpr int kRecords = 1'000'000;

// For example, i = 42 gives "site42.example.com/a/b". The database, the lookups and the update
// lines all use this one function, so their keys match.
std::string url_of(int i) { return "site" + std::to_string(i) + ".example.com/a/b"; }

// Appends the low `bytes` bytes of v, least significant first: v = 0x8001 with bytes = 2 appends
// 0x01 and then 0x80.
void put_le(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A published-database shape: a flag word, two categories and a score for
// every record (24 bytes a record), written once per process.
class Fixture {
 public:
  static Fixture& get() {
    static Fixture f;
    return f;
  }
  const std::string& path() const { return path_; }

 private:
  Fixture() {
    path_ = dir_.file("db_5.2.dat");
    struct Rec {
      uint64_t key[2];
      int i;
    };
    std::vector<Rec> recs(kRecords);
    for (int i = 0; i < kRecords; ++i) {
      const std::string u = url_of(i);
      md5_strtokey(u.data(), u.size(), recs[i].key);
      recs[i].i = i;
    }
    // Records are written in md5_key_compare order of their keys, not in index order.
    std::sort(recs.begin(), recs.end(), [](const Rec& a, const Rec& b) { return md5_key_compare(a.key, b.key) < 0; });
    // A text header with the record count comes before the binary records; reserving the full size
    // avoids reallocating 24 MB while appending.
    std::string image = "url 5.2 20240101 " + std::to_string(kRecords) + "\n999\n";
    image.reserve(image.size() + 24ull * kRecords);
    for (const Rec& r : recs) {
      put_le(image, r.key[0], 8);
      put_le(image, r.key[1], 8);
      // Worked example for i = 3: the four words are 0x8001, 0x843C, 0xE81E and 0x5403.
      put_le(image, 0x8000 | (r.i % 2), 2);
      put_le(image, 0x8000 | ((1 + r.i % 100) << 8) | 60, 2);
      put_le(image, 0x8000 | ((101 + r.i % 20) << 8) | 30, 2);
      put_le(image, (84 << 8) | (r.i % 101), 2);
    }
    // If the file cannot be opened nothing is written, and load_db then fails, so each benchmark
    // skips with "load failed".
    if (FILE* f = std::fopen(path_.c_str(), "wb")) {
      std::fwrite(image.data(), 1, image.size(), f);
      std::fclose(f);
    }
  }
  // The directory lives as long as the static Fixture, so the file stays in place for every
  // benchmark in the process.
  TempDir dir_;
  std::string path_;
};

qv_init_params db_params() {
  qv_init_params p{};
  p.lookup_mode = QV_MODE_REP;
  p.lcp_loop_limit = 6;
  p.enable_db = 1;
  p.rtu_cache_max = 200'000;
  p.max_cache_mb = 20;
  return p;
}

bool load_db(const std::string& path) {
  qv_db_context ctx;
  // The context filled in by qv_db_inspect is the one handed to qv_db_load; loading is attempted
  // only if inspection returns 0.
  return qv_db_inspect(&ctx, path.c_str()) == 0 && qv_db_load(&ctx) == 0;
}

// Discards log lines during loads; each benchmark puts the hook back to nullptr when it ends.
void quiet(int, const char*) {}

void BM_DbLoadMillionRecords(benchmark::State& state) {
  const std::string& path = Fixture::get().path();
  const qv_init_params p = db_params();
  (void)qv_lcp_init(&p);
  qv_log_set_hook(quiet);
  double delta = 0;
  for (auto _ : state) {
    // Shutdown and re-init run with timing paused, so only load_db is measured.
    state.PauseTiming();
    qv_db_shutdown();
    (void)qv_db_init(&p);
    const double before = resident_mib();
    state.ResumeTiming();
    if (!load_db(path)) state.SkipWithError("load failed");
    state.PauseTiming();
    // The first load shows it: later ones reuse the heap the previous
    // database was freed into.
    delta = std::max(delta, resident_mib() - before);
    state.ResumeTiming();
  }
  state.counters["records"] = static_cast<double>(qv_db_record_count());
  state.counters["rss_delta_MiB"] = delta;
  // Only the records are counted here, not the header.
  state.counters["file_MiB"] = static_cast<double>(24ull * kRecords) / 1048576.0;
  qv_db_shutdown();
  qv_log_set_hook(nullptr);
}
BENCHMARK(BM_DbLoadMillionRecords)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_DbLookupHitTwoSegmentPath(benchmark::State& state) {
  const qv_init_params p = db_params();
  (void)qv_lcp_init(&p);
  (void)qv_db_init(&p);
  qv_log_set_hook(quiet);
  if (!load_db(Fixture::get().path())) state.SkipWithError("load failed");
  constexpr int kUrls = 4096;
  auto reqs = std::make_unique<qv_url_request[]>(kUrls);
  for (int i = 0; i < kUrls; ++i) {
    // Stepping by 7919 modulo a million spreads the 4096 requests over the database; for example,
    // i = 2 picks site15838.
    const std::string u = url_of((i * 7919) % kRecords);
    qv_cpystrn(reqs[i].lcp, u.c_str(), sizeof reqs[i].lcp);
  }
  int i = 0;
  int64_t hits = 0;
  for (auto _ : state) {
    // An exact hit leaves lcp as it was, so a request can be asked again.
    hits += qv_db_lookup(&reqs[i], nullptr);
    i = (i + 1) % kUrls;
  }
  // This is 1 only when every call returned 1.
  state.counters["hit_ratio"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
  qv_db_shutdown();
  qv_log_set_hook(nullptr);
}
BENCHMARK(BM_DbLookupHitTwoSegmentPath);

// Half the lines name database keys (RTU cache), half other keys (result
// cache).
void BM_RtuApplyContentFile100k(benchmark::State& state) {
  const qv_init_params p = db_params();
  (void)qv_lcp_init(&p);
  qv_ttl_reset();
  // The cache is started before qv_rtu_init, which is given it as its last argument.
  const std::shared_ptr<Cache> cache = Cache::start(p.lookup_mode, p.max_cache_mb);
  (void)qv_db_init(&p);
  qv_log_set_hook(quiet);
  if (!load_db(Fixture::get().path())) state.SkipWithError("load failed");
  std::string text;
  for (int i = 0; i < 100'000; ++i) {
    // For even i the URL is url_of(i * 9), a database key (i = 2 gives site18); for odd i it is a
    // host the database lacks, such as "other3.example.net".
    const std::string u = i % 2 == 0 ? url_of(i * 9) : "other" + std::to_string(i) + ".example.net";
    char hex[33];
    md5_string(u.data(), hex, u.size());
    text +=
        std::string(hex) + " " + std::to_string((1 + i % 100) * 256 + 50) + " " + std::to_string(84 * 256 + 40) + "\n";
  }
  int added = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (void)qv_rtu_init(&p, nullptr, nullptr, cache.get());
    state.ResumeTiming();
    // Only the last iteration's count survives into records_added.
    added = qv_rtu_apply_file(text, RTUM_content, 32767);
  }
  state.counters["records_added"] = added;
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
  qv_rtu_shutdown();
  qv_db_shutdown();
  qv_log_set_hook(nullptr);
}
BENCHMARK(BM_RtuApplyContentFile100k)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
