// qv_lookup to its completion from one submitting thread, every request
// answered from the result cache: qv_lookup's own probe answers it on the
// submitting thread (normalization, one key, one probe), no worker is woken.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/qv_client.h"
#include "qvcsdk.h"
#include "store/qv_cache.h"

namespace {

std::atomic<int64_t> Completed{0};
std::atomic<int64_t> Failed{0};

// Requests are reused once completed, as a caller that allocates one per
// question and frees it in the callback reuses its memory: a ring of them,
// each marked busy from qv_lookup until its callback (which may run on a
// worker when the answer is not local).
constexpr int kRing = 256;
std::atomic<bool> Busy[kRing];

void on_done(qv_url_request* req, int rc) {
  if (rc != 0) Failed.fetch_add(1, std::memory_order_relaxed);
  Busy[req->serial % kRing].store(false, std::memory_order_release);
  Completed.fetch_add(1, std::memory_order_relaxed);
}

void BM_LookupFromCache(benchmark::State& state) {
  qv_init_params params{};
  params.lookup_mode = QV_MODE_REP;
  params.lcp_loop_limit = 6;
  params.max_cache_mb = 20;
  params.queue_max = 65536;
  if (qv_initialize(&params) != 0) {
    state.SkipWithError("qv_initialize failed");
    return;
  }
  constexpr int kHosts = 1000;
  std::vector<std::string> urls;
  for (int i = 0; i < kHosts; ++i) {
    urls.push_back("www.site" + std::to_string(i) + ".example.com/path/page.html");
    qv_url_request answered;
    if (qv_init_request(&answered, urls.back().c_str(), 0) != 0) continue;
    answered.data.cc[0] = {7, 80};
    answered.data.score = 90;
    answered.status = 1;
    (void)qv_running_cache()->add(&answered);
  }

  constexpr int kBatch = 16384;
  std::unique_ptr<qv_url_request[]> reqs(new qv_url_request[kRing]);
  for (auto& busy : Busy) busy.store(false);
  Failed = 0;
  int64_t submitted = 0;
  for (auto _ : state) {
    Completed = 0;
    for (int i = 0; i < kBatch; ++i) {
      const int slot = i % kRing;
      while (Busy[slot].load(std::memory_order_acquire)) std::this_thread::yield();
      Busy[slot].store(true, std::memory_order_relaxed);
      while (qv_lookup(&reqs[slot], urls[i % kHosts].c_str(), slot, on_done) != 0) std::this_thread::yield();
    }
    while (Completed.load(std::memory_order_relaxed) < kBatch) std::this_thread::yield();
    submitted += kBatch;
  }
  state.SetItemsProcessed(submitted);
  state.counters["failed"] = static_cast<double>(Failed.load());
  qv_shutdown();
}
BENCHMARK(BM_LookupFromCache)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
