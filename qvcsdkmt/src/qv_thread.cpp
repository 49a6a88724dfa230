#include "qv_thread.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "qv_cache.h"
#include "qv_db.h"
#include "qv_db_update.h"
#include "qv_lcp.h"
#include "qv_log.h"
#include "qv_net.h"
#include "qv_proto.h"
#include "qv_queue.h"
#include "qv_rtu.h"
#include "qv_stats.h"

namespace {

struct qv_thread_connection {
  qv_connection conn;
  std::thread thread;
};

constexpr auto kBackgroundStep = std::chrono::seconds(60);
constexpr time_t kStatsPeriod = 3599;   // post when more than this has passed
constexpr time_t kUpdatePeriod = 599;

// Written by qv_thread_init before any thread starts and by
// qv_thread_shutdown after they have been joined; read by the threads.
std::array<qv_thread_connection, POOL_SIZE> Pool;
std::thread StatsThread;
std::thread UpdateThread;
int LookupMode = QV_MODE_REP;
int SdkMode = QV_SDK_MANUAL;
// Also read by submitting threads (qv_thread_signal_queued), which may push
// while a restarting client sets it again.
std::atomic<int> BatchSize{QV_MAX_BATCH_REP};
int DbEnabled = 0;
int RtuEnabled = 0;
bool Started = false;

std::atomic<int> Running{0};

// PoolMtx/PoolCond: idle workers sleep here. A worker counts itself in Idle,
// tests the queue and Running and starts to sleep while holding PoolMtx; a
// push stores the queue depth and then reads Idle (both sequentially
// consistent), so either the worker sees the new request or the pusher sees
// the sleeper and signals under PoolMtx. Workers only sleep on an empty
// queue, so the push that makes the queue non-empty always finds them; the
// pushes after it wake one more worker per batch's worth of requests.
// No other lock is taken under PoolMtx, and nothing re-enters it: a plain
// mutex.
std::mutex PoolMtx;
std::condition_variable PoolCond;
std::atomic<int> Idle{0};

// BgMtx/BgCond: the 60-second sleeps of the background threads; taken only
// around the wait and by the shutdown's wake-up. Plain: nothing re-enters it.
std::mutex BgMtx;
std::condition_variable BgCond;

bool running() { return Running.load(std::memory_order_acquire) != 0; }

// Answers what the local sources know at once; the rest of the batch goes
// to the service in one call, which completes each of them.
void do_lookup(qv_connection* conn, qv_url_request* batch) {
  qv_url_request* cloud = nullptr;
  const bool use_context = LookupMode != QV_MODE_DSS;
  for (qv_url_request* req = batch; req != nullptr;) {
    qv_url_request* next = req->next;
    req->next = nullptr;
    if (qv_local_lookup(req, use_context) != 0) {
      if (req->callback != nullptr) req->callback(req, 0);
    } else {
      req->next = cloud;
      cloud = req;
    }
    req = next;
  }
  if (cloud == nullptr) return;
  if (LookupMode == QV_MODE_DSS) {
    (void)qv_proto_getdss(conn, cloud);
  } else {
    (void)qv_proto_getinfo(conn, cloud);
  }
}

void thread_proc(qv_connection* conn) {
  while (running()) {
    qv_url_request* batch = qv_queue_pop(BatchSize.load(std::memory_order_relaxed));
    if (batch != nullptr) {
      do_lookup(conn, batch);
      continue;
    }
    std::unique_lock lock(PoolMtx);
    Idle.fetch_add(1);
    PoolCond.wait(lock, [] { return !running() || qv_queue_empty() == 0; });
    Idle.fetch_sub(1);
  }
}

// Sleeps up to one background step; false once the client is stopping.
bool background_sleep() {
  std::unique_lock lock(BgMtx);
  return !BgCond.wait_for(lock, kBackgroundStep, [] { return !running(); });
}

void stats_proc() {
  time_t last = 0;
  while (running()) {
    const time_t now = qv_net_get_clock();
    if (now - last > kStatsPeriod) {
      last = now;
      (void)qv_stats_post_update();
    }
    if (!running() || !background_sleep()) break;
  }
}

void update_proc() {
  time_t last = 0;
  while (running()) {
    if (qv_net_get_clock() - last > kUpdatePeriod) {
      if (DbEnabled != 0) (void)qv_db_update_and_load();
      if (!running()) break;
      if (RtuEnabled != 0 && qv_rtu_start_update() != 0) {
        while (running() && qv_rtu_next_update() != 0) {
        }
      }
      last = qv_net_get_clock();
    }
    if (!running() || !background_sleep()) break;
  }
}

// A thread that cannot be started is left out and logged: the pool runs
// with the threads it has, and the others carry the load.
template <typename Fn, typename... Args>
bool start(std::thread& slot, Fn&& fn, Args&&... args) {
  try {
    slot = std::thread(std::forward<Fn>(fn), std::forward<Args>(args)...);
    return true;
  } catch (const std::system_error& e) {
    qv_log(LOG_ERR, "Cannot start thread: %s", e.what());
    return false;
  }
}

}  // namespace

