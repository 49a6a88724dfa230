// The running client: its configuration, fixed for the run, and the parts
// it starts. qv_initialize builds one and qv_shutdown ends it; the C entry
// points (qv_api.cpp) are thin shims over it.
//
// The parts keep the settings they were given when built (the cache its
// size and keys, the protocol the identity, ...); what the entry points and
// the worker pool decide by (the lookup mode above all) is read from the
// configuration here and passed down.
#pragma once

#include <memory>

#include "base/qv_raii.h"
#include "engine/qv_queue.h"
#include "engine/qv_thread.h"
#include "net/qv_net.h"
#include "proto/qv_proto.h"
#include "qvcsdk.h"
#include "store/qv_cache.h"
#include "update/qv_stats.h"

// The running client's result cache, shared (null when none runs): for the
// tests and tools that seed or read it beside the C entry points.
std::shared_ptr<Cache> qv_running_cache();

struct ClientConfig {
  int lookup_mode = QV_MODE_REP;
  int sdk_mode = QV_SDK_MANUAL;
  bool enable_db = false;
  bool enable_rtu = false;

  static ClientConfig from(const qv_init_params& params);
  bool domain_mode() const { return lookup_mode == QV_MODE_DSS; }
  // How the local sources are asked in this mode.
  LocalKeys local_keys() const { return domain_mode() ? LocalKeys::host : LocalKeys::candidates; }
};

class Client {
 public:
  // Starts the modules in order, then the threads. Null when a part could
  // not start (whatever did start has then been stopped again) or the
  // client's allocator refused the object.
  static QvObjectPtr<Client> start(const qv_init_params& params);
  // Stops the threads (each worker finishes the batch it holds), completes
  // every request still queued with rc -1, and stops the modules.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ClientConfig& config() const { return config_; }
  // No request is queued (read without a lock; may be stale).
  bool queue_empty() const { return queue_.empty(); }
  // The network and protocol parts; a synchronous lookup keeps its own
  // share of each for as long as its exchange runs.
  const std::shared_ptr<Net>& net() const { return net_; }
  const std::shared_ptr<Proto>& proto() const { return proto_; }
  // The result cache, shared the same way (a synchronous lookup asks it).
  const std::shared_ptr<Cache>& cache() const { return cache_; }
  // The statistics part, shared the same way (a synchronous lookup reports
  // its scores to it).
  const std::shared_ptr<Stats>& stats() const { return stats_; }

  enum class Submitted { answered, queued, refused };
  // A validated request: answered by a local source on the calling thread
  // (the caller runs its callback), handed to the workers, or refused (queue
  // full or closed).
  Submitted submit(qv_url_request* req);

 private:
  Client(const ClientConfig& config, uint32_t queue_max);
  int start_parts(const qv_init_params& params);

  const ClientConfig config_;
  std::shared_ptr<Cache> cache_;  // set once by start_parts
  std::shared_ptr<Net> net_;      // set once by start_parts
  std::shared_ptr<Proto> proto_;  // set once by start_parts
  std::shared_ptr<Stats> stats_;  // set once by start_parts
  RequestQueue queue_;
  // The cache's counters, for the statistics snapshot.
  struct CacheCounters final : CounterSource {
    void add_counters(qv_stats* stats) override;
    Cache* cache = nullptr;  // set with cache_
  } cache_counters_;
  WorkerPool pool_;
};
