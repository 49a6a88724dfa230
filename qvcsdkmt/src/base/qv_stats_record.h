// The records of the statistics exchange: the snapshot that every counting
// module fills its part of, and the length of the cache-lifetime bias list
// the service replies with. Kept apart from the statistics module so that
// the modules below it (network, HTTP, protocol, queue, cache) use them
// without depending on it.
#pragma once

#include <cstdint>

// One snapshot; every counter counts the events since the previous snapshot.
struct qv_stats {
  uint32_t cache_hits;
  uint32_t cloud_hits;
  uint32_t cloud_lookups;
  uint32_t db_hits;
  uint32_t uncat_responses;
  uint32_t cache_size;
  uint32_t queue_depth;
  uint32_t trust_score;
  uint32_t guest_score;
  uint32_t net_errors;
  uint32_t http_errors;
  uint32_t proto_errors;
  uint32_t major;
  uint32_t minor;
  uint32_t up_time;
  uint32_t lookup_mode;
};
static_assert(sizeof(qv_stats) == 16 * sizeof(uint32_t), "sixteen 32-bit counters, no padding");

// Entries of the bias list: one per category code 0-99.
inline constexpr int QV_TTL_BIAS_COUNT = 100;
