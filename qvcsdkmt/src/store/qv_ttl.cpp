#include "store/qv_ttl.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "base/qv_guarded.h"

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

int hours_to_seconds(int hours) {
  // The hours come from the service: keep the product inside an int.
  const int64_t s = int64_t{hours} * HOURS_1;
  return static_cast<int>(std::clamp<int64_t>(s, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

void install(BiasTable* bias, const int hours[QV_TTL_BIAS_COUNT], int major, int minor) {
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

void qv_ttl_reset() { *StatsLock.write_lock() = BiasTable{}; }

void qv_ttl_version(int* major, int* minor) {
  const auto bias = StatsLock.read_lock();
  *major = bias->major;
  *minor = bias->minor;
}

bool qv_ttl_install_if_newer(const int bias_hours[QV_TTL_BIAS_COUNT], int major, int minor) {
  const auto bias = StatsLock.write_lock();
  if (!(major > bias->major || (major == bias->major && minor > bias->minor))) return false;
  install(&*bias, bias_hours, major, minor);
  return true;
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

void qv_stats_set_ttl_bias_for_test(const int bias_hours[QV_TTL_BIAS_COUNT], int major, int minor) {
  install(&*StatsLock.write_lock(), bias_hours, major, minor);
}
