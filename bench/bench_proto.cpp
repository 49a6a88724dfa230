// One URL lookup batch without the network: build and print the request
// body of 16 URLs, then parse the 16-result reply, match it to the requests,
// fill and cache the answers and complete the requests.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "proto/qv_proto.h"
#include "store/qv_cache.h"

namespace {

constexpr int kBatch = 16;

int64_t Answered = 0;

void on_done(qv_url_request* /*req*/, int rc) { Answered += rc == 0 ? 1 : 0; }

void BM_GetinfoBatch(benchmark::State& state) {
  qv_init_params params{};
  params.lookup_mode = QV_MODE_REP;
  params.max_cache_mb = 4;
  std::strcpy(params.oem, "bench-oem");
  std::strcpy(params.device, "00:11:22:33:44:55");
  std::strcpy(params.uid, "bench-unit-0001");
  qv_proto_init();
  Proto proto(Identity::from(&params), params.lookup_mode);
  const std::shared_ptr<Cache> cache = Cache::start(params.lookup_mode, params.max_cache_mb);
  if (!cache) {
    state.SkipWithError("init failed");
    return;
  }

  static std::array<qv_url_request, kBatch> reqs;
  std::string reply = R"({"status":200,"statusdescription":"OK","results":[)";
  for (int i = 0; i < kBatch; ++i) {
    const std::string url = "www.site" + std::to_string(i) + ".example.com/news/2024/article-" + std::to_string(i);
    if (qv_init_request(&reqs[i], url.c_str(), i + 1) != 0) {
      state.SkipWithError("invalid URL");
      return;
    }
    reqs[i].callback = &on_done;
    reqs[i].next = i + 1 < kBatch ? &reqs[i + 1] : nullptr;
    // Answered in reverse order, so matching walks the chain.
    const int j = kBatch - 1 - i;
    const std::string key = "site" + std::to_string(j) + ".example.com/news/2024/article-" + std::to_string(j);
    if (i > 0) reply += ",";
    reply += R"({"url":")" + key + R"(","queries":{"getinfo":{"a1cat":0,"reputation":)" + std::to_string(60 + j) +
             R"(,"lcp":")" + key + R"(","cats":[{"catid":)" + std::to_string(1 + j) +
             R"(,"conf":90},{"catid":64,"conf":45}]}}})";
  }
  reply += "]}";

  Answered = 0;
  for (auto _ : state) {
    const JsonText body = build_getinfo_body(proto.identity(), &reqs[0]);
    benchmark::DoNotOptimize(body.get());
    process_getinfo_response(&proto, &reqs[0], reply.data(), reply.size());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["unanswered"] = static_cast<double>(state.iterations() * kBatch - Answered);
}

BENCHMARK(BM_GetinfoBatch)->Unit(benchmark::kMicrosecond);

}  // namespace
