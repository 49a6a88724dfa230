#include "blocked_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

namespace kmod {

namespace {

// Non-blocking: opening a FIFO planted at the path fails instead of waiting
// for a reader.
constexpr int kOpenFlags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

int BlockedLog::open(Clock::time_point now) {
  fd_.reset();
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
  Fd fd(::open(path_.c_str(), kOpenFlags, 0600));
  if (!fd.valid()) return -1;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return -1;
  // A second name could be a link planted to make us append to (or rotate)
  // a file of someone's choosing.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
    errno = EPERM;
    return -1;
  }
  // A file left readable by others (an older version made it so) is closed
  // to them before anything more is written.
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) return -1;
  fd_ = std::move(fd);
  size_ = st.st_size;
  next_check_ = now + kCheckInterval;
  return 0;
}

int BlockedLog::rotate(Clock::time_point now) {
  const std::string old = path_ + ".1";
  if (::rename(path_.c_str(), old.c_str()) != 0) {
    // No room for the old copy (something else is there): the file starts
    // over instead, so that it stays bounded all the same.
    if (::ftruncate(fd_.get(), 0) != 0) return -1;
    size_ = 0;
    return 0;
  }
  return open(now);
}

int BlockedLog::write(std::string_view line, Clock::time_point now) {
  if (fd_.valid() && now >= next_check_) {
    next_check_ = now + kCheckInterval;
    struct stat at_path, ours;
    if (::lstat(path_.c_str(), &at_path) != 0 || ::fstat(fd_.get(), &ours) != 0 || !same_file(at_path, ours)) {
      fd_.reset();
    } else {
      size_ = ours.st_size;  // someone may have truncated it
    }
  }
  if (!fd_.valid() && open(now) != 0) return -1;
  if (size_ > 0 && size_ + static_cast<off_t>(line.size()) > kMaxBytes && rotate(now) != 0) {
    fd_.reset();
    return -1;
  }
  // One write per line, so that lines stay whole whoever else appends.
  const ssize_t n = ::write(fd_.get(), line.data(), line.size());
  if (n < 0) return -1;
  size_ += n;
  if (static_cast<size_t>(n) != line.size()) {
    errno = ENOSPC;
    return -1;
  }
  return 0;
}

}  // namespace kmod
