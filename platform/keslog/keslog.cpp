#include "keslog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

namespace {

constexpr char kLogDir[] = "/var/log";
constexpr char kLogFile[] = "/var/log/keslog.log";

// The root chosen by keslog_set_root; empty optional: not chosen, use the
// environment. Read on every record (records are rare), so a lock is cheap.
std::mutex RootMtx;
std::optional<std::string> Root;

std::atomic<keslog_observer> Observer{nullptr};

std::string current_root() {
  {
    std::lock_guard lock(RootMtx);
    if (Root) return *Root;
  }
  // The programs that log never change their environment (only tests do,
  // between runs), so reading it from any thread is safe.
  const char* env = std::getenv("KESLOG_ROOT");  // NOLINT(concurrency-mt-unsafe)
  return env != nullptr ? env : "";
}

// mkdir -p: every missing folder on the way to dir.
bool make_dirs(const std::string& dir) {
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string prefix = dir.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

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

}  // namespace

int keslog2(const keslog_entry* entry, int /*flags*/) {
  if (entry == nullptr) return -1;
  if (keslog_observer observer = Observer.load(std::memory_order_acquire)) observer(entry);

  // Bounded: a record whose message is not terminated still gives one line.
  size_t msg_len = strnlen(entry->message, sizeof entry->message);
  char line[8 + KESLOG_MESSAGE_LEN];
  int head = std::snprintf(line, sizeof line, "%u ", static_cast<unsigned>(entry->priority));
  size_t len = static_cast<size_t>(head);
  for (size_t i = 0; i < msg_len; ++i) {
    char c = entry->message[i];
    line[len++] = (c == '\n' || c == '\r') ? ' ' : c;
  }
  line[len++] = '\n';

  std::string root = current_root();
  if (!make_dirs(root + kLogDir)) return -1;
  std::string path = root + kLogFile;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return -1;
  // One write: concurrent appenders never interleave inside a line.
  bool ok = write_all(fd, line, len);
  ::close(fd);
  return ok ? 0 : -1;
}

void keslog_set_root(const char* dir) {
  std::lock_guard lock(RootMtx);
  if (dir == nullptr) {
    Root.reset();
    return;
  }
  std::string root(dir);
  while (!root.empty() && root.back() == '/') root.pop_back();
  Root = std::move(root);
}

void keslog_set_observer(keslog_observer observer) { Observer.store(observer, std::memory_order_release); }
