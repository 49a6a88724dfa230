#include "base/md5.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

#include "base/qv_log.h"
#include "base/qv_raii.h"

namespace {

constexpr size_t kDigestLen = 16;

// A key identifies what an answer belongs to. Without a working digest every
// key would be wrong (and a filter serving another URL's verdict is worse
// than no filter), so an unusable MD5 is a fatal configuration error, like
// running out of memory.
[[noreturn]] void digest_unusable(const char* what) {
  const char* reason = ERR_reason_error_string(ERR_peek_last_error());
  qv_log(LOG_ERR, "MD5 unavailable (%s): %s", what, reason != nullptr ? reason : "unknown error");
  std::abort();
}

// Fetched once: the implicit fetch behind EVP_md5() costs a provider lookup on
// every digest, roughly tripling the cost of a short key.
const EVP_MD* md5_method() {
  static const EvpMdPtr md = [] {
    EvpMdPtr fetched(EVP_MD_fetch(nullptr, "MD5", nullptr));
    if (!fetched) digest_unusable("fetch");
    return fetched;
  }();
  return md.get();
}

// One context per thread, reinitialized for every digest, so that no
// allocation happens on the lookup path.
EVP_MD_CTX* thread_context() {
  thread_local const EvpMdCtxPtr ctx = [] {
    EvpMdCtxPtr created(EVP_MD_CTX_new());
    if (!created) digest_unusable("context");
    return created;
  }();
  return ctx.get();
}

void digest(const char* text, size_t len, unsigned char out[kDigestLen]) {
  EVP_MD_CTX* ctx = thread_context();
  unsigned int out_len = 0;
  if (EVP_DigestInit_ex2(ctx, md5_method(), nullptr) != 1 || EVP_DigestUpdate(ctx, text, len) != 1 ||
      EVP_DigestFinal_ex(ctx, out, &out_len) != 1 || out_len != kDigestLen) {
    digest_unusable("digest");
  }
}

void to_hex(const unsigned char* digest, char* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < kDigestLen; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0f];
  }
  out[2 * kDigestLen] = '\0';
}

uint64_t read_be64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

char* md5_string(const char* text, char* out, size_t len) {
  unsigned char md[kDigestLen];
  digest(text, len, md);
  to_hex(md, out);
  return out;
}

char* md5_context_to_string(evp_md_ctx_st* ctx, char* out) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  if (EVP_DigestFinal_ex(ctx, md, &md_len) != 1 || md_len != kDigestLen) {
    // Not an MD5 context, or not initialized: an empty text never matches a
    // digest that a caller compares it with.
    out[0] = '\0';
    return out;
  }
  to_hex(md, out);
  return out;
}

void md5_strtokey(const char* text, size_t len, uint64_t key[2]) {
  unsigned char md[kDigestLen];
  digest(text, len, md);
  key[0] = read_be64(md);
  key[1] = read_be64(md + 8);
}

void md5_hashtokey(const char* hex, uint64_t key[2]) {
  // Each half is read like strtoull(..., 16) would read it on its own: hex
  // digits up to the first other character. A NUL ends the whole text, so a
  // short text is never read past its end.
  key[0] = key[1] = 0;
  bool in_digits[2] = {true, true};
  for (size_t i = 0; i < 2 * kDigestLen && hex[i] != '\0'; ++i) {
    const size_t half = i / kDigestLen;
    const int v = hex_value(hex[i]);
    if (v < 0) in_digits[half] = false;
    if (in_digits[half]) key[half] = (key[half] << 4) | static_cast<uint64_t>(v);
  }
}

int md5_key_compare(const uint64_t a[2], const uint64_t b[2]) {
  if (a[0] != b[0]) return a[0] < b[0] ? -1 : 1;
  if (a[1] != b[1]) return a[1] < b[1] ? -1 : 1;
  return 0;
}
