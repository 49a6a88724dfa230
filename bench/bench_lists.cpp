// The white and black lists at router scale: a black list of 100,000 plain
// entries and 1,000 wildcard entries. Matching (a plain hit, a hit under a
// wildcard, a miss), loading the file, the memory of the loaded list in this
// process and after ten reloads, and dns_filterd's resident memory with the
// list loaded and after ten reloads (SIGHUP).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "daemon_state.h"
#include "lists.h"
#include "paths.h"
#include "support/daemon_harness.h"
#include "support/temp_dir.h"
#include "support/test_service.h"
#include "resident_memory.h"

namespace {

constexpr int kPlainEntries = 100000;
constexpr int kWildcardEntries = 1000;
constexpr int kAllowedNames = 10000;
constexpr int kReloads = 10;

std::string numbered(const char* prefix, int n, int digits, const char* suffix) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s%0*d%s", prefix, digits, n, suffix);
  return buf;
}

// dNNNNNN.blk-example.test, then *.wNNNN.wild-example.test.
std::string black_list_file() {
  std::string file;
  for (int i = 0; i < kPlainEntries; ++i) file += numbered("d", i, 6, ".blk-example.test\n");
  for (int i = 0; i < kWildcardEntries; ++i) file += numbered("*.w", i, 4, ".wild-example.test\n");
  return file;
}

void trim() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

// A scratch root with the list file, the black list loaded from it while a
// benchmark runs.
class ListRoot {
 public:
  ListRoot() {
    std::filesystem::create_directories(dir_.file("tmp"));
    std::ofstream(dir_.file("tmp/dns_filter_blk_list.conf"), std::ios::binary) << black_list_file();
  }
  ~ListRoot() {
    std::filesystem::remove(dnsf_path(BLK_LIST_FILE));
    update_customized_list(BLK_LIST);
    dnsf_set_root("");
  }
  void enter() { dnsf_set_root(dir_.path()); }
  void load() {
    enter();
    update_customized_list(BLK_LIST);
  }

 private:
  TempDir dir_;
};

