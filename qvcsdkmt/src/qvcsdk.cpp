#include "qvcsdk.h"

#include <atomic>
#include <cstring>
#include <memory>

#include "qv_cache.h"
#include "qv_db.h"
#include "qv_db_update.h"
#include "qv_lcp.h"
#include "qv_log.h"
#include "qv_net.h"
#include "qv_proto.h"
#include "qv_queue.h"
#include "qv_raii.h"
#include "qv_rtu.h"
#include "qv_stats.h"
#include "qv_string.h"
#include "qv_thread.h"
#include "qv_url.h"

namespace {

// Written by qv_initialize before the workers start; read by the entry points.
std::atomic<int> LookupMode{QV_MODE_REP};
bool Initialized = false;  // qv_initialize / qv_shutdown run on one thread

constexpr size_t kSchemeSkipMax = 6;
constexpr size_t kHostMin = 4;
constexpr size_t kHostMax = 255;

bool host_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// The cheap gate in front of normalization: the host part of url must be 4 to
// 255 characters of letters, digits, "-", "." and "_".
bool valid_host(const char* url) {
  const char* host = url;
  if (const char* scheme = std::strstr(url, "://"); scheme != nullptr && size_t(scheme - url) <= kSchemeSkipMax) {
    host = scheme + 3;
  }
  const char* slash = std::strchr(host, '/');
  const char* colon = std::strchr(host, ':');
  const char* end;
  if (slash != nullptr && colon != nullptr && colon < slash) {
    end = colon;
  } else if (slash != nullptr) {
    end = slash;
  } else {
    const char* query = std::strchr(host, '?');
    end = query != nullptr ? query : host + std::strlen(host);
  }
  const size_t len = static_cast<size_t>(end - host);
  if (len < kHostMin || len > kHostMax) return false;
  for (const char* p = host; p < end; ++p) {
    if (!host_char(static_cast<unsigned char>(*p))) return false;
  }
  return true;
}

int init_request(qv_url_request* req, const char* url, int serial) {
  if (req == nullptr || url == nullptr) return -1;
  std::memset(req, 0, sizeof *req);
  if (!valid_host(url) || qv_extract_url(req->lcp, url, sizeof req->lcp) != 0) {
    std::memset(req, 0, sizeof *req);
    qv_log(LOG_WARNING, "Invalid URL: %s", url);
    return -1;
  }
  req->serial = static_cast<uint32_t>(serial);
  qv_cpystrn(req->url, url, sizeof req->url);
  return 0;
}

enum class Cloud { none, rep, dss };

// A synchronous lookup: local sources (when asked), then one cloud call over
// a connection of its own, closed afterwards.
int direct_lookup(qv_url_request* req, const char* url, int serial, bool try_local, bool use_context,
                  Cloud cloud) {
  if (req == nullptr || url == nullptr) return -1;
  if (init_request(req, url, serial) != 0) return -1;
  if (try_local && qv_local_lookup(req, use_context) != 0) return 1;
  if (cloud == Cloud::none) return req->status;
  // The connection record is large (its I/O buffer), so it lives on the heap
  // rather than on a caller's possibly small thread stack.
  const QvObjectPtr<qv_connection> conn = qv_make_object<qv_connection>();
  if (!conn) return -1;
  if (cloud == Cloud::dss) {
    (void)qv_proto_getdss(conn.get(), req);
  } else {
    (void)qv_proto_getinfo(conn.get(), req);
  }
  return req->status;
}

}  // namespace

int qv_initialize(const qv_init_params* params) {
  if (params == nullptr || Initialized) return -1;
  LookupMode.store(params->lookup_mode, std::memory_order_relaxed);
  qv_log_open(params->log_stderr);
  if (qv_lcp_init(params) != 0) return -1;
  // Statistics read the cache and queue counters through these, without
  // calling up into either module.
  static constexpr qv_counter_reader kCounterReaders[] = {qv_cache_get_stats, qv_queue_get_stats};
  qv_stats_set_counter_readers(kCounterReaders);
  if (qv_cache_init(params) != 0 || qv_net_init(params) != 0 || qv_proto_init(params) != 0 ||
      qv_queue_init(params) != 0 || qv_stats_init(params) != 0 || qv_db_init(params) != 0 ||
      qv_db_update_init() != 0 || qv_rtu_init(params) != 0 || qv_thread_init(params) != 0) {
    Initialized = true;  // let the full shutdown run over what did start
    qv_shutdown();
    return -1;
  }
  Initialized = true;
  return 0;
}

void qv_shutdown() {
  if (!Initialized) return;
  qv_thread_shutdown();
  qv_net_shutdown();
  qv_db_update_shutdown();
  qv_db_shutdown();
  qv_rtu_shutdown();
  qv_queue_shutdown();  // queued requests complete with rc -1
  qv_lcp_shutdown();
  qv_cache_shutdown();
  qv_stats_shutdown();
  qv_log_close();
  Initialized = false;
}

int qv_init_request(qv_url_request* req, const char* url, int serial) { return init_request(req, url, serial); }

int qv_lookup(qv_url_request* req, const char* url, int serial, qv_callback callback) {
  if (req == nullptr || url == nullptr || callback == nullptr) return -1;
  if (init_request(req, url, serial) != 0) return -1;
  req->callback = callback;
  // A name that a local source knows (most often: one the cache holds) is
  // answered here, on the caller's thread, exactly as a worker would answer
  // it: the probe costs a key and a table lookup, while a hand-over costs a
  // wake-up on each side. Only the rest waits for a worker, which tries the
  // local sources again (an answer may have arrived in the meantime).
  // Every local source is ready before the client accepts requests and
  // empty after it stopped, so this needs no lifecycle check of its own.
  if (qv_local_lookup(req, LookupMode.load(std::memory_order_relaxed) != QV_MODE_DSS) != 0) {
    callback(req, 0);
    return 0;
  }
  int depth = 0;
  if (qv_queue_push(req, &depth) != 0) return -1;
  qv_thread_signal_queued(depth);
  return 0;
}

int qv_lookup_direct(qv_url_request* req, const char* url, int serial) {
  const int mode = LookupMode.load(std::memory_order_relaxed);
  return direct_lookup(req, url, serial, true, mode != QV_MODE_DSS, mode == QV_MODE_DSS ? Cloud::dss : Cloud::rep);
}

int qv_rep_lookup_direct(qv_url_request* req, const char* url, int serial) {
  const bool local = LookupMode.load(std::memory_order_relaxed) == QV_MODE_REP;
  return direct_lookup(req, url, serial, local, true, Cloud::rep);
}

int qv_dss_lookup_direct(qv_url_request* req, const char* url, int serial) {
  const bool local = LookupMode.load(std::memory_order_relaxed) == QV_MODE_DSS;
  return direct_lookup(req, url, serial, local, false, Cloud::dss);
}

int qv_cache_db_lookup(qv_url_request* req, const char* url) {
  if (req == nullptr || url == nullptr) return 0;
  const int rc = direct_lookup(req, url, 0, true, LookupMode.load(std::memory_order_relaxed) != QV_MODE_DSS,
                               Cloud::none);
  return rc == 1 ? 1 : 0;
}
