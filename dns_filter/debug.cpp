// The debug file lives in a world-writable folder and the daemon runs as root,
// so the file is opened without following links and only used when it is a
// regular file of ours with no other name; anything else there loses the
// entry rather than lets someone else choose what the daemon writes to, or
// makes its threads wait on a lock held by someone else.
#include "debug.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "clock.h"
#include "guarded.h"
#include "keslog.h"
#include "log_sink.h"
#include "paths.h"
#include "unique_fd.h"
#include "write_all.h"

namespace {

constexpr char kBanner[] = "####### Debug file too large, overwrite it #######\n\r";
// Non-blocking: a FIFO planted at the path must not hold the opening thread.
constexpr int kOpenFlags = O_NOFOLLOW | O_APPEND | O_CREAT | O_RDWR | O_CLOEXEC | O_NONBLOCK;
// Bounds the retries when the file keeps being replaced under us.
constexpr int kMaxOpenAttempts = 8;
// Finding the path again (the lstat that notices a file renamed away or
// replaced) is the costly part of the identity check, so it runs at most
// this often; a rotated file is honoured within this time. A removed file is
// noticed at once: its link count, from the fstat every entry makes for the
// size anyway, is 0.
constexpr auto kPathCheckInterval = std::chrono::milliseconds(100);
// How long an entry waits for the advisory lock held by another process
// before it is dropped: long enough for a cooperating reader or rotator,
// short enough that a lock held for good costs the daemon nothing to speak
// of. After such a failure the next entries try once without waiting until
// the lock is had again.
constexpr auto kLockPatience = std::chrono::milliseconds(10);
constexpr auto kLockRetryPause = std::chrono::milliseconds(1);
// A full file whose replacement could not be made (the folder is full, say)
// is tried again at most this often; entries in between are dropped without
// another attempt or another complaint, so a full /tmp costs neither a
// temporary file per entry nor a line on stderr per entry.
constexpr auto kReplaceRetryPause = std::chrono::seconds(1);

// A regular file that we own and that has no second name (a hard link
// planted at the path could point at any file of ours).
bool trusted(const struct stat& st) {
  static const uid_t kUid = ::geteuid();
  return S_ISREG(st.st_mode) && st.st_uid == kUid && st.st_nlink == 1;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

enum class Opened { kOk, kNoFile, kNoLock };

// The debug file stays open between entries: opening and closing it for each
// of the several entries a query writes cost more than the rest of the query.
// It is still found anew whenever it was removed, replaced or renamed away
// (see kPathCheckInterval), so others may rotate or delete it at any moment.
// DebugMtx serializes this process's writers and is the only way to the
// file's record; the advisory lock orders us with other processes. It is
// process-wide because dns_filter_debug, which every module and thread
// calls, takes no context.
struct DebugFile {
  Fd fd;
  std::string path;  // the path fd was opened by (the root may change in tests)
  std::chrono::steady_clock::time_point path_checked{};
  bool lock_busy = false;  // the last attempt found the lock held by someone else
  bool replace_failing = false;  // the last replacement of the full file failed, at:
  std::chrono::steady_clock::time_point replace_failed_at{};
};
Guarded<DebugFile> DebugMtx;

// Takes the advisory lock without waiting on someone else for more than
// kLockPatience. file: held through DebugMtx.
bool lock_file(DebugFile& file, int fd) {
  const auto give_up = std::chrono::steady_clock::now() + kLockPatience;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      file.lock_busy = false;
      return true;
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || file.lock_busy || std::chrono::steady_clock::now() >= give_up) break;
    std::this_thread::sleep_for(kLockRetryPause);
  }
  file.lock_busy = errno == EWOULDBLOCK;
  return false;
}

// Makes file.fd the file the path names, checked to be ours before anything
// else is done with it, then takes the lock on it. size: its size now.
// file: held through DebugMtx.
Opened open_locked(DebugFile& file, const std::string& path, off_t& size) {
  if (file.path != path) {
    file.fd.reset();
    file.path = path;
  }
  for (int attempt = 0; attempt < kMaxOpenAttempts; ++attempt) {
    const auto now = daemon_steady_now();
    bool fresh = false;
    if (!file.fd.valid()) {
      Fd fd(::open(path.c_str(), kOpenFlags, 0600));
      if (!fd.valid()) return Opened::kNoFile;
      file.fd = std::move(fd);
      fresh = true;
    }
    struct stat st;
    if (::fstat(file.fd.get(), &st) != 0) {
      file.fd.reset();
      return Opened::kNoFile;
    }
    if (st.st_nlink == 0) {  // removed since we opened it
      file.fd.reset();
      continue;
    }
    if (!trusted(st)) {
      file.fd.reset();
      return Opened::kNoFile;
    }
    if (fresh || now - file.path_checked >= kPathCheckInterval) {
      struct stat at_path;
      if (::lstat(path.c_str(), &at_path) != 0 || !same_file(st, at_path)) {
        file.fd.reset();
        continue;
      }
      file.path_checked = now;
    }
    // Locked only once it is known to be our own file: someone else's file
    // with a lock held on it must not stop the daemon.
    if (!lock_file(file, file.fd.get())) return Opened::kNoLock;
    size = st.st_size;
    return Opened::kOk;
  }
  return Opened::kNoFile;
}

