// The request queue: one FIFO of qv_url_request records linked through next,
// bounded by its limit, from which workers take whole batches. The client
// owns one for each run.
//
// QueueMtx (a plain mutex: nothing re-enters it) guards head, tail, the open
// flag and the depth changes; it is held only for the list operation. At
// shutdown the requests still queued are detached under it and completed
// (callback rc -1) after it is released. The queue owns no memory. Any thread
// may push; workers pop.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/qv_guarded.h"
#include "qvcsdk.h"
#include "update/qv_stats.h"

inline constexpr unsigned QV_QUEUE_DEFAULT_LIMIT = 8192;

class RequestQueue final : public CounterSource {
 public:
  // Open for pushes, holding at most queue_max requests (0 keeps 8192).
  explicit RequestQueue(uint32_t queue_max);
  RequestQueue(const RequestQueue&) = delete;
  RequestQueue& operator=(const RequestQueue&) = delete;

  // Closes the queue to pushes and completes every queued request with rc
  // -1, oldest first, on the calling thread.
  void shutdown();

  // 0 = queued; -1 = queue full (logged) or closed. On success *depth (when
  // not null) receives the depth this push reached: the caller hands it to
  // the worker pool (WorkerPool::signal_queued), which decides whether to
  // wake a worker. The queue itself never calls up into the pool.
  int push(qv_url_request* req, int* depth = nullptr);
  // The oldest request of a chain of at most count requests (oldest first,
  // linked through next, the last with none), or null.
  qv_url_request* pop(int count);

  // Read without the lock (may be stale); the pool's wake-up relies on the
  // sequentially consistent store of push (see WorkerPool::signal).
  int depth() const { return depth_.load(); }
  bool empty() const { return depth() == 0; }
  // queue_depth = highest depth since the previous call (null: nothing).
  void get_stats(qv_stats* stats);
  void add_counters(qv_stats* stats) override { get_stats(stats); }

 private:
  void push_locked(qv_url_request* req, int* depth) REQUIRES(QueueMtx);
  void raise_max_depth(int depth);

  const uint32_t limit_;
  Mutex QueueMtx;
  qv_url_request* head_ GUARDED_BY(QueueMtx) = nullptr;
  qv_url_request* tail_ GUARDED_BY(QueueMtx) = nullptr;
  bool open_ GUARDED_BY(QueueMtx) = true;
  // Changed only under QueueMtx; read without it by depth().
  std::atomic<int> depth_{0};
  std::atomic<int> max_depth_{0};
};
