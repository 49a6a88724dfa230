/*
 * Runs the service exchanges over a qv_connection: a batch lookup runs from start to finish in one
 * call, while the statistics exchange takes two calls. qv_proto_getinfo and qv_proto_getdss go
 * through lookup_exchange. It stores the chain in conn->data, posts the body built by
 * build_lookup_body, reads the reply into conn->buf and passes it to process_lookup_response,
 * which matches results to requests, fills them and completes each one through its callback.
 * qv_proto_post_stats must come before qv_proto_stats_read: the post leaves the qv_stats_request
 * in conn->data with busy set, and the read parses the reply into it and closes the connection.
 * Counters and identity come from the Proto the connection is bound to, and every path accepts a
 * record bound to none.
 */
#include "proto/qv_proto.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/qv_log.h"
#include "base/qv_string.h"
#include "net/qv_http.h"
#include "net/qv_net.h"

namespace {

// What a record bound to no Proto sends.
constexpr Identity kNoIdentity{};

// Lets an exchange on a record bound to no Proto fail without counting anywhere.
void count_error(Proto* proto) {
  if (proto != nullptr) proto->count_error();
}

constexpr char kUrlService[] = "1.0/url";
constexpr char kDomainService[] = "1.0/domain";
// Passed to qv_http_post: lookups ask to keep the connection alive for the next batch, and
// statistics posts do not.
constexpr int kKeepAlive = 1;
constexpr int kClose = 0;

// The reply body never exceeds the connection buffer less its NUL.
constexpr size_t kMaxBody = QV_NET_BUFFER_SIZE - 1;

const cJSON* member(const cJSON* obj, const char* name) {
  if (!cJSON_IsObject(obj)) return nullptr;
  return cJSON_GetObjectItem(obj, name);
}

// A member that must itself be an object (a reply's "queries", "getinfo").
const cJSON* json_get_object(const cJSON* obj, const char* name) {
  const cJSON* m = member(obj, name);
  return cJSON_IsObject(m) ? m : nullptr;
}

// Scores, categories and confidences travel as 8-bit values; the service may
// send anything, of which the low 8 bits are kept.
uint8_t json_get_u8(const cJSON* obj, const char* name) {
  // Example: a "reputation" of 300 is stored as 44 and -1 as 255; a missing or non-numeric member
  // gives 0.
  return static_cast<uint8_t>(static_cast<unsigned>(json_get_int(obj, name)));
}

// Used only when the reply brings no "statusdescription" of its own; any code not listed, 404 for
// instance, gets the default text.
const char* status_text(int status) {
  switch (status) {
    case 202:
      return "Incomplete: Request accepted. Check back later";
    case 206:
      return "Partial: Response contains only preliminary results. Check back later";
    case 400:
      return "Bad Request: The request was malformed";
    case 401:
      return "Unauthorized: Invalid or missing credentials OEM, Device, or UID";
    case 403:
      return "Invalid Request: Missing values, queries, etc";
    case 500:
      return "Internal Error: The server encountered an internal error processing the request";
    default:
      return "Unrecognized Error: The error code is not recognized";
  }
}

uint32_t chain_length(const qv_url_request* chain) {
  uint32_t n = 0;
  for (const qv_url_request* req = chain; req != nullptr; req = req->next) ++n;
  return n;
}

// Completes every request of the chain, each after the caller's step; the
// successor is read first because a callback may free its request.
void notify_chain(qv_url_request* chain, LookupService service, AnswerStep* step) {
  for (qv_url_request* req = chain; req != nullptr;) {
    qv_url_request* next = req->next;
    if (step != nullptr) step->completing(*req, service);
    // Only requests the reply matched (status 1) get rc 0; every unmatched one gets -1 even though
    // the reply itself had status 200.
    if (req->callback != nullptr) req->callback(req, req->status == 1 ? 0 : -1);
    req = next;
  }
}

// Unlike notify_chain, this calls no AnswerStep and reads no status: every request fails with -1.
void fail_chain(qv_url_request* chain) {
  for (qv_url_request* req = chain; req != nullptr;) {
    qv_url_request* next = req->next;
    if (req->callback != nullptr) req->callback(req, -1);
    req = next;
  }
}

// The first request still unanswered whose key is exactly the given text.
// Requiring status 0 lets a URL sent twice in a batch take successive
// results.
qv_url_request* find_pending(qv_url_request* chain, const char* key) {
  for (qv_url_request* req = chain; req != nullptr; req = req->next) {
    // With a chain A, B both keyed "x" and two results for "x", the first result sets A to status
    // 1, so the second no longer sees A and lands on B.
    if (req->status == 0 && std::strcmp(req->lcp, key) == 0) return req;
  }
  return nullptr;
}

void fill_categories(qv_url_data* data, const cJSON* getinfo) {
  const cJSON* cats = json_get_array(getinfo, "cats");
  int i = 0;
  const cJSON* cat = nullptr;
  cJSON_ArrayForEach(cat, cats) {
    // At most QV_MAX_CATCONF entries are taken and the rest are ignored; slots past the last entry
    // received keep whatever they held before.
    if (i == QV_MAX_CATCONF) break;
    data->cc[i].category = json_get_u8(cat, "catid");
    data->cc[i].confidence = json_get_u8(cat, "conf");
    ++i;
  }
}

// Differences between the two batch lookups.
struct LookupKind {
  const char* key_member;  // result element member naming the request
  const char* score_member;
  const char* label;   // prefix of the status log lines
  const char* parser;  // names the reply parser in its warnings
  bool fill_fqdn;
  LookupService service;
};

// The URL lookup names its requests in "url" and its scores in "reputation"; the domain lookup
// uses "value" and "dss" and also copies "fqdn".
constexpr LookupKind kGetinfo{"url", "reputation", "url/getinfo", "parse_getinfo_response", false, LookupService::url};
constexpr LookupKind kGetdss{"value", "dss", "domain/getinfo", "parse_getdss_response", true, LookupService::domain};

void apply_answer(const LookupKind& kind, qv_url_request* req, const cJSON* getinfo) {
  // The one-category flag is only ever added here, never cleared.
  if (json_get_int(getinfo, "a1cat") == 1) req->data.flags |= QV_FLAG_ONE_CAT;
  req->data.score = json_get_u8(getinfo, kind.score_member);
  if (kind.fill_fqdn) {
    if (const char* fqdn = json_get_string(getinfo, "fqdn")) qv_cpystrn(req->fqdn, fqdn, sizeof req->fqdn);
  }
  // The service's lcp replaces the text the request was matched on; later matching is not
  // affected, because the request is already at status 1.
  if (const char* lcp = json_get_string(getinfo, "lcp")) qv_cpystrn(req->lcp, lcp, sizeof req->lcp);
  fill_categories(&req->data, getinfo);
}

void process_lookup_response(Proto* proto, const LookupKind& kind, qv_url_request* chain, const char* body, size_t len,
                             AnswerStep* step) {
  // The parser sees at most kMaxBody bytes, so a len of 40000 is cut to 32767; a null body gives a
  // null root, which get_response_code reports as 0.
  const JsonPtr root(body != nullptr ? cJSON_ParseWithLength(body, std::min(len, kMaxBody)) : nullptr);
  if (get_response_code(root.get(), kind.label) != 200) {
    // A refused reply skips matching and the AnswerStep entirely: callbacks get -1 and the
    // statuses are not reset.
    count_error(proto);
    fail_chain(chain);
    return;
  }
  // Every status is cleared before matching, so find_pending sees all requests as open and only
  // those this reply answers end at 1.
  for (qv_url_request* req = chain; req != nullptr; req = req->next) req->status = 0;

  const cJSON* results = json_get_array(root.get(), "results");
  const cJSON* result = nullptr;
  cJSON_ArrayForEach(result, results) {
    // An element without a key names no request; there is nothing to report.
    const char* key = json_get_string(result, kind.key_member);
    if (key == nullptr) continue;
    qv_url_request* req = find_pending(chain, key);
    if (req == nullptr) {
      qv_log(LOG_WARNING, "%s: Cannot find request for %s", kind.parser, key);
      continue;
    }
    // A result with no queries.getinfo object still marks its request answered: the callback gets
    // rc 0 with data left as it was, and answered is not called.
    req->status = 1;
    const cJSON* getinfo = json_get_object(json_get_object(result, "queries"), "getinfo");
    if (getinfo != nullptr) {
      apply_answer(kind, req, getinfo);
      if (step != nullptr) step->answered(*req, kind.service);
    }
  }
  notify_chain(chain, kind.service, step);
}

JsonText build_lookup_body(const Identity& identity, const qv_url_request* chain, bool domain) {
  if (chain == nullptr) return nullptr;
  const JsonPtr root(cJSON_CreateObject());
  if (!root) return nullptr;
  bool ok = true;
  // A serial of 0 leaves "requestid" out of the body.
  if (chain->serial != 0) {
    char id[16];
    (void)std::snprintf(id, sizeof id, "%u", static_cast<unsigned>(chain->serial));
    ok = cJSON_AddStringToObject(root.get(), "requestid", id) != nullptr;
  }
  cJSON* keys = nullptr;
  // In URL mode the keys go in "urls", placed ahead of "queries"; in domain mode they go in
  // "values", added after "xml".
  if (!domain) ok = ok && (keys = cJSON_AddArrayToObject(root.get(), "urls")) != nullptr;
  cJSON* queries = ok ? cJSON_AddArrayToObject(root.get(), "queries") : nullptr;
  ok = queries != nullptr && cJSON_AddItemToArray(queries, cJSON_CreateString("getinfo"));
  ok = ok && cJSON_AddStringToObject(root.get(), "oemid", identity.oem) != nullptr &&
       cJSON_AddStringToObject(root.get(), "deviceid", identity.device) != nullptr &&
       cJSON_AddStringToObject(root.get(), "uid", identity.uid) != nullptr;
  if (domain) {
    ok = ok && cJSON_AddNumberToObject(root.get(), "xml", 0) != nullptr &&
         (keys = cJSON_AddArrayToObject(root.get(), "values")) != nullptr;
  } else {
    ok = ok && cJSON_AddNumberToObject(root.get(), "a1cat", 1) != nullptr &&
         cJSON_AddNumberToObject(root.get(), "reputation", 1) != nullptr;
  }
  // Each request's lcp becomes one key, in chain order; any failed addition drops the whole body.
  for (const qv_url_request* req = chain; ok && req != nullptr; req = req->next) {
    ok = cJSON_AddItemToArray(keys, cJSON_CreateString(req->lcp));
  }
  if (!ok) return nullptr;
  return JsonText(cJSON_PrintUnformatted(root.get()));
}

// The network half of a batch lookup; the reply goes to process.
int lookup_exchange(qv_connection* conn, qv_url_request* chain, bool domain, AnswerStep* step) {
  if (conn == nullptr || chain == nullptr) return -1;
  // The batch is counted before its body is built, so a batch that then fails to build or send is
  // still counted.
  if (conn->proto != nullptr) conn->proto->count_batch(chain_length(chain));
  // conn->data holds the chain for the rest of the exchange: lookup_error fails the chain found
  // there, and the reply is processed against it.
  conn->data = chain;

  {
    const JsonText body = build_lookup_body(qv_proto_identity(conn), chain, domain);
    // lookup_error gives every callback -1 and forgets the exchange, but leaves the socket as it
    // is.
    if (!body) return lookup_error(conn);
    const char* service = domain ? kDomainService : kUrlService;
    if (qv_http_post(conn, service, body.get(), std::strlen(body.get()), kKeepAlive) < 0) return lookup_error(conn);
  }

  // A null here ends the exchange with no callback run and the connection closed, and 0 is
  // returned as if a reply had been processed.
  if (conn->data == nullptr) {
    qv_log(LOG_ERR, "%s", domain ? "getdss_read: null request" : "getinfo_read: null request");
    qv_net_close(conn);
    clean_connection(conn);
    return 0;
  }

  qv_http_header hdr{};
  const int len = qv_http_read(conn, &hdr);
  // A read of 0 bytes is a failure too: the chain is failed just as for a read error.
  if (len <= 0) return lookup_error(conn);

  auto* pending = static_cast<qv_url_request*>(conn->data);
  if (domain) {
    process_getdss_response(conn->proto, pending, conn->buf, static_cast<size_t>(len), step);
  } else {
    process_getinfo_response(conn->proto, pending, conn->buf, static_cast<size_t>(len), step);
  }
  // The socket stays open so the next batch can reuse the kept-alive connection; only the exchange
  // state is forgotten.
  clean_connection(conn);
  return 0;
}

// "ttl_bias": up to 100 base-10 integers separated by ','. Anything else
// after a number ends the list; the entries not reached stay 0.
void parse_ttl_bias(const char* text, int* bias) {
  // Example: "5,-3,x" stores 5 and -3 and then stops at "x"; "5,,7" stops at the empty entry, so 7
  // is never read.
  const char* p = text;
  for (int i = 0; i < QV_TTL_BIAS_COUNT; ++i) {
    char* end = nullptr;
    const long value = std::strtol(p, &end, 10);  // skips leading white space
    if (end == p) return;
    // Where long has 64 bits, "99999999999" fits in strtol's result and is clamped to INT_MAX;
    // when strtol itself overflows, it returns LONG_MAX or LONG_MIN.
    bias[i] = static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
    p = end;
    if (*p != ',') return;
    ++p;
  }
}

// The statistics post asks for no keep-alive, so each statistics exchange ends with the socket
// closed, whether it succeeded or not.
void end_stats_exchange(qv_connection* conn) {
  qv_net_close(conn);
  conn->busy = 0;
  // The reader's one re-send is per exchange; the next post starts afresh.
  conn->retry = 0;
  conn->loop = 0;
}

}  // namespace

