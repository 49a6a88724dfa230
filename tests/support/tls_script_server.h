// An in-process TLS server on 127.0.0.1 that plays a script per connection,
// so tests can send exact response bytes, stop half-way, close a kept-alive
// connection, or act as a proxy before switching to TLS.
//
// Connection k (counting from 0, one at a time, in arrival order) is handled
// by handlers[k]; connections beyond the list are closed at once. Everything
// a handler reads with read_head / read_request is recorded in received().
// Sockets have 5-second time-outs, so a confused script cannot hang a test.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "loopback.h"

class TlsScriptServer;

// One accepted connection, plain until tls() is called.
class ScriptSession {
 public:
  ScriptSession(int fd, SSL_CTX* ctx, TlsScriptServer& server) : fd_(fd), ctx_(ctx), server_(server) {}
  ~ScriptSession() { close_notify(); }
  ScriptSession(const ScriptSession&) = delete;
  ScriptSession& operator=(const ScriptSession&) = delete;

  // Runs the server side of the TLS handshake; false if it failed.
  bool tls() {
    ssl_.reset(SSL_new(ctx_));
    if (!ssl_ || SSL_set_fd(ssl_.get(), fd_) != 1 || SSL_accept(ssl_.get()) != 1) {
      ERR_clear_error();
      return false;
    }
    return true;
  }

  // Reads up to and including the first empty line; what was read before the
  // stream ended, or "" at once. Recorded.
  std::string read_head();
  // read_head plus the body its Content-Length announces. Recorded whole.
  std::string read_request();

  bool send(std::string_view bytes) {
    while (!bytes.empty() && fd_ >= 0) {
      const int n = ssl_ ? SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size()))
                         : static_cast<int>(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL));
      if (n <= 0) {
        ERR_clear_error();
        return false;
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return bytes.empty();
  }

  // Ends the connection cleanly: close_notify (with TLS), then the socket.
  void close_notify() {
    if (ssl_) {
      SSL_shutdown(ssl_.get());
      ERR_clear_error();
      ssl_.reset();
    }
    release();
  }

  // Ends the connection the way a server process that dies does: FIN, but
  // no close_notify.
  void close_without_notify() {
    ssl_.reset();
    release();
  }

  // Breaks the connection so that the peer's next write fails with EPIPE:
  // FIN first, then a reset.
  void break_pipe() {
    ssl_.reset();
    if (fd_ < 0) return;
    shutdown(fd_, SHUT_WR);
    abort_socket();
  }

  // Resets the connection at once (no close_notify, no FIN).
  void reset() {
    ssl_.reset();
    if (fd_ >= 0) abort_socket();
  }

  // Waits until the peer closes (or the time-out ends it).
  void drain() {
    char c;
    while (fd_ >= 0 && (ssl_ ? SSL_read(ssl_.get(), &c, 1) : static_cast<int>(::recv(fd_, &c, 1, 0))) > 0) {
    }
    ERR_clear_error();
  }

 private:
  friend class TlsScriptServer;
  struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };

  int read_byte(char* c) { return ssl_ ? SSL_read(ssl_.get(), c, 1) : static_cast<int>(::recv(fd_, c, 1, 0)); }
  void abort_socket() {
    const linger lg{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    release();
  }
  void release();

  int fd_;
  SSL_CTX* ctx_;
  TlsScriptServer& server_;
  std::unique_ptr<SSL, SslFree> ssl_;
};

class TlsScriptServer {
 public:
  using Handler = std::function<void(ScriptSession&)>;
  struct Options {
    std::string cert;  // PEM certificate chain and key of the server
    std::string key;
    int max_version = 0;  // e.g. TLS1_2_VERSION; 0: library default
    int listen_backlog = 16;
    int receive_buffer = 0;  // SO_RCVBUF of accepted sockets; 0: default
  };

