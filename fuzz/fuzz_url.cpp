// Arbitrary bytes through every URL parser and the candidate walk. Beside the
// sanitizers' checks it traps when a result breaks what callers rely on.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qvcsdk.h"
#include "url/qv_lcp.h"
#include "url/qv_tld.h"
#include "url/qv_url.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Every candidate must fit the destination and be a piece of the URL.
void walk(const char* url, size_t size) {
  qv_lcp_context ctx;
  const int count = qv_parse_lcp(&ctx, url);
  check(count >= 0 && count <= LCP_POINTS_MAX);
  std::vector<char> dest(size);  // exactly sized: a write past it is reported
  int handed_out = 0;
  while (qv_next_lcp(&ctx, dest.data(), dest.size()) == 1) {
    check(std::memchr(dest.data(), '\0', dest.size()) != nullptr);
    check(std::strstr(url, dest.data()) != nullptr);
    check(++handed_out <= count);
  }
  check(handed_out == count);
  char host[QV_HOST_LEN];
  if (qv_lcp_get_host(&ctx, host, sizeof host) != nullptr) check(std::strlen(host) < sizeof host);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t small = size > 0 ? data[0] % 40 + 1 : 1;
  const std::string text(reinterpret_cast<const char*>(data), size);  // ends at the first NUL for the parsers

  char url[QV_URL_LEN];
  const int rc = qv_extract_url(url, text.c_str(), sizeof url);
  if (rc == 0) {
    const size_t len = std::strlen(url);
    check(len < sizeof url);
    check(len == 0 || url[len - 1] != '/');
    walk(url, sizeof url);
    walk(url, small);
  } else {
    check(url[0] == '\0');
  }
  // A smaller destination only cuts the same result shorter.
  std::vector<char> cut(small);
  check(qv_extract_url(cut.data(), text.c_str(), cut.size()) == rc);
  check(std::strncmp(cut.data(), url, std::strlen(cut.data())) == 0);

  char host[QV_HOST_LEN];
  if (qv_extract_host(host, text.c_str(), sizeof host) == 0) {
    check(std::strlen(host) < sizeof host);
    (void)qv_tld_plus_one(host);
    (void)qv_is_tld(host);
  }

  qv_url_parts parts;
  (void)qv_split_url(&parts, text.c_str());
  check(std::strlen(parts.host) < sizeof parts.host && std::strlen(parts.path) < sizeof parts.path);

  walk(text.c_str(), small);  // the walk on text that was never normalized
  return 0;
}
