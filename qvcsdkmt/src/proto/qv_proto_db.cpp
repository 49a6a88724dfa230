/*
 * Builds, sends and reads the database version exchange in two modes, URL and domain, where a bool
 * picks the VersionKind whose member names the body and reply use. A send marks the connection
 * busy, stores the request in conn->data, builds a JSON body from the identity and the request's
 * current versions, and posts it. The read takes the request back from conn->data, reads the HTTP
 * reply into conn->buf and parses it. It then closes the connection and clears busy on every path.
 * The reply announces a new database file, a real-time update or nothing, and the request's type
 * and fields are filled to match.
 */
#include "proto/qv_proto_db.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/qv_string.h"
#include "net/qv_http.h"
#include "net/qv_net.h"

namespace {

// Passed as the last argument of qv_http_post. Each exchange carries one reply, which
// read_version_reply reads and then closes.
constexpr int kClose = 0;
// The reply body never exceeds the connection buffer less its NUL.
constexpr size_t kMaxBody = QV_NET_BUFFER_SIZE - 1;

// The names that differ between the two modes.
struct VersionKind {
  const char* service;
  const char* label;  // prefix of the status log lines
  const char* query;  // the query name, and the answer object's name
  const char* hash;   // checksum member of a database file element
  const char* updates;
  const char* content_location;
  const char* content_hash;
  const char* score_location;
  const char* score_hash;
};

constexpr VersionKind kUrlKind{.service = "1.0/localdb",
                               .label = "localdb/geturlfile",
                               .query = "geturlfile",
                               .hash = "md5",
                               .updates = "url_updates",
                               .content_location = "contentlocation",
                               .content_hash = "contentchecksum",
                               .score_location = "replocation",
                               .score_hash = "repchecksum"};
constexpr VersionKind kDomainKind{.service = "1.0/localdbex",
                                  .label = "localdbex/get1mdssfile",
                                  .query = "get1mdssfile",
                                  .hash = "hash",
                                  .updates = "updates",
                                  .content_location = "content_location",
                                  .content_hash = "content_hash",
                                  .score_location = "dss_location",
                                  .score_hash = "dss_hash"};

// true picks the domain mode ("1.0/localdbex"), false the URL mode ("1.0/localdb").
const VersionKind& kind_of(bool domain) { return domain ? kDomainKind : kUrlKind; }

// Yields the member only when both obj and the member are objects, so lookups can be chained: a
// null or non-object at any step gives null.
const cJSON* json_get_object(const cJSON* obj, const char* name) {
  if (!cJSON_IsObject(obj)) return nullptr;
  const cJSON* m = cJSON_GetObjectItem(obj, name);
  return cJSON_IsObject(m) ? m : nullptr;
}

// A string member into a fixed field, cut to fit; a missing or non-string
// member leaves the field as it was.
template <size_t N>
void copy_member(char (&field)[N], const cJSON* obj, const char* name) {
  if (const char* text = json_get_string(obj, name)) qv_cpystrn(field, text, N);
}

// Checksums are compared exactly with a lower-case hex digest. One cut to
// fit its field could equal a digest that the whole text does not, so a text
// that does not fit is stored empty and never matches.
void copy_hash(char (&field)[QV_HASH_LEN + 1], const cJSON* obj, const char* name) {
  const char* text = json_get_string(obj, name);
  if (text == nullptr) return;
  if (std::strlen(text) > QV_HASH_LEN) {
    field[0] = '\0';
    return;
  }
  // The length check above guarantees the whole text and its NUL fit (at most 64 digits in 65
  // bytes), so nothing is cut before lower-casing.
  qv_cpystrn(field, text, sizeof field);
  qv_strntolower(field, sizeof field);
}

// A one-element string array under name; false when creating the array or adding the item fails.
bool add_string_array(cJSON* root, const char* name, const char* text) {
  cJSON* array = cJSON_AddArrayToObject(root, name);
  return array != nullptr && cJSON_AddItemToArray(array, cJSON_CreateString(text));
}

int send_version_request(qv_connection* conn, qv_db_request* req, bool domain) {
  if (conn == nullptr || req == nullptr) return -1;
  // Set before the body is built, so even on a -1 return conn->data names req; closing and
  // clearing is left to the caller.
  conn->busy = 1;
  conn->data = req;
  const JsonText body = build_db_version_body(qv_proto_identity(conn), req, domain);
  if (!body) return -1;
  // Any negative post result becomes -1.
  return qv_http_post(conn, kind_of(domain).service, body.get(), std::strlen(body.get()), kClose) < 0 ? -1 : 0;
}

int read_version_reply(qv_connection* conn, bool domain) {
  if (conn == nullptr) return -1;
  auto* req = static_cast<qv_db_request*>(conn->data);
  int rc = -1;
  if (req != nullptr) {
    qv_http_header hdr{};
    const int len = qv_http_read(conn, &hdr);
    // Only a positive length is parsed; zero or a read error leaves rc at -1 without counting a
    // protocol error.
    if (len > 0) rc = process_db_version_reply(conn->proto, req, conn->buf, static_cast<size_t>(len), domain);
  }
  // Runs on every path, even when conn->data is null, so a read never leaves the connection open
  // or busy.
  qv_net_close(conn);
  conn->busy = 0;
  return rc;
}

}  // namespace

