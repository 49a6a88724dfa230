#include "update/qv_db_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/qv_digest.h"
#include "base/qv_log.h"
#include "base/qv_raii.h"
#include "base/qv_string.h"
#include "net/qv_http.h"
#include "net/qv_net.h"
#include "qvcsdk.h"
#include "store/qv_db.h"
#include "update/qv_db_conn.h"
#include "update/qv_rtu.h"
#include "url/qv_url.h"

namespace {

constexpr size_t kChecksumBlock = 4096;

// A download is written under the target's name with this added, and takes
// the target's name only once it is complete and its checksum matched.
constexpr char kPartialSuffix[] = ".download";

// Connection, ConnectionLock and the busy flag of the database exchange.
BackgroundConnection Update;
// Version of the last database file loaded by qv_db_update_and_load, the
// version reported while none is published. Recorded after the load, not
// the download: a file that downloads and verifies but fails to load is then
// offered again at the next cycle, found verified on disk and loaded again.
// Update thread only, but atomics so that a tool or test thread may run an
// exchange as well.
std::atomic<int> Major{0};
std::atomic<int> Minor{0};
std::atomic<uint32_t> Cycles{0};

int verify_checksum(const char* path, const char* checksum, bool sha256) {
  if (path == nullptr || checksum == nullptr) return -1;
  FilePtr file(std::fopen(path, "rbe"));
  if (!file) return -1;
  FileDigest digest(sha256);
  unsigned char block[kChecksumBlock];
  size_t n = 0;
  while ((n = std::fread(block, 1, sizeof block, file.get())) > 0) digest.update(block, n);
  if (std::ferror(file.get()) != 0) return -1;
  return digest.matches(checksum) ? 0 : -1;
}

bool domain_mode() { return qv_db_lookup_mode() == QV_MODE_DSS; }

int verify_file(const char* path, const char* checksum) {
  return domain_mode() ? sha256_verify_checksum(path, checksum) : md5_verify_checksum(path, checksum);
}

// The service names the file; it is stored in the database directory, so
// the name must not lead anywhere else.
bool plain_file_name(const char* name) {
  return name[0] != '\0' && std::strchr(name, '/') == nullptr && std::strcmp(name, ".") != 0 &&
         std::strcmp(name, "..") != 0;
}

bool file_exists(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0;
}

void notify(qv_db_request* req, int rc) {
  if (req->callback != nullptr) req->callback(req, rc);
}

// Forgets the exchange on the connection; with_data also ends it (the
// request and the busy flag go).
void clear_connection(bool with_data) {
  qv_connection* conn = &Update.conn;
  if (with_data) {
    conn->data = nullptr;
    Update.end_exchange();
  }
  conn->buf[0] = '\0';
  conn->buf_len = 0;
  conn->flags = 0;
  conn->host[0] = '\0';
}

void close_connection() {
  qv_net_close(&Update.conn);
  Update.unwatch();
}

int fail(qv_db_request* req) {
  close_connection();
  clear_connection(true);
  notify(req, -1);
  return -1;
}

// A file being downloaded: created new under its own name, and removed
// again unless it was completed and given its final name.
class PartialFile {
 public:
  PartialFile() = default;
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile() {
    fd_.reset();
    if (!path_.empty()) (void)::unlink(path_.c_str());
  }

  // Creates path, which must not exist in any form: O_EXCL refuses an
  // existing file, a hard link to another one and a symbolic link alike, so
  // nothing is ever written through a name planted in the directory. A
  // leftover of an interrupted download under the same name is removed
  // first. false with errno set.
  bool create(const char* path) {
    (void)::unlink(path);
    fd_.reset(::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd_.valid()) return false;
    path_ = path;
    return true;
  }
  int fd() const { return fd_.get(); }
  // Closes the file; false when the last writes failed.
  bool close() { return ::close(fd_.release()) == 0; }
  // Gives the closed file its final name, replacing whatever had it (the
  // name, never the file it named). false with errno set; the file stays
  // partial and goes with this object.
  bool commit(const char* target) {
    if (::rename(path_.c_str(), target) != 0) return false;
    path_.clear();
    return true;
  }

