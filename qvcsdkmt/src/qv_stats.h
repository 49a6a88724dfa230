// Client statistics: the snapshot of every module's counters, the running
// trust average, and the hourly exchange with the service, whose reply
// carries the cache-lifetime bias table (kept in qv_ttl).
#pragma once

#include <cstdint>
#include <span>

#include "qv_stats_record.h"
#include "qv_ttl.h"
#include "qvcsdk.h"

class Net;
class Proto;

// Resets the bias table (qv_ttl_reset), the running trust average and
// the statistics connection (not connected, bound to net and proto, whose
// counters the snapshots also read; null: no exchange connects, no such
// counters).
// 0. Called once, before any other thread uses the module.
int qv_stats_init(const qv_init_params* params, Net* net = nullptr, Proto* proto = nullptr);
// Closes the statistics connection, if open.
void qv_stats_shutdown();

// One part's counters: adds them to a snapshot and resets them.
class CounterSource {
 public:
  virtual void add_counters(qv_stats* stats) = 0;

 protected:
  ~CounterSource() = default;
};
// The most readers qv_stats_set_counter_readers keeps: the modules above
// statistics that count (cache and queue), with room to spare.
inline constexpr size_t QV_STATS_MAX_READERS = 4;

// The readers of the modules statistics must not call directly (they sit
// above it: the cache, the queue), in the order a snapshot calls them. The
// client installs them when it starts, before its threads; readers beyond
// QV_STATS_MAX_READERS are ignored, an empty span removes them all. Kept
// across qv_stats_init.
void qv_stats_set_counter_readers(std::span<CounterSource* const> readers);

// Fills a snapshot (null: nothing happens): up_time (the client clock),
// trust_score (the running average, truncated toward zero), the bias version,
// then the protocol counters, the network ones and those of the installed
// readers. Those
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

// Adds one reputation score to the running average reported as trust_score.
// Any thread; serialized with the reset that a statistics post does.
void qv_stats_update_rep_score(int rep);
