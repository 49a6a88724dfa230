#include "channel.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <string_view>

namespace kmod {

bool parse_settings(std::span<const std::byte> record, KmodSettings* out) {
  // The record must be exactly DNS_FILTER_CONFIG_LEN bytes; the text ends at its first NUL, and
  // bytes after that are ignored.
  if (record.size() != DNS_FILTER_CONFIG_LEN) return false;
  const char* text = reinterpret_cast<const char*>(record.data());
  const void* nul = std::memchr(text, '\0', record.size());
  if (nul == nullptr) return false;
  const char* end = static_cast<const char*>(nul);
  int v[4];
  const char* p = text;
  // For example, "3600 1 1 9" gives fake_ttl 3600, logging 1, block 1, and debug level 9 clamped
  // to INFO.
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (p == end || *p != ' ') return false;
      ++p;
    }
    const auto [next, ec] = std::from_chars(p, end, v[i]);
    if (ec != std::errc()) return false;
    p = next;
  }
  // Nothing goes into *out until all four numbers parsed and no text remained.
  if (p != end) return false;
  out->fake_ttl = v[0];
  out->logging = v[1];
  out->block = v[2];
  out->debug_level =
      std::clamp(v[3], static_cast<int>(DNS_FILTER_DBG_LEVEL_NONE), static_cast<int>(DNS_FILTER_DBG_LEVEL_INFO));
  return true;
}

int make_channel(const std::string& path) {
  struct stat st;
  // lstat: a symlink, even one to a FIFO, counts as something else.
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISFIFO(st.st_mode)) return 0;
    errno = EEXIST;
    return -1;
  }
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (ec) {
    errno = ec.value();
    return -1;
  }
  // EEXIST here means the name appeared after the lstat, and it is accepted unchecked.
  if (::mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) return -1;
  return 0;
}

Fd open_channel(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (fd.valid()) {
    // A larger pipe holds more records while the daemon is busy; the default
    // size is enough when the system refuses.
    (void)::fcntl(fd.get(), F_SETPIPE_SZ, 1 << 20);
  }
  return fd;
}

}  // namespace kmod
