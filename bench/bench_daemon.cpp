// dns_filterd as a process, the kernel module played through the channel
// FIFOs: list verdicts, verdicts answered from the client's cache, and the
// daemon's resident memory after start-up. In process: the pending-query
// list at its bound.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "daemon_state.h"
#include "pipeline.h"
#include "support/daemon_harness.h"
#include "support/test_service.h"

namespace {

using Clock = std::chrono::steady_clock;

// Domain names from the demo data: real shapes for the lists.
std::vector<std::string> demo_names(const char* file, size_t n) {
  std::vector<std::string> names;
  std::ifstream in(std::string(DNSF_SOURCE_DIR) + "/demo/" + file);
  std::string line;
  while (names.size() < n && std::getline(in, line)) {
    if (!line.empty() && line[0] != '#') names.push_back(line);
  }
  return names;
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> value;
      return value;
    }
    in.ignore(4096, '\n');
  }
  return -1;
}

// Keeps `window` queries in flight (the query FIFO holds about 190 records)
// and records each one's time from write to verdict.
void pump(benchmark::State& state, DaemonHarness& d, const std::vector<std::string>& names, size_t window) {
  std::vector<double> latency_us;
  std::vector<Clock::time_point> sent(1 << 20);
  uint32_t next = 1, done = 0;
  for (auto _ : state) {
    const uint32_t target = done + 1000;
    while (done < target) {
      while (next - done - 1 < window && next < sent.size()) {
        sent[next] = Clock::now();
        d.query(next, names[next % names.size()]);
        ++next;
      }
      dns_verdict_t v;
      if (!d.next_verdict(&v, std::chrono::milliseconds(5000))) {
        state.SkipWithError("no verdict");
        return;
      }
      if (v.pktid < sent.size()) {
        latency_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent[v.pktid]).count());
      }
      ++done;
    }
    if (next + 2000 >= sent.size()) {
      state.SkipWithError("out of packet ids");
      return;
    }
  }
  state.SetItemsProcessed(done);
  std::sort(latency_us.begin(), latency_us.end());
  if (!latency_us.empty()) {
    state.counters["p50_us"] = latency_us[latency_us.size() / 2];
    state.counters["p99_us"] = latency_us[latency_us.size() * 99 / 100];
  }
}

void BM_DaemonListVerdicts(benchmark::State& state) {
  const std::vector<std::string> names = demo_names("disposable-sample.txt", 4400);
  DaemonHarness::Options o;
  o.config = "Category=7\nWhitelist_profile=1\nBlacklist_profile=1\n";
  std::vector<std::string> queries;
  for (size_t i = 0; i < 2200; ++i) {
    // 1,000 plain and 100 wildcard entries in each list.
    std::string& list = i < 1100 ? o.white_list : o.black_list;
    const std::string& n = names[i];
    list += (i % 1100 < 100 ? "*." + n : n) + "\n";
    queries.push_back(i % 1100 < 100 ? "www." + n : n);
  }
  // The client needs a service to start with, though no query reaches it.
  TestService::Options so;
  so.shared_certs = true;
  TestService svc("{}", so);
  DaemonHarness d(&svc, o);
  if (!svc.ok() || !d.start()) {
    state.SkipWithError("daemon did not start");
    return;
  }
  pump(state, d, queries, static_cast<size_t>(state.range(0)));
}
BENCHMARK(BM_DaemonListVerdicts)->Arg(1)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DaemonCacheVerdicts(benchmark::State& state) {
  TestService::Options so;
  so.shared_certs = true;
  so.unknown = "default";
  TestService svc(R"({"default": {"reputation": 81, "dss": 81}})", so);
  if (!svc.ok()) {
    state.SkipWithError(svc.error().c_str());
    return;
  }
  const std::vector<std::string> names = demo_names("top-sites-500.txt", 500);
  DaemonHarness::Options o;
  o.config = "Category=7\n";
  DaemonHarness d(&svc, o);
  if (!d.start()) {
    state.SkipWithError("daemon did not start");
    return;
  }
  // Warm the client's cache: every name once through the service.
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < names.size(); ++i) {
    d.query(900000 + i, names[i]);
    ids.push_back(900000 + i);
  }
  if (!d.verdicts_for(ids)) {
    state.SkipWithError("warm-up incomplete");
    return;
  }
  pump(state, d, names, static_cast<size_t>(state.range(0)));
  // After the workers have allocated: what their malloc arenas keep shows here.
  state.counters["rss_MiB"] = static_cast<double>(rss_kib(d.process().pid())) / 1024.0;
}
BENCHMARK(BM_DaemonCacheVerdicts)->Arg(1)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DaemonResidentMemory(benchmark::State& state) {
  TestService::Options so;
  so.shared_certs = true;
  TestService svc("{}", so);
  DaemonHarness d(&svc, {});
  if (!svc.ok() || !d.start()) {
    state.SkipWithError("daemon did not start");
    return;
  }
  long kib = 0;
  for (auto _ : state) kib = rss_kib(d.process().pid());
  state.counters["rss_MiB"] = static_cast<double>(kib) / 1024.0;
}
BENCHMARK(BM_DaemonResidentMemory)->Iterations(1);

