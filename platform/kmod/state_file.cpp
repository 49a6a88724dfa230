/*
 * Turns the counters into a small keyed text and replaces the state file with that text in one
 * step. state_text builds one "key value" line per counter, and write_state_file writes the text
 * to a hidden temporary file beside the target and renames it over the target, so a reader sees
 * only the old text or the new.
 */
#include "state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>

#include "unique_fd.h"

namespace kmod {

std::string state_text(const KmodStateCounters& c, std::time_t updated) {
  char buf[512];
  // A negative time would wrap to a huge value when cast to unsigned, so it is written as 0.
  const int n = std::snprintf(
      buf, sizeof buf,
      "dns_filter_kmod-state 1\nupdated %llu\nqueries %llu\nblocked %llu\npassed %llu\nfailed_open %llu\n"
      "upstream_errors %llu\nheld %llu\n",
      static_cast<unsigned long long>(updated < 0 ? 0 : updated), static_cast<unsigned long long>(c.queries),
      static_cast<unsigned long long>(c.blocked), static_cast<unsigned long long>(c.passed),
      static_cast<unsigned long long>(c.failed_open), static_cast<unsigned long long>(c.upstream_errors),
      static_cast<unsigned long long>(c.held));
  // Eight numbers of at most 20 digits and their keys always fit.
  static_assert(sizeof buf < KMOD_STATE_MAX_BYTES);
  // snprintf returns a negative count only on an encoding error; the result is then empty rather
  // than built from a negative length.
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

int write_state_file(const std::string& path, const std::string& text) {
  const std::filesystem::path p(path);
  std::error_code ec;
  // The error is ignored: when the folder cannot be made, mkostemp fails below and its errno is
  // what the caller gets.
  std::filesystem::create_directories(p.parent_path(), ec);
  // Appended piece by piece: g++ 12 at -O3 warns (-Wrestrict, a known false
  // positive) on a chain of string concatenations here.
  std::string leaf = ".";
  leaf += p.filename().string();
  leaf += ".XXXXXX";
  // For the path "/var/run/dns_filter_kmod.state" this gives
  // "/var/run/.dns_filter_kmod.state.XXXXXX", and mkostemp replaces the six X with a unique
  // suffix.
  std::string tmp = (p.parent_path() / leaf).string();
  if (tmp.size() >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd.valid()) return -1;
  const char* data = text.data();
  size_t left = text.size();
  // mkstemp-family calls create the file with mode 0600, so it is widened explicitly before any
  // text is written.
  bool ok = ::fchmod(fd.get(), 0644) == 0;
  while (ok && left > 0) {
    const ssize_t n = ::write(fd.get(), data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // write returning 0 for a nonzero count sets no errno, so ENOSPC is supplied to give the
      // caller's -1 a cause.
      if (n == 0) errno = ENOSPC;
      ok = false;
      break;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  fd.reset();
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    // unlink can overwrite errno, so the cause from the failing step is restored after it.
    const int saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    return -1;
  }
  return 0;
}

}  // namespace kmod
