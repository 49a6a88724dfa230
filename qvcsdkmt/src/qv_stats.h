// Client statistics and the per-category cache-lifetime bias.
#pragma once

#include <cstdint>
#include <span>

#include "qvcsdk.h"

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

// Time constants (seconds).
inline constexpr unsigned MINUTES_1 = 60;
inline constexpr unsigned MINUTES_5 = 300;
inline constexpr unsigned MINUTES_10 = 600;
inline constexpr unsigned MINUTES_30 = 1800;
inline constexpr unsigned HOURS_1 = 3600;
inline constexpr unsigned HOURS_2 = 7200;
inline constexpr unsigned HOURS_4 = 14400;
inline constexpr unsigned HOURS_6 = 21600;
inline constexpr unsigned HOURS_12 = 43200;
inline constexpr unsigned HOURS_24 = 86400;

inline constexpr int QV_TTL_BIAS_COUNT = 100;

// Resets the bias table (all 0, version 0.0), the running trust average and
// the statistics connection (not connected). 0. Called once, before any
// other thread uses the module.
int qv_stats_init(const qv_init_params* params);
// Closes the statistics connection, if open.
void qv_stats_shutdown();

// One module's counters: adds them to a snapshot and resets them.
using qv_counter_reader = void (*)(qv_stats* stats);
// The most readers qv_stats_set_counter_readers keeps: the modules above
// statistics that count (cache and queue), with room to spare.
inline constexpr size_t QV_STATS_MAX_READERS = 4;

// The readers of the modules statistics must not call directly (they sit
// above it: the cache, the queue), in the order a snapshot calls them. The
// client installs them when it starts, before its threads; readers beyond
// QV_STATS_MAX_READERS are ignored, an empty span removes them all. Kept
// across qv_stats_init.
void qv_stats_set_counter_readers(std::span<const qv_counter_reader> readers);

// Fills a snapshot (null: nothing happens): up_time (the client clock),
// trust_score (the running average, truncated toward zero), the bias version,
// then the protocol counters and those of the installed readers. Those
// counters are read and reset: every snapshot counts the events since the
// previous one.
void qv_stats_get(qv_stats* stats);

// One statistics exchange with the service, on the module's own connection,
// which is closed after it: takes a snapshot (which resets the counters and
// the trust average), posts it, reads the reply and installs the reply's bias
// table when its version is newer than the one in use ("Upating smart cache
// to version %d.%d"). 0, or -1 when the post or the reply failed. Statistics
// thread only.
int qv_stats_post_update();

// Cache lifetime in seconds of an answer: a base from its score (7 h for
// 0-19 and 80+, 5 h for 20-39 and 60-79, 4 h for 40-59) plus the bias of each
// category up to the first empty slot (categories 100+ have none), never
// below HOURS_2; 0 for a null answer. Takes StatsLock for reading; may be
// called under CacheMtx (order: CacheMtx, then StatsLock). Any thread.
unsigned qv_stats_get_ttl_data(const qv_url_data* data);
// qv_stats_get_ttl_data of the request's answer; HOURS_6 for a null request.
unsigned qv_stats_get_ttl(const qv_url_request* req);

// Adds one reputation score to the running average reported as trust_score.
// Any thread; serialized with the reset that a statistics post does.
void qv_stats_update_rep_score(int rep);

// Tests only: installs a bias table (hours per category code, as the service
// sends it) and its version, as a newer reply would, bypassing the version
// check.
void qv_stats_set_ttl_bias_for_test(const int bias_hours[QV_TTL_BIAS_COUNT], int major, int minor);