// ---- identity, lifecycle, counters -----------------------------------------

void qv_proto_init() {
  // Every allocation of the client, the JSON library's included, goes
  // through the client's allocator.
  cJSON_Hooks hooks{&qv_malloc, &qv_free};
  cJSON_InitHooks(&hooks);
}

Identity Identity::from(const qv_init_params* params) {
  Identity id;
  if (params != nullptr) {
    qv_cpystrn(id.oem, params->oem, sizeof id.oem);
    qv_cpystrn(id.device, params->device, sizeof id.device);
    qv_cpystrn(id.uid, params->uid, sizeof id.uid);
  }
  return id;
}

void Proto::get_stats(qv_stats* stats) {
  if (stats == nullptr) return;
  // exchange(0) reads and zeroes in one step, so an increment from another thread lands in this
  // report or the next, never in neither.
  stats->cloud_hits = requests_.exchange(0, std::memory_order_relaxed);
  stats->cloud_lookups = lookups_.exchange(0, std::memory_order_relaxed);
  stats->proto_errors = errors_.exchange(0, std::memory_order_relaxed);
  stats->uncat_responses = uncat_.exchange(0, std::memory_order_relaxed);
  stats->lookup_mode = static_cast<uint32_t>(lookup_mode_);
}

void Proto::count_batch(uint32_t urls) {
  requests_.fetch_add(urls, std::memory_order_relaxed);
  lookups_.fetch_add(1, std::memory_order_relaxed);
}

