#include "store/qv_cache.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/md5.h"
#include "base/qv_guarded.h"
#include "base/qv_log.h"
#include "base/qv_stats_record.h"
#include "base/qv_string.h"
#include "store/icache.h"
#include "store/qv_ttl.h"
#include "store/qv_walk.h"
#include "url/qv_lcp.h"
#include "url/qv_url.h"

namespace {

// The largest whole number of MiB whose byte count fits the 32-bit budget of
// icache_calc_record_count; larger settings are clamped to it rather than
// wrapped into an accidental (tiny or huge) budget.
constexpr int64_t kMaxCacheMb = 4095;

// CacheMtx guards Cache and every answer inside it (icache_lookup may also
// unlink an expired entry, so lookups need it too). It covers only a table
// operation and a 12-byte copy: keys are hashed and lifetimes computed before
// it is taken, so no other module's lock, no I/O and no callback ever runs
// under it. Nothing re-enters it, so it is a plain mutex.
Mutex CacheMtx;
icache* Cache GUARDED_BY(CacheMtx) = nullptr;  // null = caching off

// Mirrors Cache != null for the early exits, so that with caching off an
// operation costs neither an MD5 nor the lock. Cache itself is re-checked
// under the lock.
std::atomic<bool> CacheOn{false};

std::atomic<int> LookupMode{QV_MODE_REP};
std::atomic<uint32_t> CacheHits{0};

// Length of the host part of a normalized URL (up to its first "/").
size_t host_length(const char* lcp) { return std::strcspn(lcp, "/"); }

void count_hit(qv_url_request* req) {
  req->data.flags |= QV_FLAG_CACHED;
  req->status = 1;
  CacheHits.fetch_add(1, std::memory_order_relaxed);
}

// The live answer stored under key copied into out; false when absent.
bool find_answer(const uint64_t key[2], qv_url_data* out) {
  MutexLock lock(CacheMtx);
  if (Cache == nullptr) return false;
  const qv_url_data* d = icache_lookup(Cache, key);
  if (d == nullptr) return false;
  *out = *d;
  return true;
}

int add_entry(const uint64_t key[2], const qv_url_data* data, unsigned ttl) {
  MutexLock lock(CacheMtx);
  if (Cache == nullptr) return 0;
  return icache_add(Cache, key, data, ttl) == 0 ? 1 : 0;
}

// Domain mode: the answer for the request's host.
int lookup_host(qv_url_request* req) {
  char host[QV_URL_LEN];
  const size_t len = std::min(host_length(req->lcp), sizeof host - 1);
  std::memcpy(host, req->lcp, len);
  host[len] = '\0';
  uint64_t key[2];
  md5_strtokey(host, len, key);
  qv_url_data found;
  if (!find_answer(key, &found)) return 0;
  req->data = found;
  qv_cpystrn(req->lcp, host, sizeof req->lcp);
  qv_cpystrn(req->fqdn, host, sizeof req->fqdn);
  count_hit(req);
  return 1;
}

}  // namespace

int qv_cache_init(const qv_init_params* params) {
  if (params == nullptr) return -1;
  qv_cache_shutdown();  // a repeated init replaces the cache
  LookupMode.store(params->lookup_mode, std::memory_order_relaxed);

  // Read as signed, so that a negative setting stored in the unsigned field
  // means "off" as it was meant to.
  const auto requested = static_cast<int64_t>(params->max_cache_mb);
  if (requested < 1) return 0;
  const int mb = static_cast<int>(std::min(requested, kMaxCacheMb));
  const uint32_t capacity = icache_calc_record_count(static_cast<uint32_t>(mb * MB));
  qv_log(LOG_INFO, "Creating %d MB cache capacity: %d entries", mb, static_cast<int>(capacity));
  icache* cache = icache_create(capacity);
  if (cache == nullptr) {
    qv_log(LOG_ERR, "Cannot create URL cache: %s", QvErrnoText(errno).c_str());
    return -1;
  }
  (void)icache_set_ttl(cache, HOURS_6);

  MutexLock lock(CacheMtx);
  Cache = cache;
  CacheOn.store(true, std::memory_order_release);
  return 0;
}

void qv_cache_shutdown() {
  MutexLock lock(CacheMtx);
  CacheOn.store(false, std::memory_order_release);
  if (Cache != nullptr) icache_destroy(Cache);
  Cache = nullptr;
}

int qv_cache_lookup(qv_url_request* req, qv_lcp_context* ctx) {
  if (req == nullptr || !CacheOn.load(std::memory_order_acquire)) return 0;
  if (LookupMode.load(std::memory_order_relaxed) == QV_MODE_DSS) return lookup_host(req);
  if (qv_walk_candidates(req, ctx, find_answer, CandidateRule::skip_other_whole_host, QV_FLAG_CACHED) == 0) return 0;
  CacheHits.fetch_add(1, std::memory_order_relaxed);
  return 1;
}

int qv_cache_add(const qv_url_request* req) {
  if (req == nullptr || !CacheOn.load(std::memory_order_acquire)) return 0;
  char text[QV_URL_LEN];
  if (LookupMode.load(std::memory_order_relaxed) == QV_MODE_DSS) {
    qv_cpystrn(text, req->fqdn, sizeof req->fqdn);
  } else {
    // The service may have answered for a text other than the request's
    // lcp; the key is always the request's own URL (or host).
    if (qv_extract_url(text, req->url, sizeof text) != 0) return 0;
    if ((req->data.flags & QV_FLAG_ONE_CAT) != 0) text[host_length(text)] = '\0';
  }
  const size_t len = std::strlen(text);
  if (len == 0) return 0;
  uint64_t key[2];
  md5_strtokey(text, len, key);
  return add_entry(key, &req->data, qv_stats_get_ttl(req));
}

int qv_cache_add_db(const uint64_t key[2], const qv_url_data* data) {
  if (key == nullptr || data == nullptr || !CacheOn.load(std::memory_order_acquire)) return 0;
  return add_entry(key, data, qv_stats_get_ttl_data(data));
}

void qv_cache_update_content(const uint64_t key[2], const qv_url_data* data) {
  if (key == nullptr || data == nullptr || !CacheOn.load(std::memory_order_acquire)) return;
  MutexLock lock(CacheMtx);
  if (Cache == nullptr) return;
  if (qv_url_data* d = icache_lookup(Cache, key)) std::memcpy(d->cc, data->cc, sizeof d->cc);
}

void qv_cache_update_score(const uint64_t key[2], uint8_t score) {
  if (key == nullptr || !CacheOn.load(std::memory_order_acquire)) return;
  MutexLock lock(CacheMtx);
  if (Cache == nullptr) return;
  if (qv_url_data* d = icache_lookup(Cache, key)) d->score = score;
}

void qv_cache_get_stats(qv_stats* stats) {
  if (stats == nullptr) return;
  stats->cache_hits = CacheHits.exchange(0, std::memory_order_relaxed);
}

int qv_cache_get_hits() { return static_cast<int>(CacheHits.load(std::memory_order_relaxed)); }
