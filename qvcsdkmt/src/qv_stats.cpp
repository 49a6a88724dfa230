#include "qv_stats.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "qv_clock.h"
#include "qv_guarded.h"
#include "qv_log.h"
#include "qv_net.h"
#include "qv_proto.h"

namespace {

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
CounterSource* CounterReaders[QV_STATS_MAX_READERS] = {};
size_t CounterReaderCount = 0;

// The statistics exchange in progress. Statistics thread only.
qv_connection Connection;
qv_stats_request StatsRequest;

}  // namespace

int qv_stats_init(const qv_init_params* /*params*/, Net* net, Proto* proto) {
  qv_net_reset(&Connection, net);
  Connection.proto = proto;
  StatsRequest = qv_stats_request{};
  qv_ttl_reset();
  *TrustMtx.lock() = TrustAverage{};
  return 0;
}

void qv_stats_shutdown() { qv_net_close(&Connection); }

void qv_stats_set_counter_readers(std::span<CounterSource* const> readers) {
  CounterReaderCount = std::min(readers.size(), QV_STATS_MAX_READERS);
  std::copy_n(readers.begin(), CounterReaderCount, CounterReaders);
}

void qv_stats_get(qv_stats* stats) {
  if (stats == nullptr) return;
  *stats = qv_stats{};
  stats->up_time = static_cast<uint32_t>(qv_clock_now());
  {
    const auto held = TrustMtx.lock();
    // An average of ints lies within the int range; the clamp only guards
    // the conversion against rounding at its very ends.
    const double trust =
        std::clamp(held->ca, double{std::numeric_limits<int>::min()}, double{std::numeric_limits<int>::max()});
    stats->trust_score = static_cast<uint32_t>(static_cast<int>(trust));
  }
  {
    int major = 0;
    int minor = 0;
    qv_ttl_version(&major, &minor);
    stats->major = static_cast<uint32_t>(major);
    stats->minor = static_cast<uint32_t>(minor);
  }
  // The protocol and network counters are those of the parts the exchanges
  // go through.
  if (Connection.proto != nullptr) Connection.proto->get_stats(stats);
  if (Connection.net != nullptr) Connection.net->get_stats(stats);
  for (size_t i = 0; i < CounterReaderCount; ++i) CounterReaders[i]->add_counters(stats);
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
  if (qv_ttl_install_if_newer(StatsRequest.ttl_bias, major, minor)) {
    qv_log(LOG_INFO, "Upating smart cache to version %d.%d", major, minor);
  }
  return 0;
}

void qv_stats_update_rep_score(int rep) {
  auto held = TrustMtx.lock();
  ++held->count;
  held->ca += (rep - held->ca) / held->count;
}
