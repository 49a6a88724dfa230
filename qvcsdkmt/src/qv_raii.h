// Owners for the handles the client holds: OpenSSL objects, JSON trees and
// texts, C streams and pipes, descriptors and memory from the client's
// allocator. Each deleter is stateless, so an owner is the size of the
// pointer it holds. Every module takes its owners from here.
#pragma once

#include <cjson/cJSON.h>
#include <netdb.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "qv_alloc.h"

// ---- OpenSSL ---------------------------------------------------------------
struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
struct EvpMdFree {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
using EvpMdPtr = std::unique_ptr<EVP_MD, EvpMdFree>;
struct EvpMdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree>;

// ---- name resolution ---------------------------------------------------------
struct AddrInfoFree {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoFree>;

// ---- JSON --------------------------------------------------------------------
struct JsonDelete {
  void operator()(cJSON* json) const { cJSON_Delete(json); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDelete>;
// A text printed by the JSON library.
struct JsonTextFree {
  void operator()(char* text) const { cJSON_free(text); }
};
using JsonText = std::unique_ptr<char, JsonTextFree>;

// ---- C streams -----------------------------------------------------------------
struct FileClose {
  void operator()(FILE* f) const { (void)std::fclose(f); }
};
// A stream from fopen, closed when it goes. For reading: the close cannot
// lose data, so its result is not looked at (a writer closes and checks).
using FilePtr = std::unique_ptr<FILE, FileClose>;
struct PipeClose {
  void operator()(FILE* f) const { (void)::pclose(f); }
};
// A stream from popen: pclose waits for the command when it goes. Call
// pclose on release() instead where the command's status matters.
using PipePtr = std::unique_ptr<FILE, PipeClose>;

// ---- descriptors ---------------------------------------------------------------
// One owned file descriptor, closed when it goes away. Move-only.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes the descriptor held (if any) and takes fd.
  void reset(int fd = -1);
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Writes all len bytes to fd, resuming after short writes and EINTR. false
// on any other failure (errno set) or a write that made no progress.
[[nodiscard]] bool write_all(int fd, const void* data, size_t len);

// ---- the client's allocator ------------------------------------------------------
// Memory from qv_malloc/qv_calloc, released with qv_free.
struct QvFree {
  void operator()(void* p) const { qv_free(p); }
};
template <typename T>
using QvMemPtr = std::unique_ptr<T, QvFree>;

// An object built in memory from qv_malloc: destroyed, then released with
// qv_free. For objects the client keeps off the caller's stack.
template <typename T>
struct QvDelete {
  void operator()(T* p) const {
    p->~T();
    qv_free(p);
  }
};
template <typename T>
using QvObjectPtr = std::unique_ptr<T, QvDelete<T>>;

// Builds a T (value-initialized) in memory from qv_malloc; null when the
// allocator refuses.
template <typename T>
QvObjectPtr<T> qv_make_object() {
  void* mem = qv_malloc(sizeof(T));
  if (mem == nullptr) return nullptr;
  return QvObjectPtr<T>(new (mem) T());
}
