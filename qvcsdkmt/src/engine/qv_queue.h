// The request queue: one FIFO of qv_url_request records linked through next,
// bounded by DepthLimit, from which workers take whole batches.
//
// QueueMtx (a plain mutex: nothing re-enters it) guards head, tail and the
// Depth changes; it is held only for the list operation. At shutdown the
// requests still queued are detached under it and completed (callback rc -1)
// after it is released. The queue owns no memory. Any thread may push;
// workers pop.
#pragma once

#include "qvcsdk.h"

struct qv_stats;

inline constexpr unsigned QV_QUEUE_DEFAULT_LIMIT = 8192;

// Takes queue_max (0 keeps 8192) and opens the queue for pushes. 0.
int qv_queue_init(const qv_init_params* params);
// Closes the queue to pushes and completes every queued request with rc -1,
// oldest first, on the calling thread.
void qv_queue_shutdown();

// 0 = queued; -1 = queue full (logged) or closed. On success *depth (when
// not null) receives the depth this push reached: the caller hands it to the
// worker pool (WorkerPool::signal_queued), which decides whether to wake a
// worker. The queue itself never calls up into the pool.
int qv_queue_push(qv_url_request* req, int* depth = nullptr);
// The oldest request of a chain of at most count requests (oldest first,
// linked through next, the last with none), or null.
qv_url_request* qv_queue_pop(int count);

int qv_queue_depth();
// queue_depth = highest depth since the previous call.
void qv_queue_get_stats(qv_stats* stats);
