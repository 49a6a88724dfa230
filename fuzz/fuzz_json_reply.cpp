// Arbitrary bytes as the body of a reply from the service. The first byte
// picks the reader: the URL lookup, the domain lookup, the statistics
// exchange, or the database version in either mode. Beside the sanitizers'
// checks it traps when a result breaks what callers rely on: every request
// of a batch is completed exactly once (some callbacks free their request,
// as a caller may), texts stay terminated within their fields, and a bias
// table from a reply never brings a cache lifetime under its floor.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "base/qv_log.h"
#include "base/qv_string.h"
#include "proto/qv_proto.h"
#include "proto/qv_proto_db.h"
#include "qvcsdk.h"
#include "store/qv_cache.h"
#include "update/qv_stats.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void quiet(int, const char*) {}

template <size_t N>
bool terminated(const char (&field)[N]) {
  return std::memchr(field, '\0', N) != nullptr;
}

// The batch every lookup reply is matched against: URL and domain keys, one
// of them sent twice. The seed corpus answers these.
constexpr const char* kKeys[] = {"a.example.com/x", "b.example.com", "a.example.com/x", "c.example.org/p?q=1",
                                 "d.example.net"};
constexpr size_t kBatch = sizeof kKeys / sizeof kKeys[0];

int Calls[kBatch];

void completed(qv_url_request* req, int rc) {
  const uint32_t i = req->serial;
  check(i < kBatch);
  ++Calls[i];
  check(rc == (req->status == 1 ? 0 : -1));
  check(terminated(req->lcp) && terminated(req->fqdn) && terminated(req->url));
  // Every other caller frees its request on completion.
  if (i % 2 == 1) delete req;
}

int CacheMode = -1;
std::shared_ptr<Cache> ModeCache;

// The protocol module in the given mode, and a small cache in the same one.
void set_mode(int mode) {
  qv_init_params p{};
  p.lookup_mode = mode;
  p.max_cache_mb = 1;
  qv_cpystrn(p.oem, "oem", sizeof p.oem);
  qv_proto_init();
  if (mode != CacheMode) {
    ModeCache = Cache::start(mode, p.max_cache_mb);
    CacheMode = mode;
  }
}

void lookup(const char* body, size_t len, bool domain) {
  set_mode(domain ? QV_MODE_DSS : QV_MODE_REP);
  qv_url_request* reqs[kBatch];
  for (size_t i = 0; i < kBatch; ++i) {
    reqs[i] = new qv_url_request{};
    qv_cpystrn(reqs[i]->url, kKeys[i], sizeof reqs[i]->url);
    qv_cpystrn(reqs[i]->lcp, kKeys[i], sizeof reqs[i]->lcp);
    reqs[i]->serial = static_cast<uint32_t>(i);
    reqs[i]->callback = completed;
    Calls[i] = 0;
  }
  for (size_t i = 0; i + 1 < kBatch; ++i) reqs[i]->next = reqs[i + 1];
  if (domain) {
    process_getdss_response(nullptr, reqs[0], body, len);
  } else {
    process_getinfo_response(nullptr, reqs[0], body, len);
  }
  for (size_t i = 0; i < kBatch; ++i) {
    check(Calls[i] == 1);
    if (i % 2 == 0) delete reqs[i];
  }
}

void statistics(const char* body, size_t len) {
  qv_stats_request req{};
  const int rc = process_stats_reply(nullptr, &req, body, len);
  check(rc == 0 || rc == -1);
  if (rc != 0) return;
  // What a newer version's table does to the lifetimes: installed as the
  // statistics exchange installs it, then one answer per category range.
  qv_stats_set_ttl_bias_for_test(req.ttl_bias, req.major, req.minor);
  for (int first = 1; first < QV_TTL_BIAS_COUNT + 5; first += QV_MAX_CATCONF) {
    qv_url_data data{};
    for (int k = 0; k < QV_MAX_CATCONF; ++k) data.cc[k].category = static_cast<uint8_t>(first + k);
    data.score = static_cast<uint8_t>(first);
    check(qv_stats_get_ttl_data(&data) >= HOURS_2);
  }
}

void version(const char* body, size_t len, bool domain) {
  qv_db_request req{};
  req.current_major = 5;
  req.current_minor = 1;
  req.current_rtu = 3;
  const int rc = process_db_version_reply(nullptr, &req, body, len, domain);
  check(rc == 0 || rc == -1);
  check(terminated(req.file_name) && terminated(req.content_link) && terminated(req.score_link));
  check(terminated(req.content_hash) && terminated(req.score_hash));
  check(req.type == DBRT_none || req.type == DBRT_database || req.type == DBRT_rtu);
  for (const char* hash : {req.content_hash, req.score_hash}) {
    for (const char* c = hash; *c != '\0'; ++c) check(!(*c >= 'A' && *c <= 'Z'));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    qv_log_set_hook(quiet);
    qv_ttl_reset();
    return true;
  }();
  (void)ready;
  if (size == 0) return 0;
  const char* body = reinterpret_cast<const char*>(data + 1);
  const size_t len = size - 1;
  switch (data[0] % 5) {
    case 0:
      lookup(body, len, false);
      break;
    case 1:
      lookup(body, len, true);
      break;
    case 2:
      statistics(body, len);
      break;
    case 3:
      version(body, len, false);
      break;
    default:
      version(body, len, true);
      break;
  }
  return 0;
}
