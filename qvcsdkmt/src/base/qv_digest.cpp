/*
 * Streams file bytes into a SHA-256 or MD5 digest and compares its lower-case hex with the
 * service's checksum; any failed OpenSSL step clears ok_, so later calls do nothing and matching
 * fails.
 */
#include "base/qv_digest.h"

#include <cstring>

#include "base/qv_string.h"

FileDigest::FileDigest(bool sha256)
    : md_(EVP_MD_fetch(nullptr, sha256 ? "SHA256" : "MD5", nullptr)), ctx_(EVP_MD_CTX_new()) {
  ok_ = md_ && ctx_ && EVP_DigestInit_ex2(ctx_.get(), md_.get(), nullptr) == 1;
}

void FileDigest::update(const void* data, size_t len) {
  if (ok_ && len > 0) ok_ = EVP_DigestUpdate(ctx_.get(), data, len) == 1;
}

bool FileDigest::matches(const char* checksum) {
  if (!ok_ || checksum == nullptr) return false;
  // Cleared first, so a second call returns false instead of finishing the context again.
  ok_ = false;  // finished
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), md, &len) != 1) return false;
  char hex[2 * EVP_MAX_MD_SIZE + 1];
  qv_bintohexstr(md, len, hex);
  return std::strcmp(hex, checksum) == 0;
}
