// The cloud path end to end: ten workers sending full batches over kept-alive
// TLS to the loopback classification service, nothing answered locally.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "qvcsdk.h"
#include "support/test_service.h"

namespace {

// Completed is reset at the start of each burst and counts callbacks for that burst only; Failed
// is never reset, so it totals nonzero results over every iteration and is reported once at the
// end.
std::atomic<int64_t> Completed{0};
std::atomic<int64_t> Failed{0};

// Only the two counters are touched, so relaxed increments are enough: the main loop reads nothing
// but the counts.
void on_done(qv_url_request* /*req*/, int rc) {
  if (rc != 0) Failed.fetch_add(1, std::memory_order_relaxed);
  Completed.fetch_add(1, std::memory_order_relaxed);
}

void BM_CloudLookups(benchmark::State& state) {
  TestService::Options opts;
  opts.unknown = "default";  // every URL is answered (uncategorized, reputation 81)
  TestService svc(R"({"default": {"reputation": 81, "dss": 81}})", opts);
  if (!svc.ok()) {
    state.SkipWithError(svc.error().c_str());
    return;
  }
  qv_init_params p{};
  p.lookup_mode = QV_MODE_REP;
  p.lcp_loop_limit = 6;
  p.max_cache_mb = 0;  // every request goes to the service
  // A large queue bound keeps refusals rare; when qv_lookup does refuse, the submit loop yields
  // and retries the same slot.
  p.queue_max = 1 << 20;
  p.timeout = 10;
  std::strcpy(p.server, "localhost");
  p.server_port = static_cast<uint16_t>(svc.port());
  std::strcpy(p.cert, svc.ca_path().c_str());
  std::strcpy(p.oem, "bench");
  std::strcpy(p.device, "bench");
  std::strcpy(p.uid, "bench");
  if (qv_initialize(&p) != 0) {
    state.SkipWithError("qv_initialize failed");
    return;
  }
  // 16 * 10 * 8 gives 1280 requests per iteration.
  constexpr int kBurst = 16 * 10 * 8;  // enough queued that every worker takes full batches
  // Each slot is reused in the next round only after the wait below has seen all kBurst callbacks,
  // so no request is rewritten while still in flight.
  std::unique_ptr<qv_url_request[]> reqs(new qv_url_request[kBurst]);
  int64_t answered = 0;
  int round = 0;
  for (auto _ : state) {
    Completed = 0;
    for (int i = 0; i < kBurst; ++i) {
      char url[64];
      // The round number keeps names unique across iterations: round 2, i 5 gives
      // "r2u5.example.com/page", which fits easily in 64 bytes.
      std::snprintf(url, sizeof url, "r%du%d.example.com/page", round, i);
      while (qv_lookup(&reqs[i], url, i, on_done) != 0) std::this_thread::yield();
    }
    while (Completed.load(std::memory_order_relaxed) < kBurst) std::this_thread::yield();
    answered += kBurst;
    ++round;
  }
  qv_shutdown();
  state.SetItemsProcessed(answered);
  const std::vector<long> sizes = svc.batch_sizes();
  double sum = 0;
  for (long s : sizes) sum += static_cast<double>(s);
  state.counters["failed"] = static_cast<double>(Failed.load());
  state.counters["handshakes"] = static_cast<double>(svc.handshakes());
  state.counters["batches"] = static_cast<double>(sizes.size());
  // If the service recorded no batches, avg_batch is 0 rather than a division by zero.
  state.counters["avg_batch"] = sizes.empty() ? 0 : sum / static_cast<double>(sizes.size());
}
BENCHMARK(BM_CloudLookups)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
