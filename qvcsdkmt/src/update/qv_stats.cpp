#include "update/qv_stats.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "base/qv_clock.h"
#include "base/qv_log.h"

Stats::Stats(Net* net, Proto* proto) {
  qv_net_reset(&connection_, net);
  connection_.proto = proto;
  qv_ttl_reset();
}

Stats::~Stats() { qv_net_close(&connection_); }

void Stats::set_counter_readers(std::span<CounterSource* const> readers) {
  counter_reader_count_ = std::min(readers.size(), QV_STATS_MAX_READERS);
  std::copy_n(readers.begin(), counter_reader_count_, counter_readers_);
}

void Stats::get(qv_stats* stats) {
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
  if (connection_.proto != nullptr) connection_.proto->get_stats(stats);
  if (connection_.net != nullptr) connection_.net->get_stats(stats);
  for (size_t i = 0; i < counter_reader_count_; ++i) counter_readers_[i]->add_counters(stats);
}

int Stats::post_update() {
  // A busy connection means the previous post went out but its reply was not
  // read: read that reply instead of posting again.
  if (connection_.busy == 0) {
    request_ = qv_stats_request{};
    get(&request_.stats);
    *TrustMtx.lock() = TrustAverage{};
    if (qv_proto_post_stats(&connection_, &request_) != 0) {
      qv_net_close(&connection_);
      connection_.busy = 0;
      return -1;
    }
  }
  const int read = qv_proto_stats_read(&connection_);
  qv_net_close(&connection_);
  connection_.busy = 0;
  if (read <= 0) return -1;

  const int major = request_.major;
  const int minor = request_.minor;
  if (qv_ttl_install_if_newer(request_.ttl_bias, major, minor)) {
    qv_log(LOG_INFO, "Upating smart cache to version %d.%d", major, minor);
  }
  return 0;
}

void Stats::update_rep_score(int rep) {
  auto held = TrustMtx.lock();
  ++held->count;
  held->ca += (rep - held->ca) / held->count;
}
