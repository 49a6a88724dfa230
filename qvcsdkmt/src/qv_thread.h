// The worker pool (POOL_SIZE workers with a connection each) and the
// statistics and update threads.
#pragma once

#include "qvcsdk.h"

inline constexpr int POOL_SIZE = 10;
inline constexpr int QV_MAX_BATCH_REP = 16;
inline constexpr int QV_MAX_BATCH_DSS = 5;

// Starts the workers, the statistics thread and, in QV_SDK_AUTO mode, the
// update thread. A thread that cannot be started is logged ("Cannot start
// thread: %s") and left out. 0; -1 when not one worker could be started
// ("No worker thread could be started"): then call qv_thread_shutdown.
int qv_thread_init(const qv_init_params* params);
// Returns when every thread it started has ended (workers finish the batch
// they hold) and the pool's connections are closed. Harmless when not started.
void qv_thread_shutdown();
// Wakes one idle worker.
void qv_thread_signal();
// Called by the submitter after each push with the depth it reached: wakes
// an idle worker when the push started a new batch's worth of queued work
// (depth 1, BatchSize + 1, ...). A worker takes up to BatchSize requests and
// looks again before it sleeps, so one wake-up per batch keeps every queued
// request moving without a futex call per push.
void qv_thread_signal_queued(int depth);

// Tries the local sources in order (real-time records, database, cache; the
// last two through a candidate context of req->lcp when use_context is set).
// 1 when one answered (it filled the request and set its flag), else 0.
// Used by the workers, qv_lookup and the synchronous entry points;
// thread-safe.
int qv_local_lookup(qv_url_request* req, bool use_context);
