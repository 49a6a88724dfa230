// Writes a whole buffer to a descriptor, as many writes as it takes.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

// True when every byte was written. A write interrupted by a signal is
// retried; any other failure, or a write that takes nothing, gives false
// (the bytes written before it stay written).
inline bool write_all(int fd, const void* data, size_t len) {
  const char* at = static_cast<const char*>(data);
  while (len > 0) {
    const ssize_t n = ::write(fd, at, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}
