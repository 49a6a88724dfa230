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
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "c_handles.h"
#include "qv_alloc.h"
#include "unique_fd.h"
#include "write_all.h"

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

// ---- C streams, descriptors, writes ------------------------------------------
// The same owners as the daemon's and the stand-in's: FilePtr and PipePtr
// (c_handles.h), Fd (unique_fd.h) and write_all (write_all.h).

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

// An allocator over qv_malloc for std::allocate_shared. A refusal throws
// std::bad_alloc, which qv_make_shared turns into null: no exception leaves
// the function that builds the object.
template <typename T>
struct QvAllocator {
  using value_type = T;
  QvAllocator() = default;
  template <typename U>
  explicit QvAllocator(const QvAllocator<U>& /*other*/) noexcept {}
  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    void* mem = qv_malloc(n * sizeof(T));
    if (mem == nullptr) throw std::bad_alloc();
    return static_cast<T*>(mem);
  }
  void deallocate(T* p, size_t /*n*/) noexcept { qv_free(p); }
  friend bool operator==(const QvAllocator& /*a*/, const QvAllocator& /*b*/) { return true; }
};

// Builds a shared T in memory from qv_malloc (object and count in one
// block); null when the allocator refuses.
template <typename T, typename... Args>
std::shared_ptr<T> qv_make_shared(Args&&... args) {
  try {
    return std::allocate_shared<T>(QvAllocator<T>{}, std::forward<Args>(args)...);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
