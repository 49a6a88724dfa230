// The client's result cache: one icache sized from max_cache_mb, keyed by URL
// keys of normalized texts, found through the lookup candidates (URL mode) or
// the host (domain mode).
//
// CacheMtx (a plain mutex: nothing re-enters it) guards the icache and every answer inside it. Keys are
// hashed and lifetimes computed (qv_stats_get_ttl, which takes StatsLock for
// reading) before it is taken; under it only the table operation and the
// 12-byte copy happen, and no other lock is taken. Every function is
// thread-safe, and with caching off every one is a harmless no-op returning 0.
#pragma once

#include <cstdint>

#include "qvcsdk.h"

struct qv_lcp_context;
struct qv_stats;

inline constexpr uint64_t MB = 1048576;

// Copies the lookup mode and creates the cache from max_cache_mb, read as a
// signed number: below 1 runs without a cache; above 4095 is clamped to 4095
// (the largest budget whose byte count fits 32 bits). Logs "Creating %d MB
// cache capacity: %d entries". 0, or -1 when the cache could not be created
// ("Cannot create URL cache: %s") or params is null. Call before any lookup;
// a repeated call replaces the cache.
int qv_cache_init(const qv_init_params* params);
// Destroys the cache; every operation is a no-op afterwards.
void qv_cache_shutdown();

// 1 = answered: data, lcp (and fqdn in domain mode), status 1 and
// QV_FLAG_CACHED set. 0 = not answered. ctx may be null (URL mode builds one
// from req->lcp); it is rewound before use.
int qv_cache_lookup(qv_url_request* req, qv_lcp_context* ctx);

// 1 = a new entry was stored for an answered request; 0 otherwise.
int qv_cache_add(const qv_url_request* req);
// The same for an answer of the local database under a known key.
int qv_cache_add_db(const uint64_t key[2], const qv_url_data* data);

// Replace the categories / the score of a cached answer, if present.
void qv_cache_update_content(const uint64_t key[2], const qv_url_data* data);
void qv_cache_update_score(const uint64_t key[2], uint8_t score);

// Fills cache_hits with the hits since the previous call (null: nothing).
void qv_cache_get_stats(qv_stats* stats);
// Hits since the last statistics read, without resetting.
int qv_cache_get_hits();
