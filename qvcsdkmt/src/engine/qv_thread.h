// The worker pool (POOL_SIZE workers with a connection each) and the
// statistics and update threads, owned by the running Client.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/qv_queue.h"
#include "net/qv_net.h"
#include "proto/qv_proto.h"
#include "qvcsdk.h"
#include "update/qv_stats.h"

class Cache;

inline constexpr int POOL_SIZE = 10;
inline constexpr int QV_MAX_BATCH_REP = 16;
inline constexpr int QV_MAX_BATCH_DSS = 5;

// Which local sources a lookup asks, and how: by the lookup candidates of
// the normalized URL, or (domain mode) by the host alone.
enum class LocalKeys { candidates, host };

// The client's step between a request the service filled and its callback:
// an answer enters the cache when it came from the service of the client's
// own mode (the cache's keys follow the mode: URL texts or hosts), and every
// score of a URL batch, answered or not, feeds the trust average that the
// statistics report.
class ClientAnswers final : public AnswerStep {
 public:
  // Answers go to cache, scores to stats (null: nowhere).
  ClientAnswers(int lookup_mode, Cache* cache, Stats* stats)
      : lookup_mode_(lookup_mode), cache_(cache), stats_(stats) {}
  void answered(const qv_url_request& req, LookupService service) override;
  void completing(const qv_url_request& req, LookupService service) override;

 private:
  int lookup_mode_;
  Cache* cache_;
  Stats* stats_;
};

// What the threads need of the client's configuration, fixed for a run.
struct PoolSettings {
  int lookup_mode = QV_MODE_REP;
  int sdk_mode = QV_SDK_MANUAL;
  bool enable_db = false;
  bool enable_rtu = false;
};

// The threads of one run of the client. start() runs once; stop() (also run
// by the destructor) returns when every thread it started has ended
// (workers finish the batch they hold) and the pool's connections are closed.
class WorkerPool {
 public:
  // The workers take their requests from queue, which must outlive the pool.
  WorkerPool(const PoolSettings& settings, RequestQueue& queue);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts the workers, the statistics thread and, in QV_SDK_AUTO mode, the
  // update thread. A thread that cannot be started is logged ("Cannot start
  // thread: %s") and left out. 0; -1 when not one worker could be started
  // ("No worker thread could be started"): then stop() undoes the rest.
  // The workers' connections go through net and proto, their answers to
  // cache, their scores and the statistics thread's posts to stats; all four
  // must outlive stop().
  int start(Net* net, Proto* proto, Cache* cache, Stats* stats);
  void stop();

  // Called by the submitter after each push with the depth it reached: wakes
  // an idle worker when the push started a new batch's worth of queued work
  // (depth 1, batch + 1, ...). A worker takes up to a batch of requests and
  // looks again before it sleeps, so one wake-up per batch keeps every queued
  // request moving without a futex call per push.
  void signal_queued(int depth);

 private:
  struct Slot {
    qv_connection conn;
    std::thread thread;
  };

  bool running() const { return running_.load(std::memory_order_acquire); }
  void signal();
  void work(qv_connection* conn);
  void do_lookup(qv_connection* conn, qv_url_request* batch);
  bool background_sleep();
  void stats_proc();
  void update_proc();

  const PoolSettings settings_;
  RequestQueue& queue_;
  const int batch_;         // requests a worker takes at once
  ClientAnswers answers_;   // set by start
  Cache* cache_ = nullptr;  // set by start
  Stats* stats_ = nullptr;  // set by start
  std::array<Slot, POOL_SIZE> slots_;
  std::thread stats_thread_;
  std::thread update_thread_;
  std::atomic<bool> running_{false};
  bool started_ = false;

  // pool_mtx_/pool_cond_: idle workers sleep here. A worker counts itself in
  // idle_, tests the queue and running_ and starts to sleep while holding
  // pool_mtx_; a push stores the queue depth and then reads idle_ (both
  // sequentially consistent), so either the worker sees the new request or
  // the pusher sees the sleeper and signals under pool_mtx_. Workers only
  // sleep on an empty queue, so the push that makes the queue non-empty
  // always finds them; the pushes after it wake one more worker per batch's
  // worth of requests. No other lock is taken under pool_mtx_, and nothing
  // re-enters it: a plain mutex.
  std::mutex pool_mtx_;
  std::condition_variable pool_cond_;
  std::atomic<int> idle_{0};

  // bg_mtx_/bg_cond_: the 60-second sleeps of the background threads; taken
  // only around the wait and by the stop's wake-up. Plain: nothing re-enters.
  std::mutex bg_mtx_;
  std::condition_variable bg_cond_;
};

// Tries the local sources in order (real-time records, database, cache (null:
// none); the last two through a candidate context of req->lcp when keys is
// candidates).
// 1 when one answered (it filled the request and set its flag), else 0.
// Used by the workers, qv_lookup and the synchronous entry points;
// thread-safe.
int qv_local_lookup(Cache* cache, qv_url_request* req, LocalKeys keys);