// Resident memory with a 50,000-entry black list after the first load and
// after ten reloads of it: freed lists must go back to the system.
void BM_DaemonReloadMemory(benchmark::State& state) {
  TestService::Options so;
  so.shared_certs = true;
  TestService svc("{}", so);
  DaemonHarness::Options o;
  o.config = "Category=7\nBlacklist_profile=1\n";
  char entry[64];
  for (int i = 0; i < 50000; ++i) {
    std::snprintf(entry, sizeof entry, "d%06d.blk-example.test\n", i);
    o.black_list += entry;
  }
  DaemonHarness d(&svc, o);
  if (!svc.ok() || !d.start()) {
    state.SkipWithError("daemon did not start");
    return;
  }
  const long loaded = rss_kib(d.process().pid());
  long reloaded = 0;
  for (auto _ : state) {
    for (int i = 0; i < 10; ++i) {
      // A fresh debug file per reload, so its summary line marks the end.
      std::filesystem::remove(d.path("/tmp/dns_filter.log"));
      d.signal(SIGHUP);
      if (!d.wait_log("cloud_cache_size = 2\n", std::chrono::milliseconds(60000))) {
        state.SkipWithError("reload did not end");
        return;
      }
    }
    reloaded = rss_kib(d.process().pid());
  }
  state.counters["rss_load_MiB"] = static_cast<double>(loaded) / 1024.0;
  state.counters["rss_10_reloads_MiB"] = static_cast<double>(reloaded) / 1024.0;
  state.counters["ratio"] = static_cast<double>(reloaded) / static_cast<double>(loaded);
}
BENCHMARK(BM_DaemonReloadMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// One query made pending and one completion finding its node, with
// PENDING_MAX - 1 others pending: the cost must not grow with the bound.
void BM_PendingQueueAndRelease(benchmark::State& state) {
  daemon_state_reset();
  const auto pending = static_cast<uint32_t>(state.range(0));
  dns_filter_t q{};
  std::snprintf(q.fqdn, sizeof q.fqdn, "pending.example.com");
  for (uint32_t id = 1; id < pending; ++id) {
    q.pktid = id;
    (void)queue_pending(q);
  }
  uint32_t next = pending;
  uint32_t oldest = 1;
  for (auto _ : state) {
    q.pktid = next++;
    if (!queue_pending(q)) {
      state.SkipWithError("bound reached");
      break;
    }
    release_query_node(oldest++);
  }
  state.SetItemsProcessed(state.iterations());
  daemon_state_reset();
}
BENCHMARK(BM_PendingQueueAndRelease)->Arg(16)->Arg(PENDING_MAX);

}  // namespace
