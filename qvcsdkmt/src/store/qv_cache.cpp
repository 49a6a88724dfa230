#include "store/qv_cache.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/md5.h"
#include "base/qv_guarded.h"
#include "base/qv_log.h"
#include "base/qv_raii.h"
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

// Length of the host part of a normalized URL (up to its first "/").
size_t host_length(const char* lcp) { return std::strcspn(lcp, "/"); }

}  // namespace

Cache::Cache(int lookup_mode) : lookup_mode_(lookup_mode) {}

Cache::~Cache() {
  MutexLock lock(CacheMtx);
  if (table_ != nullptr) icache_destroy(table_);
  table_ = nullptr;
}

std::shared_ptr<Cache> Cache::start(int lookup_mode, uint64_t max_cache_mb) {
  std::shared_ptr<Cache> cache = qv_make_shared<Cache>(lookup_mode);
  if (!cache) return nullptr;
  // Read as signed, so that a negative setting stored in the unsigned field
  // means "off" as it was meant to.
  const auto requested = static_cast<int64_t>(max_cache_mb);
  if (requested < 1) return cache;
  const int mb = static_cast<int>(std::min(requested, kMaxCacheMb));
  const uint32_t capacity = icache_calc_record_count(static_cast<uint32_t>(mb * MB));
  qv_log(LOG_INFO, "Creating %d MB cache capacity: %d entries", mb, static_cast<int>(capacity));
  icache* table = icache_create(capacity);
  if (table == nullptr) {
    qv_log(LOG_ERR, "Cannot create URL cache: %s", QvErrnoText(errno).c_str());
    return nullptr;
  }
  (void)icache_set_ttl(table, HOURS_6);

  MutexLock lock(cache->CacheMtx);
  cache->table_ = table;
  cache->on_.store(true, std::memory_order_release);
  return cache;
}

void Cache::count_hit(qv_url_request* req) {
  req->data.flags |= QV_FLAG_CACHED;
  req->status = 1;
  hits_.fetch_add(1, std::memory_order_relaxed);
}

// The live answer stored under key copied into out; false when absent.
bool Cache::find_answer(const uint64_t key[2], qv_url_data* out) {
  MutexLock lock(CacheMtx);
  if (table_ == nullptr) return false;
  const qv_url_data* d = icache_lookup(table_, key);
  if (d == nullptr) return false;
  *out = *d;
  return true;
}

int Cache::add_entry(const uint64_t key[2], const qv_url_data* data, unsigned ttl) {
  MutexLock lock(CacheMtx);
  if (table_ == nullptr) return 0;
  return icache_add(table_, key, data, ttl) == 0 ? 1 : 0;
}

// Domain mode: the answer for the request's host.
int Cache::lookup_host(qv_url_request* req) {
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

int Cache::lookup(qv_url_request* req, qv_lcp_context* ctx) {
  if (req == nullptr || !on()) return 0;
  if (lookup_mode_ == QV_MODE_DSS) return lookup_host(req);
  const auto find = [this](const uint64_t key[2], qv_url_data* out) { return find_answer(key, out); };
  if (qv_walk_candidates(req, ctx, find, CandidateRule::skip_other_whole_host, QV_FLAG_CACHED) == 0) return 0;
  hits_.fetch_add(1, std::memory_order_relaxed);
  return 1;
}

int Cache::add(const qv_url_request* req) {
  if (req == nullptr || !on()) return 0;
  char text[QV_URL_LEN];
  if (lookup_mode_ == QV_MODE_DSS) {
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

int Cache::add_db(const uint64_t key[2], const qv_url_data* data) {
  if (key == nullptr || data == nullptr || !on()) return 0;
  return add_entry(key, data, qv_stats_get_ttl_data(data));
}

void Cache::update_content(const uint64_t key[2], const qv_url_data* data) {
  if (key == nullptr || data == nullptr || !on()) return;
  MutexLock lock(CacheMtx);
  if (table_ == nullptr) return;
  if (qv_url_data* d = icache_lookup(table_, key)) std::memcpy(d->cc, data->cc, sizeof d->cc);
}

void Cache::update_score(const uint64_t key[2], uint8_t score) {
  if (key == nullptr || !on()) return;
  MutexLock lock(CacheMtx);
  if (table_ == nullptr) return;
  if (qv_url_data* d = icache_lookup(table_, key)) d->score = score;
}

void Cache::get_stats(qv_stats* stats) {
  if (stats == nullptr) return;
  stats->cache_hits = hits_.exchange(0, std::memory_order_relaxed);
}

int Cache::get_hits() const { return static_cast<int>(hits_.load(std::memory_order_relaxed)); }