const Identity& qv_proto_identity(const qv_connection* conn) {
  // The fallback has static storage, so the returned reference stays valid for as long as the
  // caller keeps it.
  return conn != nullptr && conn->proto != nullptr ? conn->proto->identity() : kNoIdentity;
}

// ---- shared pieces ---------------------------------------------------------

int json_get_int(const cJSON* obj, const char* name) {
  const cJSON* m = member(obj, name);
  return cJSON_IsNumber(m) ? m->valueint : 0;
}

const char* json_get_string(const cJSON* obj, const char* name) {
  const cJSON* m = member(obj, name);
  return cJSON_IsString(m) ? m->valuestring : nullptr;
}

const cJSON* json_get_array(const cJSON* obj, const char* name) {
  const cJSON* m = member(obj, name);
  return cJSON_IsArray(m) ? m : nullptr;
}

int get_response_code(const cJSON* root, const char* label) {
  // Both failure paths return 0, which no caller takes for 200, so a missing or unparsable reply
  // counts as a failed status.
  if (root == nullptr) {
    qv_log(LOG_ERR, "%s: Invalid server response", label);
    return 0;
  }
  const cJSON* status = member(root, "status");
  if (!cJSON_IsNumber(status)) {
    qv_log(LOG_ERR, "%s: Missing or invalid status in response", label);
    return 0;
  }
  const int code = status->valueint;
  if (code == 200) return 200;
  const char* description = json_get_string(root, "statusdescription");
  const char* detail = json_get_string(root, "error_code_description");
  const char* message = json_get_string(root, "errormsg");
  // The service's own description is preferred over status_text; missing details print as empty
  // text and a missing error_code as 0.
  qv_log(LOG_ERR, "%s: (%d): %s - %d: %s %s", label, code, description != nullptr ? description : status_text(code),
         json_get_int(root, "error_code"), detail != nullptr ? detail : "", message != nullptr ? message : "");
  return code;
}

