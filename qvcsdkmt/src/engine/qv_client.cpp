#include "engine/qv_client.h"

#include <new>

#include "base/qv_log.h"
#include "engine/qv_queue.h"
#include "net/qv_net.h"
#include "proto/qv_proto.h"
#include "store/qv_cache.h"
#include "store/qv_db.h"
#include "update/qv_db_update.h"
#include "update/qv_rtu.h"
#include "update/qv_stats.h"
#include "url/qv_lcp.h"

ClientConfig ClientConfig::from(const qv_init_params& params) {
  ClientConfig c;
  c.lookup_mode = params.lookup_mode;
  c.sdk_mode = params.sdk_mode;
  c.enable_db = params.enable_db != 0;
  c.enable_rtu = params.enable_rtu != 0;
  return c;
}

namespace {

PoolSettings pool_settings(const ClientConfig& c) {
  PoolSettings s;
  s.lookup_mode = c.lookup_mode;
  s.sdk_mode = c.sdk_mode;
  s.enable_db = c.enable_db;
  s.enable_rtu = c.enable_rtu;
  return s;
}

}  // namespace

Client::Client(const ClientConfig& config, uint32_t queue_max)
    : config_(config), queue_(queue_max), pool_(pool_settings(config), queue_) {}

void Client::CacheCounters::add_counters(qv_stats* stats) {
  if (cache != nullptr) cache->get_stats(stats);
}

QvObjectPtr<Client> Client::start(const qv_init_params& params) {
  // Like every allocation of the client, through its allocator.
  void* mem = qv_malloc(sizeof(Client));
  if (mem == nullptr) return nullptr;
  QvObjectPtr<Client> client(new (mem) Client(ClientConfig::from(params), params.queue_max));
  // On failure the destructor runs the full stop over what did start.
  if (client->start_parts(params) != 0) return nullptr;
  return client;
}

int Client::start_parts(const qv_init_params& params) {
  qv_log_open(params.log_stderr);
  if (qv_lcp_init(&params) != 0) return -1;
  cache_ = Cache::start(config_.lookup_mode, params.max_cache_mb);
  if (!cache_) return -1;
  cache_counters_.cache = cache_.get();
  net_ = Net::start(params);
  if (!net_) return -1;
  qv_proto_init();
  proto_ = qv_make_shared<Proto>(Identity::from(&params), config_.lookup_mode);
  if (!proto_) return -1;
  Net* net = net_.get();
  Proto* proto = proto_.get();
  stats_ = qv_make_shared<Stats>(net, proto);
  if (!stats_) return -1;
  // Statistics read the cache and queue counters through these, without
  // calling up into either.
  CounterSource* const counter_readers[] = {&cache_counters_, &queue_};
  stats_->set_counter_readers(counter_readers);
  if (qv_db_init(&params) != 0 || qv_db_update_init(net, proto) != 0 ||
      qv_rtu_init(&params, net, proto, cache_.get()) != 0 || pool_.start(net, proto, cache_.get(), stats_.get()) != 0) {
    return -1;
  }
  return 0;
}

Client::~Client() {
  pool_.stop();
  qv_db_update_shutdown();
  qv_db_shutdown();
  qv_rtu_shutdown();
  queue_.shutdown();  // queued requests complete with rc -1
  qv_lcp_shutdown();
  // A synchronous lookup may still hold the statistics part; the readers
  // are members of this object. The cache, like the other shared parts,
  // ends with its last share.
  if (stats_) stats_->set_counter_readers({});
  qv_log_close();
}

Client::Submitted Client::submit(qv_url_request* req) {
  // A name that a local source knows (most often: one the cache holds) is
  // answered on the caller's thread, exactly as a worker would answer it:
  // the probe costs a key and a table lookup, while a hand-over costs a
  // wake-up on each side. Only the rest waits for a worker, which tries the
  // local sources again (an answer may have arrived in the meantime).
  if (qv_local_lookup(cache_.get(), req, config_.local_keys()) != 0) return Submitted::answered;
  int depth = 0;
  if (queue_.push(req, &depth) != 0) return Submitted::refused;
  pool_.signal_queued(depth);
  return Submitted::queued;
}