int qv_local_lookup(qv_url_request* req, bool use_context) {
  if (qv_rtu_lookup(req) != 0) return 1;
  qv_lcp_context ctx;
  qv_lcp_context* pctx = nullptr;
  if (use_context && qv_parse_lcp(&ctx, req->lcp) >= 0) pctx = &ctx;
  if (qv_db_lookup(req, pctx) != 0) return 1;
  return qv_cache_lookup(req, pctx) != 0 ? 1 : 0;
}

int qv_thread_init(const qv_init_params* params) {
  if (Started) return 0;
  LookupMode = params->lookup_mode;
  SdkMode = params->sdk_mode;
  BatchSize.store(LookupMode == QV_MODE_DSS ? QV_MAX_BATCH_DSS : QV_MAX_BATCH_REP, std::memory_order_relaxed);
  DbEnabled = params->enable_db;
  RtuEnabled = params->enable_rtu;
  Running.store(1, std::memory_order_release);
  Started = true;
  int workers = 0;
  for (auto& slot : Pool) {
    qv_net_reset(&slot.conn);
    if (start(slot.thread, thread_proc, &slot.conn)) ++workers;
  }
  // Without a worker every accepted request would wait until the shutdown:
  // the client cannot run. The caller's shutdown undoes the rest.
  if (workers == 0) {
    qv_log(LOG_ERR, "%s", "No worker thread could be started");
    return -1;
  }
  (void)start(StatsThread, stats_proc);
  if (SdkMode == QV_SDK_AUTO) (void)start(UpdateThread, update_proc);
  return 0;
}

void qv_thread_shutdown() {
  if (!Started) return;
  Running.store(0, std::memory_order_release);
  {
    std::lock_guard lock(PoolMtx);
    PoolCond.notify_all();
  }
  {
    std::lock_guard lock(BgMtx);
    BgCond.notify_all();
  }
  // A download or poll waiting on a slow peer would hold the update thread
  // for as long as the network time-out: cut it short.
  qv_db_abort();
  qv_rtu_abort();
  for (auto& slot : Pool) {
    if (slot.thread.joinable()) slot.thread.join();
    qv_net_close(&slot.conn);
  }
  if (StatsThread.joinable()) StatsThread.join();
  if (UpdateThread.joinable()) UpdateThread.join();
  Started = false;
}

void qv_thread_signal() {
  if (Idle.load() == 0) return;
  std::lock_guard lock(PoolMtx);
  PoolCond.notify_one();
}

void qv_thread_signal_queued(int depth) {
  if ((depth - 1) % BatchSize.load(std::memory_order_relaxed) != 0) return;
  qv_thread_signal();
}
