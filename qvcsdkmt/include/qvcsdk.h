// Public interface of the URL classification client.
//
// A caller fills a zeroed qv_init_params, calls qv_initialize once, submits
// qv_url_request records with qv_lookup (answered through the completion
// callback: at once on the caller's thread when a local source knows the
// answer, else later on one of the ten worker threads) or asks synchronously,
// and finally calls qv_shutdown. qv_initialize and qv_shutdown are called
// from one thread.
//
// The interface is C: the header compiles as C (C11) and as C++, and the
// shared library exports exactly the functions marked QV_API. C++ sees the
// constants as typed constexpr values and the enumerations with an int base;
// C sees the same values as enumeration constants.
#pragma once

#include "qv_alloc.h"

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
#define QV_CONSTANT(type, name, value) inline constexpr type name = value;
#define QV_ENUM_BASE : int
#define QV_LAYOUT_CHECK(expr) static_assert(expr, #expr)
extern "C" {
#else
#include <stddef.h>
#include <stdint.h>
#define QV_CONSTANT(type, name, value) enum { name = value };
#define QV_ENUM_BASE
#define QV_LAYOUT_CHECK(expr) _Static_assert(expr, #expr)
#endif

typedef struct qv_init_params qv_init_params;
typedef struct qv_cc qv_cc;
typedef struct qv_url_data qv_url_data;
typedef struct qv_url_request qv_url_request;

// ---- sizes -----------------------------------------------------------------
QV_CONSTANT(int, QV_URL_LEN, 1024)   // URL buffers
QV_CONSTANT(int, QV_HOST_LEN, 256)   // host buffers
QV_CONSTANT(int, QV_MAX_CATCONF, 5)  // category slots per answer

// ---- modes -----------------------------------------------------------------
enum QvLookupMode QV_ENUM_BASE {
  QV_MODE_REP = 0,  // URL reputation: the full normalized URL is classified
  QV_MODE_DSS = 1,  // domain category: only the host is classified
};

enum QvSdkMode QV_ENUM_BASE {
  QV_SDK_MANUAL = 0,  // no update thread
  QV_SDK_AUTO = 1,    // an update thread refreshes database and real-time records
};

// ---- answer flags (qv_url_data::flags) -------------------------------------
QV_CONSTANT(uint8_t, QV_FLAG_ONE_CAT, 0x01)  // answer holds for the whole host
QV_CONSTANT(uint8_t, QV_FLAG_CACHED, 0x02)   // answered from the result cache
QV_CONSTANT(uint8_t, QV_FLAG_DB, 0x04)       // answered from the local database
QV_CONSTANT(uint8_t, QV_FLAG_RTU, 0x08)      // answered from a real-time record

// ---- parameters ------------------------------------------------------------
// The caller zero-fills the record and sets what it needs. Every text field is
// NUL-terminated within its size. The record may be discarded once
// qv_initialize has returned: each module copies what it needs.
struct qv_init_params {
  int lookup_mode;          // QvLookupMode
  int sdk_mode;             // QvSdkMode
  int log_stderr;           // non-zero: system-log lines also go to stderr
  uint32_t lcp_loop_limit;  // limit on lookup candidates per URL
  uint64_t max_cache_mb;    // result-cache budget in MiB; below 1: no cache
  int enable_db;            // keep the local database up to date
  int unlink_db;            // database file handling after loading
  int enable_rtu;           // fetch real-time update records
  int enable_rtu_score;     // real-time records also update scores
  uint32_t rtu_cache_max;   // capacity of the real-time record store
  uint32_t queue_max;       // request-queue limit; 0 keeps 8192
  uint32_t timeout;         // network time-out in seconds
  int proxy;                // non-zero: reach the service through a proxy
  uint16_t proxy_port;
  char device[64];
  char oem[64];
  char uid[64];
  char server[256];
  char proxy_server[256];
  char proxy_user[64];
  char proxy_pass[64];
  char dbpath[2048];
  char cert[2048];
  uint16_t server_port;  // TCP port of the service; 0 means QV_SSL_PORT (443)
};
QV_LAYOUT_CHECK(sizeof(uint64_t) == sizeof(size_t));  // max_cache_mb is a size
QV_LAYOUT_CHECK(offsetof(qv_init_params, max_cache_mb) == 16);
QV_LAYOUT_CHECK(offsetof(qv_init_params, device) == 58);
QV_LAYOUT_CHECK(offsetof(qv_init_params, cert) + 2048 == 4986);

// ---- answers and requests --------------------------------------------------
struct qv_cc {
  uint8_t category;    // 0 = empty slot (ends the list)
  uint8_t confidence;
};

// One answer, copied as a whole between request, cache, database and
// real-time records: its layout is part of stored and downloaded files.
struct qv_url_data {
  qv_cc cc[QV_MAX_CATCONF];
  uint8_t score;  // reputation (URL mode) or domain score (domain mode)
  uint8_t flags;  // QV_FLAG_*
};
QV_LAYOUT_CHECK(sizeof(qv_url_data) == 12);
QV_LAYOUT_CHECK(offsetof(qv_url_data, score) == 10 && offsetof(qv_url_data, flags) == 11);

// Completion: rc 0 = status is 1 and data holds the answer; rc -1 = no answer.
// Called exactly once per accepted request, on the thread that called
// qv_lookup (local answers) or on a worker; the callee may free the request.
typedef void (*qv_callback)(qv_url_request* req, int rc);

struct qv_url_request {
  char url[QV_URL_LEN];    // the URL as given, cut to 1023 characters
  char lcp[QV_URL_LEN];    // normalized URL, then the text the answer applies to
  char fqdn[QV_HOST_LEN];  // domain mode only: the domain the answer applies to
  qv_url_data data;        // the answer; all zero until found
  uint32_t serial;         // caller's tag, carried unchanged
  int status;              // 0 = no answer, 1 = answer in data
  qv_url_request* next;    // owned by the client while queued or in a batch
  qv_callback callback;    // set by qv_lookup
};

// ---- lifecycle -------------------------------------------------------------
// 0 = running; -1 = failed, and everything is shut down again (the call may be
// repeated with the same record).
QV_NODISCARD QV_API int qv_initialize(const qv_init_params* params);
// Stops the workers (each finishes the batch it holds), completes every request
// still queued with rc -1, and releases everything. Harmless when not running.
QV_API void qv_shutdown(void);

// ---- lookups ---------------------------------------------------------------
// Validates and normalizes url into req, then tries the local sources
// (real-time records, database, cache) on the calling thread; what they
// cannot answer is queued for the workers. 0 = accepted: the callback runs
// exactly once, either on the calling thread before qv_lookup returns (a
// local answer, rc 0, with the source's flag set, exactly as a worker would
// have completed it) or later on a worker thread; -1 = refused (missing
// argument, invalid URL, queue full or client not running): no callback, the
// caller keeps the request.
// So a callback must not take a lock that the caller holds around qv_lookup,
// and once qv_lookup returned 0 the request may already be completed (and
// freed by the callback): the caller must not touch it any more.
QV_NODISCARD QV_API int qv_lookup(qv_url_request* req, const char* url, int serial, qv_callback callback);

// Synchronous forms, on the caller's thread and a connection of their own.
// -1 invalid; 1 answered locally; otherwise the request's status after the
// cloud call.
QV_NODISCARD QV_API int qv_lookup_direct(qv_url_request* req, const char* url, int serial);
QV_NODISCARD QV_API int qv_rep_lookup_direct(qv_url_request* req, const char* url, int serial);
QV_NODISCARD QV_API int qv_dss_lookup_direct(qv_url_request* req, const char* url, int serial);
// Local sources only: 1 answered, 0 not answered or invalid URL.
QV_NODISCARD QV_API int qv_cache_db_lookup(qv_url_request* req, const char* url);

// Zero-fills req, checks the host and normalizes url into req->lcp.
// 0 = valid; -1 = invalid ("Invalid URL: %s" is logged) or missing argument.
QV_NODISCARD QV_API int qv_init_request(qv_url_request* req, const char* url, int serial);

// Non-zero when no request is queued (read without a lock; may be stale).
QV_API int qv_queue_empty(void);

#ifdef __cplusplus
}  // extern "C"
#endif

#undef QV_CONSTANT
#undef QV_ENUM_BASE
#undef QV_LAYOUT_CHECK
