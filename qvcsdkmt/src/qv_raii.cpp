/*
 * Closes an Fd's old descriptor on reset, and writes whole buffers across short writes and EINTR.
 */
#include "qv_raii.h"

#include <unistd.h>

#include <cerrno>

void Fd::reset(int fd) {
  if (fd_ >= 0) (void)::close(fd_);
  fd_ = fd;
}

bool write_all(int fd, const void* data, size_t len) {
  const auto* p = static_cast<const char*>(data);
  while (len > 0) {
    const ssize_t n = ::write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    // A write that makes no progress fails instead of looping forever.
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}
