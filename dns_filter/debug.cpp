// The debug file lives in a world-writable folder and the daemon runs as root,
// so the file is opened without following links and only used when it is a
// regular file of ours with no other name; anything else there loses the
// entry rather than lets someone else choose what the daemon writes to, or
// makes its threads wait on a lock held by someone else.
#include "debug.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>

#include "keslog.h"
#include "paths.h"
#include "unique_fd.h"

namespace {

constexpr char kBanner[] = "####### Debug file too large, overwrite it #######\n\r";
constexpr int kOpenFlags = O_NOFOLLOW | O_APPEND | O_CREAT | O_RDWR | O_CLOEXEC;
// Bounds the retries when the file keeps being replaced under us.
constexpr int kMaxOpenAttempts = 8;

bool write_all(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// A regular file that we own and that has no second name (a hard link
// planted at the path could point at any file of ours).
bool trusted(const struct stat& st) {
  static const uid_t kUid = ::geteuid();
  return S_ISREG(st.st_mode) && st.st_uid == kUid && st.st_nlink == 1;
}

enum class Opened { kOk, kNoFile, kNoLock };

// The debug file stays open between entries: opening and closing it for each
// of the several entries a query writes cost more than the rest of the query.
// It is still found anew whenever it was removed, replaced or renamed away
// (the path no longer names the open file), so others may rotate or delete it
// at any moment. DebugMtx serializes this process's writers and guards
// CachedFd; the advisory lock orders us with other processes.
std::mutex DebugMtx;
Fd CachedFd;

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Takes the lock on the file the path names now. A writer that waited for
// the lock while another replaced the file would otherwise write into (or
// replace again) a file that is already gone, so it moves to the current one.
// Caller holds DebugMtx.
Opened open_locked(const char* path, off_t& size) {
  for (int attempt = 0; attempt < kMaxOpenAttempts; ++attempt) {
    if (CachedFd.get() < 0) {
      Fd fd(::open(path, kOpenFlags, 0600));
      if (fd.get() < 0) return Opened::kNoFile;
      CachedFd = std::move(fd);
    }
    int rc;
    do {
      rc = ::flock(CachedFd.get(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      CachedFd.reset();
      return Opened::kNoLock;
    }
    struct stat st, at_path;
    if (::fstat(CachedFd.get(), &st) != 0) {
      CachedFd.reset();
      return Opened::kNoFile;
    }
    if (st.st_nlink == 0 || ::lstat(path, &at_path) != 0 || !same_file(st, at_path)) {
      CachedFd.reset();  // releases the lock too
      continue;
    }
    if (!trusted(st)) {
      CachedFd.reset();
      return Opened::kNoFile;
    }
    size = st.st_size;
    return Opened::kOk;
  }
  return Opened::kNoFile;
}

// Replaces the full file by one holding the banner and the entry. The new
// file is written aside and renamed over the path while the old one is still
// locked: the swap is atomic, the banner always comes first, and writers
// queued on the old file find it unlinked and move to the new one.
bool replace_file(const char* path, const char* entry, size_t len) {
  char tmp[PATH_MAX];
  if (std::snprintf(tmp, sizeof tmp, "%s.XXXXXX", path) >= static_cast<int>(sizeof tmp)) return false;
  Fd fd(::mkostemp(tmp, O_CLOEXEC | O_APPEND));  // mode 0600
  if (fd.get() < 0) return false;
  if (!write_all(fd.get(), kBanner, sizeof kBanner - 1) || !write_all(fd.get(), entry, len) ||
      ::rename(tmp, path) != 0) {
    ::unlink(tmp);
    return false;
  }
  return true;
}

void write_entry(const char* entry, size_t len) {
  char path[PATH_MAX];
  const std::string& root = dnsf_root();
  if (std::snprintf(path, sizeof path, "%s%s", root.c_str(), DBG_FILE_NAME) >= static_cast<int>(sizeof path)) return;

  std::lock_guard lock(DebugMtx);
  off_t size = 0;
  switch (open_locked(path, size)) {
    case Opened::kNoFile:
      return;
    case Opened::kNoLock:
      std::fprintf(stderr, "Error flock log file %s\n", path);
      return;
    case Opened::kOk:
      break;
  }
  if (size >= DBG_FILE_SIZE) {
    if (!replace_file(path, entry, len)) std::fprintf(stderr, "Error opening log file %s\n", path);
    CachedFd.reset();  // the full file is gone; the next entry opens the new one
    return;
  }
  // One write per entry: with O_APPEND it lands whole at the end.
  write_all(CachedFd.get(), entry, len);
  (void)::flock(CachedFd.get(), LOCK_UN);
}

}  // namespace

size_t dns_filter_debug_stamp(time_t t, char* out, size_t size) {
  static constexpr char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // By hand rather than ctime: ctime shares one buffer between threads, and
  // some C libraries abort in asctime_r on a year wider than four digits.
  struct tm tm;
  int n;
  if (::localtime_r(&t, &tm) != nullptr && tm.tm_wday >= 0 && tm.tm_wday < 7 && tm.tm_mon >= 0 && tm.tm_mon < 12) {
    n = std::snprintf(out, size, "[%s %s%3d %.2d:%.2d:%.2d %lld]", kDays[tm.tm_wday], kMonths[tm.tm_mon], tm.tm_mday,
                      tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(tm.tm_year) + 1900);
  } else {
    n = std::snprintf(out, size, "[?]");
  }
  if (n < 0) return 0;
  return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

namespace {

// The entries of the calling thread's open DebugBatch, and its nesting depth.
thread_local std::string Batch;
thread_local int BatchDepth = 0;

}  // namespace

// The stamp of the current second. The daemon writes several entries per
// query from many threads, and the C library serializes time-zone work on
// one internal lock: so each thread formats the stamp once a second, and the
// zone is re-read (as ctime would) at most once a second.
size_t current_stamp(char* out, size_t size) {
  thread_local time_t last = -1;
  thread_local char stamp[64];
  thread_local size_t stamp_len = 0;
  static std::atomic<time_t> last_tzset{-1};
  const time_t now = std::time(nullptr);
  if (now != last) {
    if (last_tzset.exchange(now, std::memory_order_relaxed) != now) ::tzset();
    stamp_len = dns_filter_debug_stamp(now, stamp, sizeof stamp);
    last = now;
  }
  const size_t n = std::min(stamp_len, size - 1);
  std::memcpy(out, stamp, n);
  out[n] = '\0';
  return n;
}

void dns_filter_debug(const char* fmt, ...) {
  char stack[2048];
  size_t len = current_stamp(stack, sizeof stack);

  va_list ap;
  va_start(ap, fmt);
  va_list again;
  va_copy(again, ap);
  int n = std::vsnprintf(stack + len, sizeof stack - len, fmt, ap);
  va_end(ap);
  std::string big;  // the rare entry that does not fit on the stack
  const char* entry = stack;
  if (n > 0 && static_cast<size_t>(n) < sizeof stack - len) {
    len += static_cast<size_t>(n);
  } else if (n > 0) {
    big.assign(stack, len);
    big.resize(len + static_cast<size_t>(n));
    std::vsnprintf(big.data() + len, static_cast<size_t>(n) + 1, fmt, again);
    entry = big.data();
    len = big.size();
  }
  va_end(again);
  if (BatchDepth > 0) {
    Batch.append(entry, len);
  } else {
    write_entry(entry, len);
  }
}

DebugBatch::DebugBatch() { ++BatchDepth; }

DebugBatch::~DebugBatch() {
  if (--BatchDepth > 0 || Batch.empty()) return;
  write_entry(Batch.data(), Batch.size());
  Batch.clear();
}

void dns_filter_keslog(const char* fmt, ...) {
  keslog_entry entry;
  std::memset(&entry, 0, sizeof entry);  // padding included: the library may checksum the bytes
  entry.source = KESLOG_SRC_DNS_FILTER;
  entry.facility = KESLOG_FAC_DNS_FILTER;
  entry.priority = KESLOG_PRI_INFO;
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(entry.message, sizeof entry.message, fmt, ap);
  va_end(ap);
  (void)keslog2(&entry, 0);
}
