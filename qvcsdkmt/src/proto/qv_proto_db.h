// The database version exchange of the protocol module: which database file
// and which real-time update is current, asked with "1.0/localdb" (URL mode)
// or "1.0/localdbex" (domain mode). The database module (qv_db_update) and
// the real-time update module (qv_rtu) each run it on a connection of their
// own; both read the same reply into a qv_db_request.
//
// Threads: every function works on a connection and a request owned by the
// calling thread. The protocol error counter is shared (atomic).
#pragma once

#include <cstddef>
#include <cstdint>

#include "proto/qv_proto.h"

struct qv_connection;

inline constexpr int QV_HASH_LEN = 64;  // hex digits of a SHA-256 checksum

// What a version reply announced.
enum qv_db_record_type : uint8_t {
  DBRT_none = 0,      // nothing new
  DBRT_database = 1,  // a new database file (file_name, content_link, content_hash)
  DBRT_rtu = 2,       // a real-time update (content/score links and hashes, update_rtu)
};

// Which update file the real-time module is fetching.
enum qv_db_rtu_mode : uint8_t {
  RTUM_none = 0,
  RTUM_content = 1,
  RTUM_score = 2,
};

struct qv_db_request;
using qv_db_callback = void (*)(qv_db_request* req, int rc);

// One version exchange: what the client reports and what the reply says.
// Texts are always NUL-terminated within their fields.
struct qv_db_request {
  char content_link[1024];             // database file, or content update file
  char score_link[1024];               // score update file
  char file_name[256];                 // name to store the database file under
  char content_hash[QV_HASH_LEN + 1];  // lower-case hex checksum of content_link's file
  char score_hash[QV_HASH_LEN + 1];    // lower-case hex checksum of score_link's file
  uint8_t type;                        // qv_db_record_type
  uint8_t rtu_mode;                    // qv_db_rtu_mode
  int current_major, current_minor, current_rtu;
  int update_major, update_minor, update_rtu;
  int update_available;     // 1: a verified database file is on disk, ready to load
  qv_db_callback callback;  // told the outcome once: 0 done, -1 failed; may be null
};

// Send the version request of the mode (without keep-alive) to the service:
// conn->busy is set and conn->data = req first. 0 when sent; -1 when conn or
// req is null (nothing else happens) or the body could not be built or sent
// (the caller closes and clears the connection).
int qv_proto_get_db_version(qv_connection* conn, qv_db_request* req);
int qv_proto_get_dss_db_version(qv_connection* conn, qv_db_request* req);

// Read the reply into the qv_db_request in conn->data. 0, or -1 when there
// is no request, no reply could be read, or its status was not 200 (counted
// as a protocol error). Both close the connection and clear conn->busy
// before returning.
int qv_proto_get_db_version_read(qv_connection* conn);
int qv_proto_get_dss_db_version_read(qv_connection* conn);

// ---- module-internal -------------------------------------------------------
// Exposed for the tests.

// The request body, members in the service's fixed order, printed without
// whitespace; null when building failed or req is null.
JsonText build_db_version_body(const Identity& identity, const qv_db_request* req, bool domain);

// Fills the reply fields of req from a reply body (len bytes, need not be
// NUL-terminated). -1 when the body is not JSON or its status is not 200
// (counted as a protocol error in proto; null: nowhere); 0 otherwise, also
// when the answer object is
// missing (then nothing changes). Texts are cut to their fields; a checksum
// longer than QV_HASH_LEN is stored empty, so that it can never match.
int process_db_version_reply(Proto* proto, qv_db_request* req, const char* body, size_t len, bool domain);
