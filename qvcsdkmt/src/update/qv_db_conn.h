// The connection of a background module (database downloads, real-time
// updates): at most one exchange on it at a time, and a way for the client's
// shutdown to end an exchange that waits on the network.
//
// ConnectionLock guards the busy flag, the stop flag and the watched socket.
// It is held only to test and change them, never across I/O; no other lock
// is taken under it.
#pragma once

#include <atomic>
#include <mutex>

#include "net/qv_net.h"

class BackgroundConnection {
 public:
  BackgroundConnection() { qv_net_reset(&conn); }
  BackgroundConnection(const BackgroundConnection&) = delete;
  BackgroundConnection& operator=(const BackgroundConnection&) = delete;

  // Used only by the thread that holds the exchange (begin_exchange() returned true),
  // or by init and shutdown while no exchange can run.
  qv_connection conn;

  // Not connected (bound to net and proto), not busy, not stopping.
  void init(Net* net, Proto* proto);
  // Closes conn and forgets the watched socket.
  void shutdown();

  // Starts an exchange: false when one is running or the module is
  // stopping; otherwise marks it (conn.busy too) and returns true.
  bool begin_exchange();
  // Ends it: busy cleared (conn.busy too), the watched socket dropped.
  void end_exchange();
  // An exchange is running. Any thread, no lock.
  bool busy() const { return busy_flag_.load(std::memory_order_relaxed); }

  // Call after each send on conn: keeps a duplicate of its socket so that
  // abort() can shut the socket down while this thread is blocked on it. A
  // duplicate rather than the number, which a close could hand to a new
  // socket. When abort() already happened, the socket is shut down at once.
  void watch();
  // Drops the duplicate; call when conn has been closed.
  void unwatch();
  // From the thread that stops the client: no exchange starts any more
  // (until init), and a running one sees its socket shut down.
  void abort();

 private:
  std::mutex ConnectionLock;
  bool busy_ = false;                   // under ConnectionLock
  bool stopping_ = false;               // under ConnectionLock
  int watched_ = -1;                    // under ConnectionLock: duplicate of conn.fd, or -1
  std::atomic<bool> busy_flag_{false};  // mirrors busy_ for busy()
};
