#include "keslog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "guarded.h"
#include "unique_fd.h"
#include "write_all.h"

namespace {

constexpr char kLogDir[] = "/var/log";
constexpr char kLogFile[] = "/var/log/keslog.log";

// The library's two settings are process-wide because its C entry points
// take no context: the root chosen by keslog_set_root (empty optional: not
// chosen, use the environment), read on every record (records are rare, so a
// lock is cheap), and the observer that sees every record first.
Guarded<std::optional<std::string>> Root;
std::atomic<keslog_observer> Observer{nullptr};

std::string current_root() {
  {
    auto root = Root.lock();
    if (*root) return **root;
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
  const Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640));
  if (!fd.valid()) return -1;
  // One write: concurrent appenders never interleave inside a line.
  return write_all(fd.get(), line, len) ? 0 : -1;
}

void keslog_set_root(const char* dir) {
  auto held = Root.lock();
  if (dir == nullptr) {
    held->reset();
    return;
  }
  std::string root(dir);
  while (!root.empty() && root.back() == '/') root.pop_back();
  *held = std::move(root);
}

void keslog_set_observer(keslog_observer observer) { Observer.store(observer, std::memory_order_release); }
