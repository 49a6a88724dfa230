// How long an answer stays in the cache: a base from its reputation score
// plus the bias the service assigns to each category code. The bias table
// arrives with the statistics exchange (which installs it here) and is read
// for every answer that enters the cache.
//
// StatsLock (a reader-writer lock; the table is reachable only through it)
// guards the table and its version. Readers may hold CacheMtx (order:
// CacheMtx, then StatsLock); nothing else is locked, and nothing blocks,
// under it. Every function is thread-safe.
#pragma once

#include "base/qv_stats_record.h"
#include "qvcsdk.h"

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

// Empties the table: every bias 0, version 0.0.
void qv_ttl_reset();
// The version of the table in use.
void qv_ttl_version(int* major, int* minor);
// Installs a table received in hours (one entry per category code) and its
// version when that version is newer than the one in use. true when it was
// installed.
bool qv_ttl_install_if_newer(const int bias_hours[QV_TTL_BIAS_COUNT], int major, int minor);

// Cache lifetime in seconds of an answer: a base from its score (7 h for
// 0-19 and 80+, 5 h for 20-39 and 60-79, 4 h for 40-59) plus the bias of each
// category up to the first empty slot (categories 100+ have none), never
// below HOURS_2; 0 for a null answer. The names keep the statistics prefix
// under which the cache and the tests have always asked for it.
unsigned qv_stats_get_ttl_data(const qv_url_data* data);
// qv_stats_get_ttl_data of the request's answer; HOURS_6 for a null request.
unsigned qv_stats_get_ttl(const qv_url_request* req);

// Tests only: installs a bias table (hours per category code, as the service
// sends it) and its version, as a newer reply would, bypassing the version
// check.
void qv_stats_set_ttl_bias_for_test(const int bias_hours[QV_TTL_BIAS_COUNT], int major, int minor);