JsonText build_db_version_body(const Identity& id, const qv_db_request* req, bool domain) {
  if (req == nullptr) return nullptr;
  char version[64];
  (void)std::snprintf(version, sizeof version, domain ? "%d|%d|%d|1" : "5|%d|%d|%d|1", req->current_major,
                      req->current_minor, req->current_rtu);
  const JsonPtr root(cJSON_CreateObject());
  if (!root) return nullptr;
  cJSON* obj = root.get();
  // Adds oemid, deviceid and uid in that order. It is a lambda because each mode puts these three
  // members at a different place in its fixed member order.
  const auto identity = [obj, &id] {
    return cJSON_AddStringToObject(obj, "oemid", id.oem) != nullptr &&
           cJSON_AddStringToObject(obj, "deviceid", id.device) != nullptr &&
           cJSON_AddStringToObject(obj, "uid", id.uid) != nullptr;
  };
  bool ok;
  if (domain) {
    ok = add_string_array(obj, "queries", kDomainKind.query) && identity() &&
         add_string_array(obj, "values", version) && cJSON_AddNumberToObject(obj, "xml", 0) != nullptr;
  } else {
    ok = add_string_array(obj, "localdbs", version) && add_string_array(obj, "queries", kUrlKind.query) && identity() &&
         cJSON_AddNumberToObject(obj, "nocache", 1) != nullptr;
  }
  // On any failed add, root deletes the partly built tree and the caller gets null.
  if (!ok) return nullptr;
  return JsonText(cJSON_PrintUnformatted(obj));
}

int process_db_version_reply(Proto* proto, qv_db_request* req, const char* body, size_t len, bool domain) {
  if (req == nullptr) return -1;
  const VersionKind& kind = kind_of(domain);
  // Parsing with a length means the body need not be NUL-terminated, and the length is capped at
  // the connection buffer's body size.
  const JsonPtr root(body != nullptr ? cJSON_ParseWithLength(body, std::min(len, kMaxBody)) : nullptr);
  if (get_response_code(root.get(), kind.label) != 200) {
    if (proto != nullptr) proto->count_error();
    return -1;
  }
  // A missing results array or an empty one gives null here, which json_get_object passes through
  // to answer.
  const cJSON* first = cJSON_GetArrayItem(json_get_array(root.get(), "results"), 0);
  const cJSON* answer = json_get_object(json_get_object(first, "queries"), kind.query);
  // A 200 reply without the answer object still returns 0, and req keeps every field as it was.
  if (answer == nullptr) return 0;

  req->update_major = json_get_int(answer, "new_major");
  req->update_minor = json_get_int(answer, "new_minor");
  // Current 3.7 with a reply of new 3.8 takes this branch for a whole database file; a reply of
  // 3.7 falls through to the real-time update checks.
  if (req->update_major != req->current_major || req->update_minor != req->current_minor) {
    const cJSON* file = cJSON_GetArrayItem(json_get_array(answer, "files"), 0);
    // update_major and update_minor are already written here, but type and the file fields stay
    // unchanged.
    if (!cJSON_IsObject(file)) return 0;
    copy_member(req->file_name, file, "name");
    copy_hash(req->content_hash, file, kind.hash);
    copy_member(req->content_link, file, "location");
    req->type = DBRT_database;
    // A new database file resets the update count, since its RTU is not taken from the reply.
    req->update_rtu = 0;
    return 0;
  }

  const cJSON* updates = json_get_array(answer, kind.updates);
  // With no updates array nothing is new, so update_rtu repeats the current RTU.
  if (updates == nullptr) {
    req->type = DBRT_none;
    req->update_rtu = req->current_rtu;
    return 0;
  }
  const cJSON* update = cJSON_GetArrayItem(updates, 0);
  // An empty updates array returns 0 with type left as it was.
  if (update == nullptr) return 0;
  // The first update's "order" becomes the RTU the request moves to.
  req->update_rtu = json_get_int(update, "order");
  copy_member(req->content_link, update, kind.content_location);
  copy_hash(req->content_hash, update, kind.content_hash);
  copy_member(req->score_link, update, kind.score_location);
  copy_hash(req->score_hash, update, kind.score_hash);
  req->type = DBRT_rtu;
  return 0;
}

// The URL-mode entry points pass false; the dss variants pass true for domain mode.
int qv_proto_get_db_version(qv_connection* conn, qv_db_request* req) { return send_version_request(conn, req, false); }
int qv_proto_get_dss_db_version(qv_connection* conn, qv_db_request* req) {
  return send_version_request(conn, req, true);
}

int qv_proto_get_db_version_read(qv_connection* conn) { return read_version_reply(conn, false); }
int qv_proto_get_dss_db_version_read(qv_connection* conn) { return read_version_reply(conn, true); }
