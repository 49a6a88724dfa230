#include "qv_stats.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "qv_guarded.h"
#include "qv_log.h"
#include "qv_net.h"
#include "qv_proto.h"

static_assert(sizeof(qv_stats) == 16 * sizeof(uint32_t), "sixteen 32-bit counters, no padding");

namespace {

// The bias the service assigned to each category code, in seconds, and the
// version of that table. Read for every answer that enters the cache (often
// under CacheMtx), written about once an hour at most.
struct BiasTable {
  int seconds[QV_TTL_BIAS_COUNT];
  int major;
  int minor;
};

// StatsLock holds the bias table (reachable only by locking). Readers may
// hold CacheMtx (order: CacheMtx, then StatsLock); nothing else is locked,
// and nothing blocks, under it.
SharedGuarded<BiasTable> StatsLock;

// TrustMtx serializes score updates with the reset of a statistics post, so
// that a score reported during the reset is neither lost nor counted twice.
// Leaf lock. The average lives inside it: reachable only by locking.
struct TrustAverage {
  double ca = 0;  // running average of the scores since the last post
  int count = 0;
};
Guarded<TrustAverage> TrustMtx;

// Counter readers: set before the client's threads start, read-only while
// they run.
qv_counter_reader CounterReaders[QV_STATS_MAX_READERS] = {};
size_t CounterReaderCount = 0;

// The statistics exchange in progress. Statistics thread only.
qv_connection Connection;
qv_stats_request StatsRequest;

int hours_to_seconds(int hours) {
  // The hours come from the service: keep the product inside an int.
  const int64_t s = int64_t{hours} * HOURS_1;
  return static_cast<int>(std::clamp<int64_t>(s, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// Installs a bias table received in hours. The statistics post calls it once
// the reply announces a newer version than the one in use.
void install_bias(const int hours[QV_TTL_BIAS_COUNT], int major, int minor) {
  const auto bias = StatsLock.write_lock();
  for (int i = 0; i < QV_TTL_BIAS_COUNT; ++i) bias->seconds[i] = hours_to_seconds(hours[i]);
  bias->major = major;
  bias->minor = minor;
}

// Answers of doubtful reputation are re-asked sooner than clear ones.
unsigned base_ttl(uint8_t score) {
  if (score < 20) return 7 * HOURS_1;
  if (score < 40) return 5 * HOURS_1;
  if (score < 60) return HOURS_4;
  if (score < 80) return 5 * HOURS_1;
  return 7 * HOURS_1;
}

}  // namespace

int qv_stats_init(const qv_init_params* /*params*/) {
  qv_net_reset(&Connection);
  StatsRequest = qv_stats_request{};
  *StatsLock.write_lock() = BiasTable{};
  *TrustMtx.lock() = TrustAverage{};
  return 0;
}

void qv_stats_shutdown() { qv_net_close(&Connection); }

void qv_stats_set_counter_readers(std::span<const qv_counter_reader> readers) {
  CounterReaderCount = std::min(readers.size(), QV_STATS_MAX_READERS);
  std::copy_n(readers.begin(), CounterReaderCount, CounterReaders);
}

void qv_stats_get(qv_stats* stats) {
  if (stats == nullptr) return;
  *stats = qv_stats{};
  stats->up_time = static_cast<uint32_t>(qv_net_get_clock());
  {
    const auto held = TrustMtx.lock();
    // An average of ints lies within the int range; the clamp only guards
    // the conversion against rounding at its very ends.
    const double trust =
        std::clamp(held->ca, double{std::numeric_limits<int>::min()}, double{std::numeric_limits<int>::max()});
    stats->trust_score = static_cast<uint32_t>(static_cast<int>(trust));
  }
  {
    const auto bias = StatsLock.read_lock();
    stats->major = static_cast<uint32_t>(bias->major);
    stats->minor = static_cast<uint32_t>(bias->minor);
  }
  qv_proto_get_stats(stats);
  for (size_t i = 0; i < CounterReaderCount; ++i) CounterReaders[i](stats);
}

int qv_stats_post_update() {
  // A busy connection means the previous post went out but its reply was not
  // read: read that reply instead of posting again.
  if (Connection.busy == 0) {
    StatsRequest = qv_stats_request{};
    qv_stats_get(&StatsRequest.stats);
    *TrustMtx.lock() = TrustAverage{};
    if (qv_proto_post_stats(&Connection, &StatsRequest) != 0) {
      qv_net_close(&Connection);
      Connection.busy = 0;
      return -1;
    }
  }
  const int read = qv_proto_stats_read(&Connection);
  qv_net_close(&Connection);
  Connection.busy = 0;
  if (read <= 0) return -1;

  const int major = StatsRequest.major;
  const int minor = StatsRequest.minor;
  bool newer;
  {
    const auto bias = StatsLock.read_lock();
    newer = major > bias->major || (major == bias->major && minor > bias->minor);
  }
  if (newer) {
    qv_log(LOG_INFO, "Upating smart cache to version %d.%d", major, minor);
    install_bias(StatsRequest.ttl_bias, major, minor);
  }
  return 0;
}

unsigned qv_stats_get_ttl_data(const qv_url_data* data) {
  if (data == nullptr) return 0;
  int64_t ttl = base_ttl(data->score);
  {
    const auto bias = StatsLock.read_lock();
    for (const qv_cc& cc : data->cc) {
      if (cc.category == 0) break;
      if (cc.category < QV_TTL_BIAS_COUNT) ttl += bias->seconds[cc.category];
    }
  }
  return static_cast<unsigned>(std::clamp<int64_t>(ttl, HOURS_2, std::numeric_limits<unsigned>::max()));
}

unsigned qv_stats_get_ttl(const qv_url_request* req) {
  return req == nullptr ? HOURS_6 : qv_stats_get_ttl_data(&req->data);
}

void qv_stats_update_rep_score(int rep) {
  auto held = TrustMtx.lock();
  ++held->count;
  held->ca += (rep - held->ca) / held->count;
}

void qv_stats_set_ttl_bias_for_test(const int bias_hours[QV_TTL_BIAS_COUNT], int major, int minor) {
  install_bias(bias_hours, major, minor);
}