int lookup_error(qv_connection* conn) {
  if (conn == nullptr) return -1;
  fail_chain(static_cast<qv_url_request*>(conn->data));
  clean_connection(conn);
  return -1;
}

// The buffer is emptied by its length and a leading NUL, not cleared byte by byte.
void clean_connection(qv_connection* conn) {
  if (conn == nullptr) return;
  conn->data = nullptr;
  conn->busy = 0;
  conn->retry = 0;
  conn->loop = 0;
  conn->buf_len = 0;
  conn->buf[0] = '\0';
}

// ---- batch lookups ---------------------------------------------------------

JsonText build_getinfo_body(const Identity& identity, const qv_url_request* chain) {
  return build_lookup_body(identity, chain, false);
}
JsonText build_getdss_body(const Identity& identity, const qv_url_request* chain) {
  return build_lookup_body(identity, chain, true);
}

void process_getinfo_response(Proto* proto, qv_url_request* chain, const char* body, size_t len, AnswerStep* step) {
  process_lookup_response(proto, kGetinfo, chain, body, len, step);
}

void process_getdss_response(Proto* proto, qv_url_request* chain, const char* body, size_t len, AnswerStep* step) {
  process_lookup_response(proto, kGetdss, chain, body, len, step);
}

int qv_proto_getinfo(qv_connection* conn, qv_url_request* chain, AnswerStep* step) {
  return lookup_exchange(conn, chain, false, step);
}
int qv_proto_getdss(qv_connection* conn, qv_url_request* chain, AnswerStep* step) {
  return lookup_exchange(conn, chain, true, step);
}