  TlsScriptServer(Options options, std::vector<Handler> handlers) : handlers_(std::move(handlers)) {
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_.get(), options.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_.get(), options.key.c_str(), SSL_FILETYPE_PEM) != 1) {
      ERR_clear_error();
      return;
    }
    // No session tickets: nothing the client has not asked for is in flight
    // when a script closes the connection.
    SSL_CTX_set_num_tickets(ctx_.get(), 0);
    if (options.max_version != 0) SSL_CTX_set_max_proto_version(ctx_.get(), options.max_version);
    listen_fd_ = listen_loopback(&port_, options.listen_backlog, options.receive_buffer);
    if (listen_fd_ >= 0) thread_ = std::thread([this] { run(); });
  }

  ~TlsScriptServer() {
    stopping_ = true;
    if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);
    {
      std::lock_guard lock(mtx_);
      if (active_fd_ >= 0) shutdown(active_fd_, SHUT_RDWR);
    }
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) close(listen_fd_);
  }
  TlsScriptServer(const TlsScriptServer&) = delete;
  TlsScriptServer& operator=(const TlsScriptServer&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  int port() const { return port_; }

  // Waits until n connections have been handled completely (5 s at most).
  bool wait_handled(int n) {
    std::unique_lock lock(mtx_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return handled_ >= n; });
  }
  int handled() {
    std::lock_guard lock(mtx_);
    return handled_;
  }
  std::vector<std::string> received() {
    std::lock_guard lock(mtx_);
    return received_;
  }

 private:
  friend class ScriptSession;
  struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
  };

  void run() {
    // A script that writes to a client that has gone must not end the test
    // binary; the signal stays pending on this thread and dies with it.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    for (size_t k = 0;; ++k) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        if (errno == EINTR || errno == ECONNABORTED) {
          --k;
          continue;
        }
        return;
      }
      const timeval tv{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      {
        std::lock_guard lock(mtx_);
        active_fd_ = fd;
      }
      {
        ScriptSession session(fd, ctx_.get(), *this);
        if (k < handlers_.size() && !stopping_) handlers_[k](session);
      }
      {
        std::lock_guard lock(mtx_);
        ++handled_;
      }
      cv_.notify_all();
    }
  }

  void record(std::string text) {
    std::lock_guard lock(mtx_);
    received_.push_back(std::move(text));
  }
  // The session's socket is closed under the lock, so that the destructor
  // never shuts down a descriptor number that was reused meanwhile.
  void close_active(int fd) {
    std::lock_guard lock(mtx_);
    close(fd);
    if (active_fd_ == fd) active_fd_ = -1;
  }

  std::vector<Handler> handlers_;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;

  std::mutex mtx_;  // guards what follows; no I/O under it except close/shutdown
  std::condition_variable cv_;
  int active_fd_ = -1;
  int handled_ = 0;
  std::vector<std::string> received_;
};

inline std::string ScriptSession::read_head() {
  std::string head;
  char c;
  while (fd_ >= 0 && read_byte(&c) > 0) {
    head.push_back(c);
    if (head.ends_with("\r\n\r\n") || head == "\r\n") break;
  }
  ERR_clear_error();
  server_.record(head);
  return head;
}

inline std::string ScriptSession::read_request() {
  std::string head;
  char c;
  while (fd_ >= 0 && read_byte(&c) > 0) {
    head.push_back(c);
    if (head.ends_with("\r\n\r\n")) break;
  }
  constexpr std::string_view kLength = "Content-Length: ";
  if (const size_t at = head.find(kLength); at != std::string::npos && head.ends_with("\r\n\r\n")) {
    size_t left = std::strtoul(head.c_str() + at + kLength.size(), nullptr, 10);
    while (left > 0 && read_byte(&c) > 0) {
      head.push_back(c);
      --left;
    }
  }
  ERR_clear_error();
  server_.record(head);
  return head;
}

inline void ScriptSession::release() {
  if (fd_ < 0) return;
  server_.close_active(fd_);
  fd_ = -1;
}
