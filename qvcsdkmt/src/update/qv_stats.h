// Client statistics: the snapshot of every module's counters, the running
// trust average, and the hourly exchange with the service, whose reply
// carries the cache-lifetime bias table (kept in qv_ttl).
#pragma once

#include <cstdint>
#include <span>

#include "base/qv_guarded.h"
#include "base/qv_stats_record.h"
#include "net/qv_net.h"
#include "proto/qv_proto.h"
#include "qvcsdk.h"
#include "store/qv_ttl.h"

// One part's counters: adds them to a snapshot and resets them.
class CounterSource {
 public:
  virtual void add_counters(qv_stats* stats) = 0;

 protected:
  ~CounterSource() = default;
};

// The most readers a Stats keeps: the parts above statistics that count
// (cache and queue), with room to spare.
inline constexpr size_t QV_STATS_MAX_READERS = 4;

// The statistics part of a client: the running trust average, the readers of
// the counters of the parts above it, and the hourly exchange with the
// service on a connection of its own, bound to net and proto (whose counters
// the snapshots also read; null: no exchange connects, no such counters).
// Building one resets the bias table (qv_ttl_reset).
//
// TrustMtx serializes score updates with the reset of a statistics post, so
// that a score reported during the reset is neither lost nor counted twice.
// Leaf lock. The average lives inside it: reachable only by locking.
class Stats {
 public:
  Stats(Net* net, Proto* proto);
  // Closes the statistics connection, if open.
  ~Stats();
  Stats(const Stats&) = delete;
  Stats& operator=(const Stats&) = delete;

  // The readers of the parts statistics must not call directly (they sit
  // above it: the cache, the queue), in the order a snapshot calls them. The
  // client installs them when it starts, before its threads; readers beyond
  // QV_STATS_MAX_READERS are ignored, an empty span removes them all. Each
  // must outlive the Stats or be removed first.
  void set_counter_readers(std::span<CounterSource* const> readers);

  // Fills a snapshot (null: nothing happens): up_time (the client clock),
  // trust_score (the running average, truncated toward zero), the bias
  // version, then the protocol counters, the network ones and those of the
  // installed readers. Those counters are read and reset: every snapshot
  // counts the events since the previous one.
  void get(qv_stats* stats);

  // One statistics exchange with the service, on the part's own connection,
  // which is closed after it: takes a snapshot (which resets the counters and
  // the trust average), posts it, reads the reply and installs the reply's
  // bias table when its version is newer than the one in use ("Upating smart
  // cache to version %d.%d"). 0, or -1 when the post or the reply failed.
  // Statistics thread only.
  int post_update();

  // Adds one reputation score to the running average reported as
  // trust_score. Any thread; serialized with the reset that a post does.
  void update_rep_score(int rep);

 private:
  struct TrustAverage {
    double ca = 0;  // running average of the scores since the last post
    int count = 0;
  };
  Guarded<TrustAverage> TrustMtx;

  // Set before the client's threads start, read-only while they run.
  CounterSource* counter_readers_[QV_STATS_MAX_READERS] = {};
  size_t counter_reader_count_ = 0;

  // The statistics exchange in progress. Statistics thread only.
  qv_connection connection_;
  qv_stats_request request_{};
};