// ---- statistics exchange ---------------------------------------------------

JsonText build_stats_body(const Identity& identity, const qv_stats* s, uint32_t request_id) {
  // The pipe-separated counter line is written into a 1024-byte buffer, where snprintf cuts
  // anything longer; the whole line then travels as the single entry of "urls".
  if (s == nullptr) return nullptr;
  // The service parses these keys and their fixed zeros as they stand; the
  // counters are sent as signed decimals.
  char line[1024];
  (void)std::snprintf(
      line, sizeof line,
      "ca=%d|cl=%d|nq=%d|db=%d|uc=%d|cs=%d|qs=%d|tr=%d|ut=%d|ne=%d|he=%d|be=%d|mi=%d|fl=%d|st=%d|ig=%d|"
      "ir=%d|it=%d|cp=%d|cc=%d|cf=%d|ci=%d|cu=%d|m5=%d|mo=%d|ps=%d|t5=%d|tu=%d|th=%d|te=%d|k1=%d|k2=%d|"
      "pl=%d|os=%s|om=%s",
      static_cast<int>(s->cache_hits), static_cast<int>(s->cloud_hits), static_cast<int>(s->cloud_lookups),
      static_cast<int>(s->db_hits), static_cast<int>(s->uncat_responses), static_cast<int>(s->cache_size),
      static_cast<int>(s->queue_depth), static_cast<int>(s->trust_score), static_cast<int>(s->guest_score),
      static_cast<int>(s->net_errors), static_cast<int>(s->http_errors), static_cast<int>(s->proto_errors),
      static_cast<int>(s->major), static_cast<int>(s->minor), 0, static_cast<int>(s->up_time), 0, 0, 0, 0, 0, 0, 0, 0,
      0, 0, 0, 0, 0, 0, 2, 0, 0, "C-SDK Linux", s->lookup_mode == QV_MODE_DSS ? "dss" : "qvdb");

  // A uint32_t needs at most 10 digits, so 16 bytes always hold the id and its NUL.
  char id[16];
  (void)std::snprintf(id, sizeof id, "%u", static_cast<unsigned>(request_id));
  const JsonPtr root(cJSON_CreateObject());
  if (!root) return nullptr;
  cJSON* urls = nullptr;
  cJSON* queries = nullptr;
  const bool ok = cJSON_AddStringToObject(root.get(), "requestid", id) != nullptr &&
                  (urls = cJSON_AddArrayToObject(root.get(), "urls")) != nullptr &&
                  cJSON_AddItemToArray(urls, cJSON_CreateString(line)) &&
                  (queries = cJSON_AddArrayToObject(root.get(), "queries")) != nullptr &&
                  cJSON_AddItemToArray(queries, cJSON_CreateString("getscparams")) &&
                  cJSON_AddStringToObject(root.get(), "oemid", identity.oem) != nullptr &&
                  cJSON_AddStringToObject(root.get(), "deviceid", identity.device) != nullptr &&
                  cJSON_AddStringToObject(root.get(), "uid", identity.uid) != nullptr &&
                  cJSON_AddNumberToObject(root.get(), "xml", 0) != nullptr &&
                  cJSON_AddNumberToObject(root.get(), "nocache", 1) != nullptr;
  if (!ok) return nullptr;
  return JsonText(cJSON_PrintUnformatted(root.get()));
}

