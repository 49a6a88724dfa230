#include "engine/qv_queue.h"

#include "base/qv_log.h"
#include "base/qv_stats_record.h"

RequestQueue::RequestQueue(uint32_t queue_max) : limit_(queue_max != 0 ? queue_max : QV_QUEUE_DEFAULT_LIMIT) {}

void RequestQueue::raise_max_depth(int depth) {
  int seen = max_depth_.load(std::memory_order_relaxed);
  while (depth > seen && !max_depth_.compare_exchange_weak(seen, depth, std::memory_order_relaxed)) {
  }
}

// Appends req; *depth receives the depth reached.
void RequestQueue::push_locked(qv_url_request* req, int* depth) {
  req->next = nullptr;
  if (tail_ == nullptr) {
    head_ = req;
  } else {
    tail_->next = req;
  }
  tail_ = req;
  *depth = depth_.load(std::memory_order_relaxed) + 1;
  depth_.store(*depth);  // seq_cst: pairs with the idle count in the pool's wake-up
  raise_max_depth(*depth);
}

void RequestQueue::shutdown() {
  qv_url_request* queued = nullptr;
  {
    MutexLock lock(QueueMtx);
    open_ = false;
    queued = head_;
    head_ = tail_ = nullptr;
    depth_.store(0);
  }
  // Oldest first. The completion may free req: its successor is read first.
  // A completion that submits again is refused (closed) without re-entering
  // the lock.
  while (queued != nullptr) {
    qv_url_request* req = queued;
    queued = req->next;
    req->next = nullptr;
    if (req->callback != nullptr) req->callback(req, -1);
  }
}

int RequestQueue::push(qv_url_request* req, int* depth_out) {
  if (req == nullptr) return -1;
  int depth = 0;
  bool full = false;  // logged after the lock is released
  {
    MutexLock lock(QueueMtx);
    if (!open_) return -1;
    full = static_cast<uint32_t>(depth_.load(std::memory_order_relaxed)) >= limit_;
    if (!full) push_locked(req, &depth);
  }
  if (full) {
    qv_log(LOG_WARNING, "Queue limit reached (%d): failed request for %s", static_cast<int>(limit_), req->url);
    return -1;
  }
  if (depth_out != nullptr) *depth_out = depth;
  return 0;
}

qv_url_request* RequestQueue::pop(int count) {
  if (count <= 0) return nullptr;
  MutexLock lock(QueueMtx);
  qv_url_request* first = head_;
  if (first == nullptr) return nullptr;
  qv_url_request* last = first;
  int taken = 1;
  while (taken < count && last->next != nullptr) {
    last = last->next;
    ++taken;
  }
  head_ = last->next;
  last->next = nullptr;
  if (head_ == nullptr) tail_ = nullptr;
  depth_.fetch_sub(taken);
  return first;
}

void RequestQueue::get_stats(qv_stats* stats) {
  if (stats == nullptr) return;
  stats->queue_depth = static_cast<uint32_t>(max_depth_.exchange(0, std::memory_order_relaxed));
}
