// The local database: the in-memory index loaded from a database file
// (qv_db_file.h), its publication, and the lookups answered from it.
//
// A load builds a new qv_database privately and publishes it by swapping one
// pointer under DbLock held for writing; lookups hold DbLock for reading
// while they search and copy. A lookup therefore sees the old or the new
// database, never a mixture, and a failed load leaves the old one in
// service. Version checks and downloads are in qv_db_update.h.
//
// Threads: qv_db_init and qv_db_shutdown run on the thread that starts and
// stops the client, while no other thread uses the module. Loads run on the
// update thread (or a tool's main thread); lookups on any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qvcsdk.h"
#include "store/qv_db_file.h"

struct qv_lcp_context;

// One index entry: the key and where its value words lie in the pool.
struct qv_database_rec {
  uint64_t md5[2];
  uint32_t data;   // position of the first retained word in the pool
  uint32_t words;  // retained words, 1 to DB_MAX_WORDS
};
static_assert(sizeof(qv_database_rec) == 24, "the index costs 24 bytes a record");

// The in-memory database; owned by the module once published.
struct qv_database {
  qv_database_rec* records;  // ascending by key
  uint16_t* data;            // value-word pool shared by all records
  uint32_t record_count;     // records retained
  uint32_t records_max;      // index capacity: the header's count
  size_t data_size;          // pool size in bytes
  size_t data_used;          // pool words written
  uint16_t major, minor;     // version of the loaded file
};

// Copies dbpath (at most 2047 characters), lookup_mode and unlink_db. 0; -1
// for a null params. Call again only after qv_db_shutdown.
int qv_db_init(const qv_init_params* params);
// Frees the published database.
void qv_db_shutdown();

// Reads every record of a context freshly opened by qv_db_open and
// publishes the result; the file is always closed (and deleted afterwards
// when unlink_db is set). 0, or -1: a null or closed context; "Cannot
// allocate database: %s" (the file is kept); "Error reading row %d from file
// %s: %s" for a truncated row (the published database stays). On success
// logs "Loaded database version %d.%d"; the caller tells the real-time
// module the version (qv_rtu_set_db_version).
[[nodiscard]] int qv_db_load(qv_db_context* ctx);

// Frees index, pool and record. Null is allowed.
void qv_db_free(qv_database* db);

// 1 when the database answers req (data, lcp, status 1, QV_FLAG_DB; in
// domain mode also fqdn), 0 otherwise with req untouched. URL mode walks the
// candidates of ctx (built from req->lcp; null: built here), and the first
// candidate found decides: it answers when it is req->lcp itself, or the
// host of req->lcp with an entry marked QV_FLAG_ONE_CAT. Domain mode searches
// the host of req->lcp only. Any thread; allocates nothing.
int qv_db_lookup(qv_url_request* req, qv_lcp_context* ctx);

// 1 and the entry's answer in data when key is in the database (flags:
// QV_FLAG_ONE_CAT only); 0 otherwise. The caller zeroes data.
int qv_db_lookup_md5(const uint64_t key[2], qv_url_data* data);

// ---- module-internal -------------------------------------------------------

// Turns an entry's value words (count of them) into an answer: words equal to
// 0 end the list, a REPUTATION_CATEGORY word sets the score, the first word
// may mark QV_FLAG_ONE_CAT, the other words fill the pairs (a pair with
// category 0 is overwritten by the next), at most QV_MAX_CATCONF of them.
void qv_db_copy_data(const uint16_t* words, uint32_t count, qv_url_data* data);

// The path of the current database file (DbPath joined with DbFilename)
// into out. 0, or -1 when either part is empty.
int qv_db_current_path(char* out, size_t size);
// DbPath, as copied at init.
const char* qv_db_get_path();
// Sets DbFilename (cut to 255 characters). Any thread.
void qv_db_set_filename(const char* name);
// The lookup mode copied at init.
int qv_db_lookup_mode();
// true and the version of the published database; false when none is.
bool qv_db_published_version(uint16_t* major, uint16_t* minor);
// Records in the published database (0 when none is).
uint32_t qv_db_record_count();
