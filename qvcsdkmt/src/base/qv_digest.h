// Streaming checksums of files the client downloads (the database and its
// real-time updates): SHA-256 or MD5, compared with the hex text the service
// sends. URL keys are md5.h's business, not this module's.
#pragma once

#include <cstddef>

#include "base/qv_raii.h"

// A streaming checksum of a downloaded file: SHA-256 or MD5. One user.
class FileDigest {
 public:
  explicit FileDigest(bool sha256);
  FileDigest(const FileDigest&) = delete;
  FileDigest& operator=(const FileDigest&) = delete;

  void update(const void* data, size_t len);
  // Finishes the digest: true when its lower-case hex equals checksum
  // exactly. Once only; false for a null checksum or a failed digest.
  bool matches(const char* checksum);

 private:
  EvpMdPtr md_;
  EvpMdCtxPtr ctx_;
  bool ok_ = false;
};
