// The protocol module: the device identity sent with every request, the
// batch lookups (URL reputation and domain category), the statistics
// exchange, the request queue's lifetime and the protocol counters.
//
// Every exchange is one HTTP POST whose body is a compact JSON object; the
// reply body (at most 32767 bytes, NUL-terminated in the connection buffer)
// is a JSON object whose numeric "status" is 200 on success. Everything in a
// reply is untrusted: missing members, wrong types, huge numbers and
// over-long texts are all tolerated (numbers read as 0 when absent, numbers
// stored in 8 bits keep the low 8 bits, texts are cut to their buffers).
//
// The identity and the counters belong to a Proto part, built by the client
// at its start; an exchange uses the part its connection is bound to
// (qv_connection::proto): a record bound to none sends an empty identity
// and counts nowhere. The identity is fixed for the part's life; counters
// are atomics. Every other function works on a connection and requests owned
// by the calling thread; callbacks run on that thread. No lock of this
// module exists.
#pragma once

#include <cjson/cJSON.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/qv_raii.h"
#include "base/qv_stats_record.h"
#include "qvcsdk.h"

struct qv_connection;

// Identity fields: at most 63 characters and a NUL.
inline constexpr size_t QV_IDENTITY_LEN = 64;

// Makes the JSON library allocate through qv_malloc/qv_free (a setting of
// the library for the whole process). Nothing to shut down.
void qv_proto_init();

// What the client tells the service about itself with every request.
struct Identity {
  char oem[QV_IDENTITY_LEN] = {};
  char device[QV_IDENTITY_LEN] = {};
  char uid[QV_IDENTITY_LEN] = {};

  // Copies (and cuts) oem, device and uid; null params: all empty.
  static Identity from(const qv_init_params* params);
};

// The protocol part of a client: its identity and lookup mode, fixed for its
// life, and the protocol counters. Any thread.
class Proto {
 public:
  Proto(const Identity& identity, int lookup_mode) : identity_(identity), lookup_mode_(lookup_mode) {}
  Proto(const Proto&) = delete;
  Proto& operator=(const Proto&) = delete;

  const Identity& identity() const { return identity_; }

  // Reads and resets the counters into cloud_hits (URLs sent), cloud_lookups
  // (batches sent), proto_errors and uncat_responses; sets lookup_mode. Null:
  // nothing. (http_errors and net_errors are the Net's: Net::get_stats.)
  void get_stats(qv_stats* stats);
  // Current batch count and protocol error count, not reset.
  uint32_t lookups() const { return lookups_.load(std::memory_order_relaxed); }
  uint32_t errors() const { return errors_.load(std::memory_order_relaxed); }

  // One protocol error: a reply that was not JSON or not status 200.
  void count_error() { errors_.fetch_add(1, std::memory_order_relaxed); }
  // One lookup batch of urls requests sent.
  void count_batch(uint32_t urls);
  // The "requestid" of the next statistics post.
  uint32_t next_stats_request_id() { return stats_request_id_.fetch_add(1, std::memory_order_relaxed); }

 private:
  const Identity identity_;
  // Reported with the counters: the service reads the client's mode there.
  const int lookup_mode_;
  std::atomic<uint32_t> requests_{0};  // URLs sent in lookup batches
  std::atomic<uint32_t> lookups_{0};   // lookup batches sent
  std::atomic<uint32_t> errors_{0};    // replies that were not JSON or not 200
  std::atomic<uint32_t> uncat_{0};     // no lookup path counts these: always 0
  std::atomic<uint32_t> stats_request_id_{0};
};

// The identity an exchange on conn sends: its Proto's, or an empty one.
const Identity& qv_proto_identity(const qv_connection* conn);

// Which service answered a batch.
enum class LookupService { url, domain };

// What the caller does with the requests of a processed reply before their
// callbacks run: the client writes answers into its cache and reports
// scores to its statistics. This module only fills requests; it neither
// writes the cache nor counts scores itself.
class AnswerStep {
 public:
  // The reply filled req with an answer (status 1, data, lcp; fqdn for a
  // domain lookup). Called as each answer is matched, before any callback.
  virtual void answered(const qv_url_request& req, LookupService service) = 0;
  // req, answered or not, is about to be completed after a processed reply
  // (not after a failed exchange). Called just before its callback.
  virtual void completing(const qv_url_request& req, LookupService service) = 0;

 protected:
  ~AnswerStep() = default;
};

