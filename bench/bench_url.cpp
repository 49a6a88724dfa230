// URL analysis on the lookup path: every request is normalized once, and the
// cache and database walk its candidates, each asking for the registrable
// domain.
#include <benchmark/benchmark.h>

#include <string_view>

#include "qvcsdk.h"
#include "url/qv_lcp.h"
#include "url/qv_tld.h"
#include "url/qv_url.h"

namespace {

// 60 characters with scheme, port, path, query and fragment.
constexpr const char* kUrl = "http://www.example.com:8080/catalog/item/view.html?id=42#top";
static_assert(std::string_view("http://www.example.com:8080/catalog/item/view.html?id=42#top").size() == 60);

void BM_ExtractUrl(benchmark::State& state) {
  char dest[QV_URL_LEN];
  for (auto _ : state) {
    benchmark::DoNotOptimize(qv_extract_url(dest, kUrl, sizeof dest));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ExtractUrl);

void BM_ParseAndWalkLcp(benchmark::State& state) {
  qv_init_params params{};
  params.lcp_loop_limit = 6;  // the daemon's setting
  if (qv_lcp_init(&params) != 0) {
    state.SkipWithError("qv_lcp_init failed");
    return;
  }
  char dest[QV_URL_LEN];
  int handed_out = 0;
  for (auto _ : state) {
    qv_lcp_context ctx;
    benchmark::DoNotOptimize(qv_parse_lcp(&ctx, "www2.shop.example.com/a/b/c/d"));
    handed_out = 0;
    while (qv_next_lcp(&ctx, dest, sizeof dest) == 1) {
      benchmark::DoNotOptimize(dest);
      ++handed_out;
    }
  }
  if (handed_out != 7) state.SkipWithError("expected 7 candidates");
}
BENCHMARK(BM_ParseAndWalkLcp);

void BM_TldPlusOne(benchmark::State& state) {
  const char* host = "a.b.example.co.uk";
  for (auto _ : state) {
    benchmark::DoNotOptimize(host);
    benchmark::DoNotOptimize(qv_tld_plus_one(host));
  }
}
BENCHMARK(BM_TldPlusOne);

}  // namespace
