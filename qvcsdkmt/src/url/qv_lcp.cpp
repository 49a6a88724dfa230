#include "url/qv_lcp.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>

#include "base/qv_string.h"
#include "qvcsdk.h"
#include "url/qv_tld.h"

namespace {

constexpr int kDefaultLoopLimit = 10;

// Written by qv_lcp_init before the workers start and read by every lookup;
// atomic so that a re-initialization never races with a reader.
std::atomic<int> LoopLimit{kDefaultLoopLimit};

// The second bound keeps every context within its LCP_POINTS_MAX points: the
// full host and the full URL are added after the scans, whatever the limit.
bool over_limit(int n) { return n >= LoopLimit.load(std::memory_order_relaxed) || n >= LCP_POINTS_MAX - 1; }

// Reads one decimal number of at most 255; advances p past it.
bool read_octet(const char*& p) {
  if (*p < '0' || *p > '9') return false;
  int value = 0;
  while (*p >= '0' && *p <= '9') {
    value = value * 10 + (*p - '0');
    if (value > 255) return false;
    ++p;
  }
  return true;
}

// A text that starts like an IPv4 address has no domain hierarchy to walk:
// its only domain candidate is the host as a whole.
int is_ip(const char* text) {
  const char* p = text;
  for (int i = 0; i < 4; ++i) {
    if (i > 0 && *p++ != '.') return 0;
    if (!read_octet(p)) return 0;
  }
  return 1;
}

}  // namespace

int qv_lcp_init(const qv_init_params* params) {
  if (params == nullptr) return -1;
  // Any value is taken as it is, 0 included; one past INT_MAX would otherwise
  // turn negative and suppress every candidate instead of none.
  const auto limit = static_cast<int>(std::min<uint32_t>(params->lcp_loop_limit, INT_MAX));
  LoopLimit.store(limit, std::memory_order_relaxed);
  return 0;
}

void qv_lcp_shutdown() {}

int qv_parse_lcp(qv_lcp_context* ctx, const char* url) {
  if (ctx == nullptr || url == nullptr) return -1;
  *ctx = qv_lcp_context{};

  if (std::strchr(url, '.') == nullptr) return 0;
  ctx->url = url;
  const char* slash = std::strchr(url, '/');
  ctx->domainEnd = slash != nullptr ? slash : url + std::strlen(url);
  if (ctx->domainEnd == url) return 0;

  int count = 0;
  auto add = [ctx, &count](const char* point) { ctx->points[count++] = point; };

  if (is_ip(url)) {
    add(url);
  } else {
    char host[MAX_TLD];
    const auto host_len = std::min(static_cast<size_t>(ctx->domainEnd - url), sizeof host - 1);
    std::memcpy(host, url, host_len);
    host[host_len] = '\0';
    const char* reg = qv_tld_plus_one(host);
    const size_t off = reg != nullptr ? static_cast<size_t>(reg - host) : 0;

    add(url + off);
    // Parent domains, from the registrable domain outwards, so that the limit
    // drops the ones farthest from it.
    if (off >= 2) {
      for (const char* p = url + off - 2; p > url; --p) {
        if (*p != '.') continue;
        add(p + 1);
        if (over_limit(count)) break;
      }
    }
    // The full host always, even when it repeats the registrable domain.
    add(url);
  }

  if (!over_limit(count) && *ctx->domainEnd == '/') {
    // Path prefixes, from the host outwards; the full URL always comes last.
    int path_count = 0;
    const char* p = ctx->domainEnd + 1;
    for (; *p != '\0'; ++p) {
      if (*p != '/') continue;
      ctx->points[count + path_count++] = p + 1;
      if (over_limit(count + path_count)) break;
    }
    if (*p != '\0') p += std::strlen(p);
    ctx->points[count + path_count] = p;
    count += path_count + 1;
  }

  ctx->pointCount = count;
  return count;
}

int qv_next_lcp(qv_lcp_context* ctx, char* dest, size_t size) {
  if (ctx == nullptr || dest == nullptr || size == 0) return 0;
  const int index = ctx->pointCount - ctx->nextLevel - 1;
  if (ctx->pointCount < 1 || index < 0) return 0;

  const char* point = ctx->points[index];
  if (point < ctx->domainEnd) {
    // Domain candidate: from the point to the end of the host.
    const auto len = std::min(static_cast<size_t>(ctx->domainEnd - point), size - 1);
    std::memcpy(dest, point, len);
    dest[len] = '\0';
  } else {
    // Path candidate: the URL up to the point, without the "/" it ends in.
    auto len = std::min(static_cast<size_t>(point - ctx->url), size - 1);
    std::memcpy(dest, ctx->url, len);
    if (len > 0 && dest[len - 1] == '/') --len;
    dest[len] = '\0';
  }
  ++ctx->nextLevel;
  return 1;
}

void qv_reset_lcp(qv_lcp_context* ctx) {
  if (ctx != nullptr) ctx->nextLevel = 0;
}

char* qv_lcp_get_host(const qv_lcp_context* ctx, char* dest, size_t size) {
  if (ctx == nullptr || dest == nullptr || size == 0) return nullptr;
  dest[0] = '\0';
  // A context built from a text without a "." has no url: its host is empty.
  if (ctx->url == nullptr) return dest;
  const auto len = std::min(static_cast<size_t>(ctx->domainEnd - ctx->url), size - 1);
  std::memcpy(dest, ctx->url, len);
  dest[len] = '\0';
  return dest;
}
