/*
 * Allows one exchange at a time on a background connection and keeps a duplicated socket that
 * abort() can shut down to wake a thread blocked on it; every flag change is made under
 * ConnectionLock.
 */
#include "update/qv_db_conn.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

void close_watched(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

}  // namespace

void BackgroundConnection::init(Net* net, Proto* proto) {
  qv_net_close(&conn);
  qv_net_reset(&conn, net);
  conn.proto = proto;
  std::lock_guard lock(ConnectionLock);
  busy_ = false;
  stopping_ = false;
  close_watched(&watched_);
  busy_flag_.store(false, std::memory_order_relaxed);
}

void BackgroundConnection::shutdown() {
  qv_net_close(&conn);
  std::lock_guard lock(ConnectionLock);
  close_watched(&watched_);
}

bool BackgroundConnection::begin_exchange() {
  std::lock_guard lock(ConnectionLock);
  if (busy_ || stopping_) return false;
  busy_ = true;
  conn.busy = 1;
  busy_flag_.store(true, std::memory_order_relaxed);
  return true;
}

void BackgroundConnection::end_exchange() {
  std::lock_guard lock(ConnectionLock);
  close_watched(&watched_);
  busy_ = false;
  conn.busy = 0;
  busy_flag_.store(false, std::memory_order_relaxed);
}

void BackgroundConnection::watch() {
  std::lock_guard lock(ConnectionLock);
  close_watched(&watched_);
  if (!conn.fd.valid()) return;
  // The duplicate stays open even if conn closes its own descriptor, and it is not inherited
  // across exec.
  watched_ = ::fcntl(conn.fd.get(), F_DUPFD_CLOEXEC, 0);
  // An abort() that ran before this duplicate existed had no socket to shut down, so the shutdown
  // is done here.
  if (watched_ >= 0 && stopping_) (void)::shutdown(watched_, SHUT_RDWR);
}

void BackgroundConnection::unwatch() {
  std::lock_guard lock(ConnectionLock);
  close_watched(&watched_);
}

void BackgroundConnection::abort() {
  std::lock_guard lock(ConnectionLock);
  stopping_ = true;
  // The duplicate stays open; end_exchange or unwatch closes it later.
  if (watched_ >= 0) (void)::shutdown(watched_, SHUT_RDWR);
}
