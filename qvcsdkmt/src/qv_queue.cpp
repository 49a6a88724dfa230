#include "qv_queue.h"

#include <atomic>
#include <cstdint>
#include <mutex>

#include "qv_log.h"
#include "qv_stats.h"

namespace {

// QueueMtx guards Head, Tail, Open and every change of Depth. It is
// recursive because the shutdown completes requests under it, and a
// completion may submit again (and is then refused, the queue being closed).
// Lock order: QueueMtx may be held while a completion takes the caller's
// locks; nothing of this module is taken under PoolMtx.
std::recursive_mutex QueueMtx;
qv_url_request* Head = nullptr;
qv_url_request* Tail = nullptr;
bool Open = false;

// Depth is read without the lock by qv_queue_empty, and the pool relies on
// its sequentially consistent store in push to never lose a wake-up (see
// qv_thread_signal).
std::atomic<int> Depth{0};
std::atomic<int> MaxDepth{0};
std::atomic<uint32_t> DepthLimit{QV_QUEUE_DEFAULT_LIMIT};

void raise_max_depth(int depth) {
  int seen = MaxDepth.load(std::memory_order_relaxed);
  while (depth > seen && !MaxDepth.compare_exchange_weak(seen, depth, std::memory_order_relaxed)) {
  }
}

}  // namespace

int qv_queue_init(const qv_init_params* params) {
  std::lock_guard lock(QueueMtx);
  DepthLimit.store(params != nullptr && params->queue_max != 0 ? params->queue_max : QV_QUEUE_DEFAULT_LIMIT,
                   std::memory_order_relaxed);
  MaxDepth.store(0, std::memory_order_relaxed);
  Open = true;
  return 0;
}

void qv_queue_shutdown() {
  std::lock_guard lock(QueueMtx);
  Open = false;
  while (Head != nullptr) {
    qv_url_request* req = Head;
    Head = req->next;
    if (Head == nullptr) Tail = nullptr;
    Depth.fetch_sub(1);
    req->next = nullptr;
    // The completion may free req: nothing of it is touched afterwards.
    if (req->callback != nullptr) req->callback(req, -1);
  }
  Head = Tail = nullptr;
  Depth.store(0);
}

int qv_queue_push(qv_url_request* req, int* depth_out) {
  if (req == nullptr) return -1;
  int depth = 0;
  {
    std::unique_lock lock(QueueMtx);
    if (!Open) return -1;
    const uint32_t limit = DepthLimit.load(std::memory_order_relaxed);
    if (static_cast<uint32_t>(Depth.load(std::memory_order_relaxed)) >= limit) {
      lock.unlock();
      qv_log(LOG_WARNING, "Queue limit reached (%d): failed request for %s", static_cast<int>(limit), req->url);
      return -1;
    }
    req->next = nullptr;
    if (Tail == nullptr) {
      Head = req;
    } else {
      Tail->next = req;
    }
    Tail = req;
    depth = Depth.load(std::memory_order_relaxed) + 1;
    Depth.store(depth);  // seq_cst: pairs with the idle count in qv_thread_signal
    raise_max_depth(depth);
  }
  if (depth_out != nullptr) *depth_out = depth;
  return 0;
}

qv_url_request* qv_queue_pop(int count) {
  if (count <= 0) return nullptr;
  std::lock_guard lock(QueueMtx);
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