int qv_proto_post_stats(qv_connection* conn, qv_stats_request* req) {
  if (conn == nullptr) return -1;
  // busy and data are set before the body is built so that a failure can clear them through
  // end_stats_exchange; on success they stay set until qv_proto_stats_read.
  conn->busy = 1;
  conn->data = req;
  // Without a Proto every post carries requestid "0"; with one, the ids run 0, 1, 2, ... over the
  // part's life and wrap at 2^32.
  const uint32_t request_id = conn->proto != nullptr ? conn->proto->next_stats_request_id() : 0;
  const JsonText body = req != nullptr ? build_stats_body(qv_proto_identity(conn), &req->stats, request_id) : nullptr;
  if (!body || qv_http_post(conn, kUrlService, body.get(), std::strlen(body.get()), kClose) < 0) {
    end_stats_exchange(conn);
    qv_log(LOG_ERR, "%s", "qv_proto_post_stats: Error posting stats");
    return -1;
  }
  return 0;
}

int process_stats_reply(Proto* proto, qv_stats_request* req, const char* body, size_t len) {
  if (req == nullptr) return -1;
  // The reply fields are zeroed before anything can fail, so every return leaves them either
  // filled or zero.
  std::fill(std::begin(req->ttl_bias), std::end(req->ttl_bias), 0);
  req->ttl = 0;
  req->trust_bias = 0;
  req->major = 0;
  req->minor = 0;
  req->flags = 0;

  const JsonPtr root(body != nullptr ? cJSON_ParseWithLength(body, std::min(len, kMaxBody)) : nullptr);
  if (get_response_code(root.get(), "getscparams") != 200) {
    count_error(proto);
    return -1;
  }
  // Only the first result is read; cJSON_GetArrayItem on a null array gives null, so a reply
  // without results reaches params as null.
  const cJSON* first = cJSON_GetArrayItem(json_get_array(root.get(), "results"), 0);
  const cJSON* params = json_get_object(json_get_object(first, "queries"), "getscparams");
  const char* bias = json_get_string(params, "ttl_bias");
  // A reply without a "ttl_bias" string still returns success with every field at zero, even when
  // major, minor and the rest were sent.
  if (bias == nullptr) return 0;
  parse_ttl_bias(bias, req->ttl_bias);
  req->major = json_get_int(params, "major");
  req->minor = json_get_int(params, "minor");
  req->trust_bias = json_get_int(params, "trust_bias");
  // Negative numbers wrap in the casts: a ttl of -1 becomes 4294967295.
  req->ttl = static_cast<unsigned>(json_get_int(params, "ttl"));
  req->flags = static_cast<unsigned>(json_get_int(params, "flags"));
  return 0;
}

int qv_proto_stats_read(qv_connection* conn) {
  if (conn == nullptr) return -1;
  auto* req = static_cast<qv_stats_request*>(conn->data);
  int rc = -1;
  if (req != nullptr) {
    qv_http_header hdr{};
    const int len = qv_http_read(conn, &hdr);
    // rc takes the reply length only when both the read and the processing succeeded; any other
    // outcome keeps -1.
    if (len > 0 && process_stats_reply(conn->proto, req, conn->buf, static_cast<size_t>(len)) == 0) rc = len;
  }
  // Runs on every path, also when no request was pending, so the record always ends closed and no
  // longer busy.
  end_stats_exchange(conn);
  return rc;
}
