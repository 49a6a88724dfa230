// Expiring hash cache of answers keyed by URL keys.
//
// Fixed capacity: every entry is allocated at creation (as zero pages that
// become resident only as entries are first used) and recycled through a
// free list, so a full cache never grows. Entries expire at a per-entry time;
// expired entries leave lazily (on lookup), in a full sweep when the cache is
// full, or by random eviction of RANDOM_PURGE_COUNT entries when the sweep can
// free nothing (chains drawn by a generator of the module's own). No locking
// here: the cache layer (qv_cache) serializes every call, lookups included
// (they may unlink an expired entry).
//
// Operations on an invalid cache (null, no table, table_size 0) set errno to
// EINVAL and fail.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qvcsdk.h"

inline constexpr int RANDOM_PURGE_COUNT = 256;

struct icache_bucket {
  uint64_t key[2];
  icache_bucket* next;  // next entry of the chain, or next free entry
  uint32_t expire;      // seconds since the epoch (32-bit) when it stops being valid
  qv_url_data data;
};
static_assert(sizeof(icache_bucket) == 40, "memory accounting counts 40 bytes an entry");

struct icache {
  icache_bucket** table;  // table_size chain heads, newest first
  icache_bucket* free_list;  // released entries; never-used ones follow the used ones
  icache_bucket* buckets;  // record_limit entries
  uint32_t table_size;
  uint32_t ttl;  // default lifetime, at least 60
  uint32_t record_count;
  uint32_t record_limit;
};

struct icache_stats {
  uint32_t table_size;
  uint32_t record_count;
  uint32_t max_records;
  uint32_t record_ttl;
  uint32_t table_used;         // non-empty chains
  uint32_t buckets_allocated;  // entries in chains + free entries (released or never used)
  uint32_t table_memory_used;  // bytes
  uint32_t chain_lengths[10];  // [k-1] = chains of length k; [9] = 10 or more
};

// Capacity in entries for a memory budget in bytes, counting 40 bytes for the
// cache record, 40 per entry and 8 per chain head. 0 for budgets below 2048
// bytes, which cannot hold even the smallest table.
uint32_t icache_calc_record_count(uint32_t memory_bytes);

// A new cache of the given capacity (the table gets the largest listed prime
// not above it, at least 251 slots), or null with errno ENOMEM. Default
// lifetime 86400 seconds.
[[nodiscard]] icache* icache_create(uint32_t capacity);
void icache_destroy(icache* cache);

// ttl = max(seconds, 60). 0, or -1 for an invalid cache.
int icache_set_ttl(icache* cache, uint32_t seconds);

// 0 added; 1 key already present (nothing changes, expiry included);
// -1 failure (errno EINVAL / ENOMEM, or a full cache that could not be purged).
// ttl 0 means the cache's default lifetime.
int icache_add(icache* cache, const uint64_t key[2], const qv_url_data* data, uint32_t ttl);

// Address of the live answer inside the cache (valid while the caller holds
// the cache lock), or null: errno 0 when simply absent or expired (an
// expired entry is unlinked), EINVAL for an invalid cache or missing key.
// A hit does not touch errno.
qv_url_data* icache_lookup(icache* cache, const uint64_t key[2]);

// 0 removed; 1 not present; -1 invalid cache.
int icache_remove(icache* cache, const uint64_t key[2]);

// Removes the expired entries (a full sweep, skipped while no entry can have
// expired yet), or else the oldest entry of RANDOM_PURGE_COUNT random chains
// (fewer only when the cache runs empty). Number removed, or -1. The chains
// are drawn from the module's own generator, seeded at random at start.
int icache_purge(icache* cache);

// Restarts the eviction's generator from seed: the same seed and the same
// operations evict the same entries. For tests and benchmarks.
void icache_seed_eviction(uint64_t seed);

// 0, or -1 (invalid cache or null stats).
int icache_analyze(icache* cache, icache_stats* stats);

// The same with the key as 32 hex digits.
int icache_add_str(icache* cache, const char* hex, const qv_url_data* data, uint32_t ttl);
qv_url_data* icache_lookup_str(icache* cache, const char* hex);
int icache_remove_str(icache* cache, const char* hex);