// Visits the names in a shuffled order, so that a hit does not find its
// entry in the cache from the previous lookup.
void match_names(benchmark::State& state, std::vector<std::string> names, int want) {
  ListRoot root;
  root.load();
  std::shuffle(names.begin(), names.end(), std::mt19937(7));
  size_t i = 0;
  const auto held = daemon_state().fqdn_list_mutex.lock();
  for (auto _ : state) {
    const int got = customized_list_match(*held, BLK_LIST, names[i].c_str());
    if (got != want) {
      state.SkipWithError(("unexpected verdict for " + names[i]).c_str());
      break;
    }
    if (++i == names.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ListMatchPlainHit(benchmark::State& state) {
  std::vector<std::string> names;
  for (int i = 0; i < kPlainEntries; ++i) names.push_back(numbered("d", i, 6, ".blk-example.test"));
  match_names(state, std::move(names), 1);
}
BENCHMARK(BM_ListMatchPlainHit);

void BM_ListMatchWildcardHit(benchmark::State& state) {
  std::vector<std::string> names;
  for (int i = 0; i < kPlainEntries / 10; ++i) {
    names.push_back(numbered("h", i, 6, numbered(".w", i % kWildcardEntries, 4, ".wild-example.test").c_str()));
  }
  match_names(state, std::move(names), 1);
}
BENCHMARK(BM_ListMatchWildcardHit);

void BM_ListMatchMiss(benchmark::State& state) {
  std::vector<std::string> names;
  for (int i = 0; i < kAllowedNames; ++i) names.push_back(numbered("a", i, 5, ".allow-example.test"));
  match_names(state, std::move(names), 0);
}
BENCHMARK(BM_ListMatchMiss);

// The peer: a standard hash set of the plain entries, asked for the same
// names in the same order (exact bytes, no case folding, no wildcards).
void set_lookups(benchmark::State& state, std::vector<std::string> names, bool want) {
  std::vector<std::string> entries;
  for (int i = 0; i < kPlainEntries; ++i) entries.push_back(numbered("d", i, 6, ".blk-example.test"));
  const std::unordered_set<std::string_view> set(entries.begin(), entries.end());
  std::shuffle(names.begin(), names.end(), std::mt19937(7));
  size_t i = 0;
  for (auto _ : state) {
    if (set.contains(names[i]) != want) {
      state.SkipWithError(("unexpected answer for " + names[i]).c_str());
      break;
    }
    if (++i == names.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_UnorderedSetPlainHit(benchmark::State& state) {
  std::vector<std::string> names;
  for (int i = 0; i < kPlainEntries; ++i) names.push_back(numbered("d", i, 6, ".blk-example.test"));
  set_lookups(state, std::move(names), true);
}
BENCHMARK(BM_UnorderedSetPlainHit);

void BM_UnorderedSetMiss(benchmark::State& state) {
  std::vector<std::string> names;
  for (int i = 0; i < kAllowedNames; ++i) names.push_back(numbered("a", i, 5, ".allow-example.test"));
  set_lookups(state, std::move(names), false);
}
BENCHMARK(BM_UnorderedSetMiss);

// A full rebuild from the file, its debug lines included.
void BM_ListLoad101k(benchmark::State& state) {
  ListRoot root;
  root.enter();
  for (auto _ : state) update_customized_list(BLK_LIST);
  state.SetItemsProcessed(state.iterations() * (kPlainEntries + kWildcardEntries));
}
BENCHMARK(BM_ListLoad101k)->Unit(benchmark::kMillisecond);

// What the loaded list adds to this process's resident memory, once and
// after ten more reloads.
void BM_ListResidentMemory(benchmark::State& state) {
  double loaded = 0, reloaded = 0;
  for (auto _ : state) {
    ListRoot root;
    trim();
    const double before = resident_mib();
    root.load();
    loaded = resident_mib() - before;
    for (int i = 0; i < kReloads; ++i) update_customized_list(BLK_LIST);
    reloaded = resident_mib() - before;
  }
  state.counters["lists_MiB"] = loaded;
  state.counters["after_10_reloads_MiB"] = reloaded;
}
BENCHMARK(BM_ListResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// dns_filterd with the list: resident memory once the list blocks, and after
// ten reloads (SIGHUP), each of which adds an entry; the start time is from
// the harness's start (it writes the files, then starts the process) until
// the list's last entry blocks, the reload
// time from the signal until the added entry blocks.
void BM_DaemonResidentMemoryWithLists(benchmark::State& state) {
  // Names off the list are rated safe, so that asking for the reload's new
  // entry before it is in never counts as a failed lookup (and never starts
  // a bypass).
  TestService::Options so;
  so.shared_certs = true;
  so.unknown = "default";
  TestService svc(R"({"default": {"reputation": 81, "dss": 81}})", so);
  DaemonHarness::Options o;
  o.config = "Category=7\nBlacklist_profile=1\n";
  o.black_list = black_list_file();
  DaemonHarness d(&svc, o);
  const auto started = std::chrono::steady_clock::now();
  if (!svc.ok() || !d.start()) {
    state.SkipWithError("daemon did not start");
    return;
  }
  uint32_t pktid = 1;
  auto blocks = [&](const std::string& name) {
    for (int tries = 0; tries < 2000; ++tries) {
      if (d.ask(pktid++, name).is_bad == 1) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };
  double loaded = 0, reloaded = 0, reload_ms = 0, start_ms = 0;
  for (auto _ : state) {
    if (!blocks("d099999.blk-example.test")) {
      state.SkipWithError("the list never blocked");
      return;
    }
    start_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    loaded = resident_mib(d.process().pid());
    std::string file = o.black_list;
    for (int i = 0; i < kReloads; ++i) {
      const std::string added = numbered("r", i, 2, ".reload-example.test");
      file += added + "\n";
      d.write_file(BLK_LIST_FILE, file);
      std::filesystem::remove(d.path("/tmp/dns_filter.log"));
      const auto t0 = std::chrono::steady_clock::now();
      ::kill(d.process().pid(), SIGHUP);
      if (!blocks(added)) {
        state.SkipWithError("a reload never took effect");
        return;
      }
      reload_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      // The new list answers as soon as it is in place; the old one is
      // freed after that, before the reload's closing summary.
      if (!d.wait_log("cloud_cache_size = ")) {
        state.SkipWithError("a reload never ended");
        return;
      }
    }
    reloaded = resident_mib(d.process().pid());
  }
  state.counters["rss_MiB"] = loaded;
  state.counters["rss_after_10_reloads_MiB"] = reloaded;
  state.counters["start_ms"] = start_ms;
  state.counters["reload_ms"] = reload_ms / kReloads;
}
BENCHMARK(BM_DaemonResidentMemoryWithLists)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
