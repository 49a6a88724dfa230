#include "store/qv_db.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/md5.h"
#include "base/qv_guarded.h"
#include "base/qv_log.h"
#include "base/qv_string.h"
#include "store/qv_walk.h"
#include "url/qv_lcp.h"

namespace {

// DbLock guards the published database: the pointer and everything it
// points to. Loads take it for writing only to exchange the pointer;
// lookups hold it for reading during one search and one 12-byte copy. No
// other lock, no I/O and no callback ever runs under it.
SharedMutex DbLock;
qv_database* Database GUARDED_BY(DbLock) = nullptr;
// Mirrors Database != null, written under DbLock held for writing. The
// unlocked load tells lookups that no database exists yet without taking
// the lock; Database itself is read again under it.
std::atomic<bool> DbPresent{false};

// Written by qv_db_init before any other thread uses the module.
char DbPath[2048];
int UnlinkDb = 0;
// Also read by submitting threads, whose lookups may probe the database
// while a restarting client sets it again.
std::atomic<int> LookupMode{QV_MODE_REP};

// NameMtx guards DbFilename, which the download sets and the loader reads.
Mutex NameMtx;
char DbFilename[256] GUARDED_BY(NameMtx);

struct DatabaseFree {
  void operator()(qv_database* db) const { qv_db_free(db); }
};
using DatabasePtr = std::unique_ptr<qv_database, DatabaseFree>;

bool key_less(const qv_database_rec& rec, const uint64_t key[2]) { return md5_key_compare(rec.md5, key) < 0; }

// Appends one row's words to the pool; false (nothing written) when the
// pool is full, which only a file that is not what its header says can
// cause: such a file ends in a short read and fails the load anyway.
bool qv_db_add_values(qv_database* db, const uint16_t* words, uint32_t count, uint32_t* pos) {
  const size_t capacity = db->data_size / sizeof(uint16_t);
  if (count > capacity - db->data_used || db->data_used > UINT32_MAX - count) return false;
  *pos = static_cast<uint32_t>(db->data_used);
  std::memcpy(db->data + db->data_used, words, count * sizeof(uint16_t));
  db->data_used += count;
  return true;
}

// Publishes db and frees the one it replaces once no reader can be in it.
void qv_db_swap(qv_database* db) {
  qv_database* old = nullptr;
  {
    WriteLock lock(DbLock);
    old = Database;
    Database = db;
    DbPresent.store(db != nullptr, std::memory_order_release);
  }
  qv_db_free(old);
}

int allocation_failed(qv_db_context* ctx, int err) {
  qv_log(LOG_ERR, "Cannot allocate database: %s", QvErrnoText(err).c_str());
  qv_db_close(ctx);
  return -1;
}

// The index and pool for ctx's file. The pool holds file_size + 1 - 16 *
// count - H / 2 words (H: the header's length), never fewer than the words
// the file can hold after the header; all of it in 64 bits, as the count is
// untrusted.
int allocate(qv_db_context* ctx, DatabasePtr* out) {
  const uint64_t keys = uint64_t{DB_KEY_BYTES} * ctx->record_count;
  if (keys > ctx->file_size) return allocation_failed(ctx, EINVAL);
  const int64_t words = static_cast<int64_t>(ctx->file_size - keys) + 1 - static_cast<int64_t>(ctx->offset / 2);
  if (words <= 0) return allocation_failed(ctx, EINVAL);

  DatabasePtr db(static_cast<qv_database*>(qv_calloc(1, sizeof(qv_database))));
  if (!db) return allocation_failed(ctx, errno);
  // At least one entry, so that an empty database has an index too.
  db->records =
      static_cast<qv_database_rec*>(qv_calloc(std::max<uint32_t>(ctx->record_count, 1), sizeof(qv_database_rec)));
  if (db->records == nullptr) return allocation_failed(ctx, errno);
  db->data = static_cast<uint16_t*>(qv_calloc(static_cast<size_t>(words), sizeof(uint16_t)));
  if (db->data == nullptr) return allocation_failed(ctx, errno);
  db->records_max = ctx->record_count;
  db->data_size = static_cast<size_t>(words) * sizeof(uint16_t);
  *out = std::move(db);
  return 0;
}

void row_failed(int row, const qv_db_context* ctx) {
  qv_log(LOG_ERR, "Error reading row %d from file %s: %s", row, ctx->path, QvErrnoText(errno).c_str());
}

// Reads the records into db; false on a short read.
bool read_rows(qv_db_context* ctx, qv_database* db) {
  uint64_t last = 0;  // first key half of the last retained row
  for (uint32_t row = 1; row <= ctx->record_count; ++row) {
    const int row_number = static_cast<int>(std::min<uint32_t>(row, INT32_MAX));
    unsigned char key[DB_KEY_BYTES];
    // A short key fails the load after this row; at the end of the file
    // the row's words fail too, and with them the load at once.
    const bool have_key = qv_db_read(ctx, key, sizeof key);
    if (!have_key) row_failed(row_number, ctx);
    const uint64_t half0 = have_key ? qv_db_key_half(key) : 0;
    // Binary search needs ascending unique keys: rows out of order, repeated
    // first halves and a zero key are dropped, never re-sorted.
    const bool retain = have_key && half0 > last;
    if (retain) last = half0;

    uint16_t words[DB_MAX_WORDS];
    uint32_t count = 0;
    for (;;) {
      unsigned char bytes[2];
      if (!qv_db_read(ctx, bytes, sizeof bytes)) {
        row_failed(row_number, ctx);
        return false;
      }
      const uint16_t word = qv_db_word(bytes);
      if (count < DB_MAX_WORDS) words[count++] = word;
      if ((word & DB_WORD_MORE) == 0) break;
    }
    if (retain && db->record_count < db->records_max) {
      qv_database_rec& rec = db->records[db->record_count];
      if (qv_db_add_values(db, words, count, &rec.data)) {
        rec.md5[0] = half0;
        rec.md5[1] = qv_db_key_half(key + 8);
        rec.words = count;
        ++db->record_count;
      }
    }
    if (!have_key) return false;
  }
  return true;
}

}  // namespace

