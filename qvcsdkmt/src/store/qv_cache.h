// The client's result cache: one icache sized from max_cache_mb, keyed by URL
// keys of normalized texts, found through the lookup candidates (URL mode) or
// the host (domain mode). A part of the running client, built by it at start.
//
// CacheMtx (a plain mutex: nothing re-enters it) guards the icache and every answer inside it. Keys are
// hashed and lifetimes computed (qv_stats_get_ttl, which takes StatsLock for
// reading) before it is taken; under it only the table operation and the
// 12-byte copy happen, and no other lock is taken. Every function is
// thread-safe, and with caching off every one is a harmless no-op returning 0.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/qv_guarded.h"
#include "qvcsdk.h"

struct icache;
struct qv_lcp_context;
struct qv_stats;

inline constexpr uint64_t MB = 1048576;

class Cache {
 public:
  // Creates the cache from max_cache_mb, read as a signed number: below 1
  // runs without a cache; above 4095 is clamped to 4095 (the largest budget
  // whose byte count fits 32 bits). Logs "Creating %d MB cache capacity: %d
  // entries". Keys follow lookup_mode (the client's, fixed for the run).
  // Null when the cache could not be created ("Cannot create URL cache: %s")
  // or the client's allocator refused the object.
  //
  // Shared: the client holds it, and so does a synchronous lookup for as
  // long as it runs, which may outlast the client's shutdown.
  static std::shared_ptr<Cache> start(int lookup_mode, uint64_t max_cache_mb);

  // A cache that is off; start() gives it a table. Public for the allocator.
  explicit Cache(int lookup_mode);
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // 1 = answered: data, lcp (and fqdn in domain mode), status 1 and
  // QV_FLAG_CACHED set. 0 = not answered. ctx may be null (URL mode builds one
  // from req->lcp); it is rewound before use.
  int lookup(qv_url_request* req, qv_lcp_context* ctx);

  // 1 = a new entry was stored for an answered request; 0 otherwise.
  int add(const qv_url_request* req);
  // The same for an answer of the local database under a known key.
  int add_db(const uint64_t key[2], const qv_url_data* data);

  // Replace the categories / the score of a cached answer, if present.
  void update_content(const uint64_t key[2], const qv_url_data* data);
  void update_score(const uint64_t key[2], uint8_t score);

  // Fills cache_hits with the hits since the previous call (null: nothing).
  void get_stats(qv_stats* stats);
  // Hits since the last statistics read, without resetting.
  int get_hits() const;

 private:
  bool on() const { return on_.load(std::memory_order_acquire); }
  void count_hit(qv_url_request* req);
  bool find_answer(const uint64_t key[2], qv_url_data* out);
  int add_entry(const uint64_t key[2], const qv_url_data* data, unsigned ttl);
  int lookup_host(qv_url_request* req);

  const int lookup_mode_;

  // CacheMtx guards table_ and every answer inside it (icache_lookup may
  // also unlink an expired entry, so lookups need it too). It covers only a
  // table operation and a 12-byte copy: keys are hashed and lifetimes
  // computed before it is taken, so no other module's lock, no I/O and no
  // callback ever runs under it. Nothing re-enters it, so it is a plain mutex.
  Mutex CacheMtx;
  icache* table_ GUARDED_BY(CacheMtx) = nullptr;  // null = caching off; owned

  // Mirrors table_ != null for the early exits, so that with caching off an
  // operation costs neither an MD5 nor the lock. Written once, by start().
  std::atomic<bool> on_{false};
  std::atomic<uint32_t> hits_{0};
};