// Replaces the full file by one holding the banner and the entry. The new
// file is written aside and renamed over the path while the old one is still
// locked: the swap is atomic and the banner always comes first.
bool replace_file(const std::string& path, const char* entry, size_t len) {
  char tmp[PATH_MAX];
  if (std::snprintf(tmp, sizeof tmp, "%s.XXXXXX", path.c_str()) >= static_cast<int>(sizeof tmp)) return false;
  Fd fd(::mkostemp(tmp, O_CLOEXEC | O_APPEND));  // mode 0600
  if (fd.get() < 0) return false;
  if (!write_all(fd.get(), kBanner, sizeof kBanner - 1) || !write_all(fd.get(), entry, len) ||
      ::rename(tmp, path.c_str()) != 0) {
    ::unlink(tmp);
    return false;
  }
  return true;
}

void write_entry(const char* entry, size_t len) {
  std::string path = dnsf_path(DBG_FILE_NAME);
  if (path.size() >= PATH_MAX) return;

  const auto held = DebugMtx.lock();
  DebugFile& file = *held;
  off_t size = 0;
  switch (open_locked(file, path, size)) {
    case Opened::kNoFile:
      return;
    case Opened::kNoLock:
      (void)std::fprintf(stderr, "Error flock log file %s\n", path.c_str());
      return;
    case Opened::kOk:
      break;
  }
  if (size >= DBG_FILE_SIZE) {
    const auto now = daemon_steady_now();
    if (file.replace_failing && now - file.replace_failed_at < kReplaceRetryPause) {
      (void)::flock(file.fd.get(), LOCK_UN);
      return;
    }
    if (replace_file(path, entry, len)) {
      file.replace_failing = false;
      file.fd.reset();  // the full file is gone; the next entry opens the new one
      return;
    }
    (void)std::fprintf(stderr, "Error opening log file %s\n", path.c_str());
    file.replace_failing = true;
    file.replace_failed_at = now;
    (void)::flock(file.fd.get(), LOCK_UN);
    return;
  }
  // One write per entry: with O_APPEND it lands whole at the end.
  write_all(file.fd.get(), entry, len);
  (void)::flock(file.fd.get(), LOCK_UN);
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

// Where the lines go instead of the debug file (syslog), when set: chosen
// once by main for the whole process, like the file itself.
std::atomic<LogSink*> Sink{nullptr};

void write_to_sink(LogSink* sink, std::string_view text) {
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    const std::string_view line = text.substr(0, eol);
    if (!log_sink_trim(line).empty()) sink->write(LOG_INFO, line);
    if (eol == std::string_view::npos) break;
    text.remove_prefix(eol + 1);
  }
}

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
  const time_t now = daemon_time();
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

void dns_filter_debug_set_sink(LogSink* sink) { Sink.store(sink, std::memory_order_release); }

void dns_filter_debug(const char* fmt, ...) {
  char stack[2048];
  LogSink* const sink = Sink.load(std::memory_order_acquire);
  // syslog stamps each line itself.
  size_t len = sink != nullptr ? 0 : current_stamp(stack, sizeof stack);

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
    (void)std::vsnprintf(big.data() + len, static_cast<size_t>(n) + 1, fmt, again);
    entry = big.data();
    len = big.size();
  }
  va_end(again);
  if (sink != nullptr) {
    write_to_sink(sink, std::string_view(entry, len));
  } else if (BatchDepth > 0) {
    Batch.append(entry, len);
  } else {
    write_entry(entry, len);
  }
}

DebugBatch::DebugBatch() { ++BatchDepth; }

DebugBatch::~DebugBatch() {
  if (--BatchDepth > 0) return;
  dns_filter_debug_flush();
}

void dns_filter_debug_flush() {
  if (Batch.empty()) return;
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
  (void)std::vsnprintf(entry.message, sizeof entry.message, fmt, ap);
  va_end(ap);
  (void)keslog2(&entry, 0);
}