int qv_db_init(const qv_init_params* params) {
  if (params == nullptr) return -1;
  qv_cpystrn(DbPath, params->dbpath, sizeof DbPath);
  LookupMode.store(params->lookup_mode, std::memory_order_relaxed);
  UnlinkDb = params->unlink_db;
  {
    MutexLock lock(NameMtx);
    DbFilename[0] = '\0';
  }
  return 0;
}

void qv_db_shutdown() { qv_db_swap(nullptr); }

int qv_db_load(qv_db_context* ctx) {
  if (ctx == nullptr || ctx->file == nullptr) return -1;
  DatabasePtr db;
  if (allocate(ctx, &db) != 0) return -1;

  const bool complete = read_rows(ctx, db.get());
  if (UnlinkDb != 0) (void)::unlink(ctx->path);
  qv_db_close(ctx);
  if (!complete) return -1;
  db->major = ctx->major;
  db->minor = ctx->minor;
  qv_log(LOG_INFO, "Loaded database version %d.%d", ctx->major, ctx->minor);
  qv_db_swap(db.release());
  return 0;
}

void qv_db_free(qv_database* db) {
  if (db == nullptr) return;
  qv_free(db->records);
  qv_free(db->data);
  qv_free(db);
}

void qv_db_copy_data(const uint16_t* words, uint32_t count, qv_url_data* data) {
  int pairs = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint16_t word = words[i];
    if (word == 0) return;
    const uint8_t category = (word >> 8) & 0x7f;
    if (category == REPUTATION_CATEGORY) {
      data->score = static_cast<uint8_t>(word);
    } else if (pairs < QV_MAX_CATCONF) {
      const uint16_t low = word & 0x7fff;
      if (pairs == 0 && low == 1) {
        data->flags |= QV_FLAG_ONE_CAT;
      } else if (pairs > 0 || low != 0) {
        data->cc[pairs].category = category;
        data->cc[pairs].confidence = static_cast<uint8_t>(word);
        if (category != 0) ++pairs;
      }
    }
    if ((word & DB_WORD_MORE) == 0) return;
  }
}

int qv_db_lookup_md5(const uint64_t key[2], qv_url_data* data) {
  if (key == nullptr || data == nullptr || !DbPresent.load(std::memory_order_acquire)) return 0;
  ReadLock lock(DbLock);
  const qv_database* db = Database;
  if (db == nullptr) return 0;
  const qv_database_rec* begin = db->records;
  const qv_database_rec* end = begin + db->record_count;
  const qv_database_rec* rec = std::lower_bound(begin, end, key, key_less);
  if (rec == end || md5_key_compare(rec->md5, key) != 0) return 0;
  qv_db_copy_data(db->data + rec->data, rec->words, data);
  return 1;
}

int qv_db_lookup(qv_url_request* req, qv_lcp_context* ctx) {
  if (req == nullptr || !DbPresent.load(std::memory_order_acquire)) return 0;
  uint64_t key[2];
  qv_url_data found{};

  if (LookupMode.load(std::memory_order_relaxed) == QV_MODE_DSS) {
    char host[QV_URL_LEN];
    qv_cpystrn(host, req->lcp, sizeof host);
    host[std::strcspn(host, "/")] = '\0';
    md5_strtokey(host, std::strlen(host), key);
    if (qv_db_lookup_md5(key, &found) == 0) return 0;
    found.flags |= QV_FLAG_DB;
    req->data = found;
    qv_cpystrn(req->lcp, host, sizeof req->lcp);
    qv_cpystrn(req->fqdn, host, sizeof req->fqdn);
    req->status = 1;
    return 1;
  }

  const auto in_database = [](const uint64_t k[2], qv_url_data* out) { return qv_db_lookup_md5(k, out) != 0; };
  return qv_walk_candidates(req, ctx, in_database, CandidateRule::stop_at_other_whole_host, QV_FLAG_DB);
}

int qv_db_current_path(char* out, size_t size) {
  MutexLock lock(NameMtx);
  if (DbPath[0] == '\0' || DbFilename[0] == '\0') return -1;
  qv_mkpath(out, size, DbPath, DbFilename);
  return 0;
}

const char* qv_db_get_path() { return DbPath; }

void qv_db_set_filename(const char* name) {
  MutexLock lock(NameMtx);
  qv_cpystrn(DbFilename, name != nullptr ? name : "", sizeof DbFilename);
}

int qv_db_lookup_mode() { return LookupMode.load(std::memory_order_relaxed); }

bool qv_db_published_version(uint16_t* major, uint16_t* minor) {
  ReadLock lock(DbLock);
  const qv_database* db = Database;
  if (db == nullptr) return false;
  *major = db->major;
  *minor = db->minor;
  return true;
}

uint32_t qv_db_record_count() {
  ReadLock lock(DbLock);
  const qv_database* db = Database;
  return db != nullptr ? db->record_count : 0;
}
