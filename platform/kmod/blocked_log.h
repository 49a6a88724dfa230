// The log of blocked queries: one line per query answered with a fake
// answer while the daemon's settings turn logging on. It names clients by
// address, so only its owner may read it (mode 0600), and it is bounded like
// the daemon's debug file: once a line would take it past 5 MiB it is renamed
// to PATH.1 (replacing the older copy) and a new file is begun, so at most
// twice the cap is ever on disk. Single-threaded (the stand-in's loop).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "net.h"

namespace kmod {

class BlockedLog {
 public:
  using Clock = std::chrono::steady_clock;

  // Bytes in the file before it is rotated.
  static constexpr off_t kMaxBytes = 5 << 20;
  // How often the path is checked to still name the open file: a log that
  // was removed or rotated by someone else is begun anew within this time,
  // without a system call per line in between.
  static constexpr std::chrono::seconds kCheckInterval{1};

  explicit BlockedLog(std::string path) : path_(std::move(path)) {}

  // Appends one line (it brings its own line feed) in one write, opening the
  // file first when needed (parent folders made). Only a regular file of
  // ours with no other name is written to; links are not followed, and
  // a FIFO planted there does not make it wait. 0, or -1
  // with errno set (the line is lost).
  [[nodiscard]] int write(std::string_view line, Clock::time_point now);

  const std::string& path() const { return path_; }

 private:
  int open(Clock::time_point now);
  // Moves the full file aside and begins a new one.
  int rotate(Clock::time_point now);

  std::string path_;
  Fd fd_;
  off_t size_ = 0;
  Clock::time_point next_check_{};
};

}  // namespace kmod
