#include "engine/qv_queue.h"

#include <atomic>
#include <cstdint>

#include "base/qv_guarded.h"
#include "base/qv_log.h"
#include "base/qv_stats_record.h"

namespace {

// QueueMtx guards Head, Tail, Open and every change of Depth. It is held
// only for a list operation: the shutdown detaches the queued requests under
// it and completes them after, so a completion that submits again (and is
// refused, the queue being closed) does not re-enter it. Nothing re-enters
// it, so it is a plain mutex; no other lock is taken under it, and nothing of
// this module is taken under the pool's lock.
Mutex QueueMtx;
qv_url_request* Head GUARDED_BY(QueueMtx) = nullptr;
qv_url_request* Tail GUARDED_BY(QueueMtx) = nullptr;
bool Open GUARDED_BY(QueueMtx) = false;

// Depth is read without the lock by qv_queue_empty, and the pool relies on
// its sequentially consistent store in push to never lose a wake-up (see
// WorkerPool::signal).
std::atomic<int> Depth{0};
std::atomic<int> MaxDepth{0};
std::atomic<uint32_t> DepthLimit{QV_QUEUE_DEFAULT_LIMIT};

void raise_max_depth(int depth) {
  int seen = MaxDepth.load(std::memory_order_relaxed);
  while (depth > seen && !MaxDepth.compare_exchange_weak(seen, depth, std::memory_order_relaxed)) {
  }
}

// Appends req; *depth receives the depth reached.
void push_locked(qv_url_request* req, int* depth) REQUIRES(QueueMtx) {
  req->next = nullptr;
  if (Tail == nullptr) {
    Head = req;
  } else {
    Tail->next = req;
  }
  Tail = req;
  *depth = Depth.load(std::memory_order_relaxed) + 1;
  Depth.store(*depth);  // seq_cst: pairs with the idle count in the pool's wake-up
  raise_max_depth(*depth);
}

}  // namespace

int qv_queue_init(const qv_init_params* params) {
  MutexLock lock(QueueMtx);
  DepthLimit.store(params != nullptr && params->queue_max != 0 ? params->queue_max : QV_QUEUE_DEFAULT_LIMIT,
                   std::memory_order_relaxed);
  MaxDepth.store(0, std::memory_order_relaxed);
  Open = true;
  return 0;
}

void qv_queue_shutdown() {
  qv_url_request* queued = nullptr;
  {
    MutexLock lock(QueueMtx);
    Open = false;
    queued = Head;
    Head = Tail = nullptr;
    Depth.store(0);
  }
  // Oldest first. The completion may free req: its successor is read first.
  while (queued != nullptr) {
    qv_url_request* req = queued;
    queued = req->next;
    req->next = nullptr;
    if (req->callback != nullptr) req->callback(req, -1);
  }
}

int qv_queue_push(qv_url_request* req, int* depth_out) {
  if (req == nullptr) return -1;
  int depth = 0;
  const uint32_t limit = DepthLimit.load(std::memory_order_relaxed);
  bool full = false;  // logged after the lock is released
  {
    MutexLock lock(QueueMtx);
    if (!Open) return -1;
    full = static_cast<uint32_t>(Depth.load(std::memory_order_relaxed)) >= limit;
    if (!full) push_locked(req, &depth);
  }
  if (full) {
    qv_log(LOG_WARNING, "Queue limit reached (%d): failed request for %s", static_cast<int>(limit), req->url);
    return -1;
  }
  if (depth_out != nullptr) *depth_out = depth;
  return 0;
}

qv_url_request* qv_queue_pop(int count) {
  if (count <= 0) return nullptr;
  MutexLock lock(QueueMtx);
  qv_url_request* first = Head;
  if (first == nullptr) return nullptr;
  qv_url_request* last = first;
  int taken = 1;
  while (taken < count && last->next != nullptr) {
    last = last->next;
    ++taken;
  }
  Head = last->next;
  last->next = nullptr;
  if (Head == nullptr) Tail = nullptr;
  Depth.fetch_sub(taken);
  return first;
}

int qv_queue_empty() { return Depth.load() == 0 ? 1 : 0; }

int qv_queue_depth() { return Depth.load(std::memory_order_relaxed); }

void qv_queue_get_stats(qv_stats* stats) {
  if (stats == nullptr) return;
  stats->queue_depth = static_cast<uint32_t>(MaxDepth.exchange(0, std::memory_order_relaxed));
}