 private:
  Fd fd_;
  std::string path_;
};

// The body of the response on conn into partial, which is created at
// partial_path. 0 when all of it arrived and was written and closed; -1
// otherwise (the caller's PartialFile then removes what arrived).
int stream_to_file(qv_connection* conn, const char* target, const char* partial_path, PartialFile* partial) {
  qv_http_header hdr{};
  if (qv_http_read_header(conn, &hdr) <= 0 || hdr.result_code != 200 || hdr.content_length < 1) return -1;
  if (hdr.content_length > QV_DB_MAX_FILE) {
    qv_log(LOG_ERR, "Database file %s too large: %d bytes", target, hdr.content_length);
    return -1;
  }
  if (!partial->create(partial_path)) {
    qv_log(LOG_ERR, "Cannot open file %s for writing: %s", partial_path, QvErrnoText(errno).c_str());
    return -1;
  }
  size_t remaining = static_cast<size_t>(hdr.content_length);
  bool written = true;
  while (remaining > 0) {
    const int n = qv_net_readn(conn, conn->buf, std::min(remaining, QV_NET_BUFFER_SIZE));
    if (n < 1) break;
    if (!write_all(partial->fd(), conn->buf, static_cast<size_t>(n))) {
      written = false;
      break;
    }
    remaining -= static_cast<size_t>(n);
  }
  if (!partial->close()) written = false;
  return written && remaining == 0 ? 0 : -1;
}

int download_database_file(qv_db_request* req) {
  qv_connection* conn = &Update.conn;
  const char* dir = qv_db_get_path();
  if (dir[0] == '\0') {
    qv_log(LOG_ERR, "No database directory for %s", req->file_name);
    return fail(req);
  }
  if (!plain_file_name(req->file_name)) {
    qv_log(LOG_ERR, "Invalid database file name: %s", req->file_name);
    return fail(req);
  }
  char target[DB_PATH_LEN];
  qv_mkpath(target, sizeof target, dir, req->file_name);

  if (file_exists(target)) {
    if (verify_file(target, req->content_hash) == 0) {
      qv_db_set_filename(req->file_name);
      req->update_available = 1;
      clear_connection(true);
      notify(req, 0);
      return 0;
    }
    qv_log(LOG_ERR, "Hash does not match for %s: %s", target, req->content_hash);
    (void)::unlink(target);
  }

  char partial_path[DB_PATH_LEN];
  const size_t target_len = std::strlen(target);
  if (target_len + sizeof kPartialSuffix > sizeof partial_path) {
    qv_log(LOG_ERR, "Cannot open file %s for writing: %s", target, QvErrnoText(ENAMETOOLONG).c_str());
    return fail(req);
  }
  std::memcpy(partial_path, target, target_len);
  std::memcpy(partial_path + target_len, kPartialSuffix, sizeof kPartialSuffix);

  qv_url_parts parts;
  if (qv_split_url(&parts, req->content_link) != 0) {
    qv_log(LOG_ERR, "Invalid download link for %s", target);
    return fail(req);
  }
  clear_connection(false);
  conn->busy = 1;
  qv_cpystrn(conn->host, parts.host, sizeof conn->host);
  conn->flags = QV_NET_USEHOST;
  if (qv_http_get(conn, parts.host, parts.path, 0) < 0) return fail(req);
  Update.watch();
  PartialFile partial;
  const int streamed = stream_to_file(conn, target, partial_path, &partial);
  close_connection();
  if (streamed != 0) return fail(req);
  // Checked before it takes the target's name: a file that does not match
  // never stands where the loader looks.
  if (verify_file(partial_path, req->content_hash) != 0) {
    qv_log(LOG_ERR, "Hash does not match for %s: %s", target, req->content_hash);
    return fail(req);
  }
  if (!partial.commit(target)) {
    qv_log(LOG_ERR, "Cannot open file %s for writing: %s", target, QvErrnoText(errno).c_str());
    return fail(req);
  }
  qv_db_set_filename(req->file_name);
  clear_connection(true);
  req->update_available = 1;
  notify(req, 0);
  return 0;
}

}  // namespace

int md5_verify_checksum(const char* path, const char* checksum) { return verify_checksum(path, checksum, false); }
int sha256_verify_checksum(const char* path, const char* checksum) { return verify_checksum(path, checksum, true); }

int qv_db_update_init(Net* net, Proto* proto) {
  Update.init(net, proto);
  Major.store(0, std::memory_order_relaxed);
  Minor.store(0, std::memory_order_relaxed);
  return 0;
}

void qv_db_update_shutdown() { Update.shutdown(); }

void qv_db_abort() { Update.abort(); }

int qv_db_query_active() { return Update.busy() ? 1 : 0; }

uint32_t qv_db_update_cycles() { return Cycles.load(std::memory_order_relaxed); }

int qv_db_update(qv_db_request* req) {
  if (req == nullptr || !Update.begin_exchange()) return -1;
  qv_connection* conn = &Update.conn;

  uint16_t major = 0;
  uint16_t minor = 0;
  if (qv_db_published_version(&major, &minor)) {
    req->current_major = major;
    req->current_minor = minor;
  } else {
    req->current_major = Major.load(std::memory_order_relaxed);
    req->current_minor = Minor.load(std::memory_order_relaxed);
  }

  conn->data = req;
  const bool domain = domain_mode();
  if ((domain ? qv_proto_get_dss_db_version(conn, req) : qv_proto_get_db_version(conn, req)) != 0) return fail(req);
  Update.watch();
  const int read = domain ? qv_proto_get_dss_db_version_read(conn) : qv_proto_get_db_version_read(conn);
  close_connection();
  if (read != 0) {
    clear_connection(true);
    notify(req, -1);
    return req->callback != nullptr ? 0 : -1;
  }

  // Compared with the version in service, so that a file that was
  // downloaded but never loaded is taken up again.
  if (req->type == DBRT_database &&
      (req->update_major != req->current_major || req->update_minor != req->current_minor)) {
    return download_database_file(req);
  }
  clear_connection(true);
  req->update_available = 0;
  notify(req, 0);
  return 0;
}

int qv_db_update_and_load() {
  qv_db_request req{};
  int rc = 0;
  if (qv_db_update(&req) != 0) {
    qv_log(LOG_ERR, "Error updating database file");
    rc = -1;
  }
  if (req.update_available != 0) {
    // Zeroed: a missing current name logs an empty path, as a failed open does.
    qv_db_context ctx{};
    char path[DB_PATH_LEN];
    if (qv_db_current_path(path, sizeof path) != 0 || qv_db_open(&ctx, path) != 0) {
      qv_log(LOG_ERR, "Error opening database file %s", ctx.path);
      rc = -1;
    } else if (qv_db_load(&ctx) != 0) {
      qv_log(LOG_ERR, "Error loading database %s", ctx.path);
      rc = -1;
    } else {
      Major.store(ctx.major, std::memory_order_relaxed);
      Minor.store(ctx.minor, std::memory_order_relaxed);
      // Real-time polls ask for the changes since this version.
      qv_rtu_set_db_version(ctx.major, ctx.minor);
    }
  }
  Cycles.fetch_add(1, std::memory_order_relaxed);
  return rc;
}