// Sends a chain of requests (linked through next, head first) as one batch
// over conn (kept alive when the service allows) and completes every request
// of the chain through its callback, in chain order: rc 0 for the answered
// ones (status 1, data filled), -1 for the others; step (may be null) sees
// them first. A callback may free its request; nothing of it is touched
// afterwards.
// 0 = a reply was received and processed (whatever it said); -1 = conn or
// chain was null (nothing is called), or the batch could not be sent or its
// reply read (every callback got -1). The caller owns conn for the call.
// getinfo: URL mode ("1.0/url").
int qv_proto_getinfo(qv_connection* conn, qv_url_request* chain, AnswerStep* step = nullptr);
// getdss: domain mode ("1.0/domain"), also fills fqdn.
int qv_proto_getdss(qv_connection* conn, qv_url_request* chain, AnswerStep* step = nullptr);

// One statistics exchange with the service: the snapshot that is posted and
// the members of the reply (zero when the reply lacks them). Only ttl_bias
// and the version are used; ttl, trust_bias and flags are kept as received.
struct qv_stats_request {
  qv_stats stats;
  int ttl_bias[QV_TTL_BIAS_COUNT];  // adjustment per category code, in hours
  unsigned int ttl;
  int trust_bias;
  int major;
  int minor;
  unsigned int flags;
};

// Posts req->stats (without keep-alive) and marks the exchange: conn->busy
// set, conn->data = req. 0, or -1 when the body could not be built or sent
// (then conn is closed, busy cleared and the failure logged). Null conn: -1,
// nothing else. Statistics thread only.
int qv_proto_post_stats(qv_connection* conn, qv_stats_request* req);
// Reads the reply of the exchange posted on conn into the qv_stats_request
// held in conn->data (its reply fields are zeroed first). A positive number
// on success; -1 when there is no exchange, the reply cannot be read, or its
// status is not 200 (counted as a protocol error). Always closes conn and
// clears busy.
int qv_proto_stats_read(qv_connection* conn);

// ---- module-internal -------------------------------------------------------
// The pieces every exchange with the service is built from. Declared here for
// this module's tests and benchmark; other modules use the operations above.

// Member accessors. obj may be null or not an object (then it has no
// members); names match without regard to case, the first match wins.
// The member's integer view (fractions truncated toward zero, out-of-range
// values saturated) if it is a number, else 0.
int json_get_int(const cJSON* obj, const char* name);
// The member's text (owned by the tree) if it is a string, else null.
const char* json_get_string(const cJSON* obj, const char* name);
// The member if it is an array, else null.
const cJSON* json_get_array(const cJSON* obj, const char* name);

// The reply's status: 200 (not logged), another status (logged with its
// description and details), or 0 when root is null or has no numeric
// "status" (logged). label prefixes the log lines.
int get_response_code(const cJSON* root, const char* label);

// Ends a failed lookup exchange: every request of the chain in conn->data
// gets its callback with -1 (in chain order; each may free its request),
// then clean_connection. -1.
int lookup_error(qv_connection* conn);
// Forgets the exchange on conn: data null, busy/retry/loop 0, buffer empty.
// Socket and TLS are left as they are. Null: nothing.
void clean_connection(qv_connection* conn);

// Request bodies, printed without whitespace; null when building failed.
JsonText build_getinfo_body(const Identity& identity, const qv_url_request* chain);
JsonText build_getdss_body(const Identity& identity, const qv_url_request* chain);
// request_id becomes the decimal "requestid"; null stats: null.
JsonText build_stats_body(const Identity& identity, const qv_stats* stats, uint32_t request_id);

// Process the reply body (len bytes, need not be NUL-terminated) of a
// batch: with status 200 match the results to the chain and fill the
// answered requests; otherwise count a protocol error (in proto; null:
// nowhere). Then complete every request through its callback as
// qv_proto_getinfo / qv_proto_getdss do.
void process_getinfo_response(Proto* proto, qv_url_request* chain, const char* body, size_t len,
                              AnswerStep* step = nullptr);
void process_getdss_response(Proto* proto, qv_url_request* chain, const char* body, size_t len,
                             AnswerStep* step = nullptr);
// Zeroes the reply fields of req and fills them from the reply body. 0, or
// -1 when its status is not 200 (counted as a protocol error in proto; null:
// nowhere).
int process_stats_reply(Proto* proto, qv_stats_request* req, const char* body, size_t len);
