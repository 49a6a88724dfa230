#include "engine/qv_thread.h"

#include <chrono>
#include <system_error>

#include "base/qv_clock.h"
#include "base/qv_log.h"
#include "engine/qv_queue.h"
#include "proto/qv_proto.h"
#include "store/qv_cache.h"
#include "store/qv_db.h"
#include "update/qv_db_update.h"
#include "update/qv_rtu.h"
#include "update/qv_stats.h"
#include "url/qv_lcp.h"

namespace {

constexpr auto kBackgroundStep = std::chrono::seconds(60);
constexpr time_t kStatsPeriod = 3599;  // post when more than this has passed
constexpr time_t kUpdatePeriod = 599;

// A thread that cannot be started is left out and logged: the pool runs
// with the threads it has, and the others carry the load.
template <typename Fn, typename... Args>
bool start_thread(std::thread& slot, Fn&& fn, Args&&... args) {
  try {
    slot = std::thread(std::forward<Fn>(fn), std::forward<Args>(args)...);
    return true;
  } catch (const std::system_error& e) {
    qv_log(LOG_ERR, "Cannot start thread: %s", e.what());
    return false;
  }
}

}  // namespace

void ClientAnswers::answered(const qv_url_request& req, LookupService service) {
  const int mode = service == LookupService::domain ? QV_MODE_DSS : QV_MODE_REP;
  if (mode == lookup_mode_ && cache_ != nullptr) (void)cache_->add(&req);
}

void ClientAnswers::completing(const qv_url_request& req, LookupService service) {
  if (service == LookupService::url && stats_ != nullptr) stats_->update_rep_score(req.data.score);
}

int qv_local_lookup(Cache* cache, qv_url_request* req, LocalKeys keys) {
  if (qv_rtu_lookup(req) != 0) return 1;
  qv_lcp_context ctx;
  qv_lcp_context* pctx = nullptr;
  if (keys == LocalKeys::candidates && qv_parse_lcp(&ctx, req->lcp) >= 0) pctx = &ctx;
  if (qv_db_lookup(req, pctx) != 0) return 1;
  return cache != nullptr && cache->lookup(req, pctx) != 0 ? 1 : 0;
}

WorkerPool::WorkerPool(const PoolSettings& settings, RequestQueue& queue)
    : settings_(settings),
      queue_(queue),
      batch_(settings.lookup_mode == QV_MODE_DSS ? QV_MAX_BATCH_DSS : QV_MAX_BATCH_REP),
      answers_(settings.lookup_mode, nullptr, nullptr) {}

WorkerPool::~WorkerPool() { stop(); }

// Answers what the local sources know at once; the rest of the batch goes
// to the service in one call, which completes each of them.
void WorkerPool::do_lookup(qv_connection* conn, qv_url_request* batch) {
  qv_url_request* cloud = nullptr;
  const bool domain = settings_.lookup_mode == QV_MODE_DSS;
  for (qv_url_request* req = batch; req != nullptr;) {
    qv_url_request* next = req->next;
    req->next = nullptr;
    if (qv_local_lookup(cache_, req, domain ? LocalKeys::host : LocalKeys::candidates) != 0) {
      if (req->callback != nullptr) req->callback(req, 0);
    } else {
      req->next = cloud;
      cloud = req;
    }
    req = next;
  }
  if (cloud == nullptr) return;
  if (domain) {
    (void)qv_proto_getdss(conn, cloud, &answers_);
  } else {
    (void)qv_proto_getinfo(conn, cloud, &answers_);
  }
}

void WorkerPool::work(qv_connection* conn) {
  while (running()) {
    qv_url_request* batch = queue_.pop(batch_);
    if (batch != nullptr) {
      do_lookup(conn, batch);
      continue;
    }
    std::unique_lock lock(pool_mtx_);
    idle_.fetch_add(1);
    pool_cond_.wait(lock, [this] { return !running() || !queue_.empty(); });
    idle_.fetch_sub(1);
  }
}

// Sleeps up to one background step; false once the client is stopping.
bool WorkerPool::background_sleep() {
  std::unique_lock lock(bg_mtx_);
  return !bg_cond_.wait_for(lock, kBackgroundStep, [this] { return !running(); });
}

void WorkerPool::stats_proc() {
  time_t last = 0;
  while (running()) {
    const time_t now = qv_clock_now();
    if (now - last > kStatsPeriod) {
      last = now;
      if (stats_ != nullptr) (void)stats_->post_update();
    }
    if (!running() || !background_sleep()) break;
  }
}

void WorkerPool::update_proc() {
  time_t last = 0;
  while (running()) {
    if (qv_clock_now() - last > kUpdatePeriod) {
      if (settings_.enable_db) (void)qv_db_update_and_load();
      if (!running()) break;
      if (settings_.enable_rtu && qv_rtu_start_update() != 0) {
        while (running() && qv_rtu_next_update() != 0) {
        }
      }
      last = qv_clock_now();
    }
    if (!running() || !background_sleep()) break;
  }
}

int WorkerPool::start(Net* net, Proto* proto, Cache* cache, Stats* stats) {
  if (started_) return 0;
  answers_ = ClientAnswers(settings_.lookup_mode, cache, stats);
  cache_ = cache;
  stats_ = stats;
  running_.store(true, std::memory_order_release);
  started_ = true;
  int workers = 0;
  for (auto& slot : slots_) {
    qv_net_reset(&slot.conn, net);
    slot.conn.proto = proto;
    if (start_thread(slot.thread, &WorkerPool::work, this, &slot.conn)) ++workers;
  }
  // Without a worker every accepted request would wait until the shutdown:
  // the client cannot run. The caller's stop undoes the rest.
  if (workers == 0) {
    qv_log(LOG_ERR, "%s", "No worker thread could be started");
    return -1;
  }
  (void)start_thread(stats_thread_, &WorkerPool::stats_proc, this);
  if (settings_.sdk_mode == QV_SDK_AUTO) (void)start_thread(update_thread_, &WorkerPool::update_proc, this);
  return 0;
}

void WorkerPool::stop() {
  if (!started_) return;
  running_.store(false, std::memory_order_release);
  {
    std::lock_guard lock(pool_mtx_);
    pool_cond_.notify_all();
  }
  {
    std::lock_guard lock(bg_mtx_);
    bg_cond_.notify_all();
  }
  // A download or poll waiting on a slow peer would hold the update thread
  // for as long as the network time-out: cut it short.
  qv_db_abort();
  qv_rtu_abort();
  for (auto& slot : slots_) {
    if (slot.thread.joinable()) slot.thread.join();
    qv_net_close(&slot.conn);
  }
  if (stats_thread_.joinable()) stats_thread_.join();
  if (update_thread_.joinable()) update_thread_.join();
  started_ = false;
}

void WorkerPool::signal() {
  if (idle_.load() == 0) return;
  std::lock_guard lock(pool_mtx_);
  pool_cond_.notify_one();
}

void WorkerPool::signal_queued(int depth) {
  if ((depth - 1) % batch_ != 0) return;
  signal();
}
