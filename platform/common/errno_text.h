// The system's text for an errno value, for a message: ErrnoText(err).c_str()
// lives until the end of the full expression that made it. strerror may hand
// every thread the same buffer; strerror_r fills ours.
#pragma once

#include <cstddef>
#include <cstring>

class ErrnoText {
 public:
  explicit ErrnoText(int err) : text_(pick(strerror_r(err, buf_, sizeof buf_), buf_)) {}
  ErrnoText(const ErrnoText&) = delete;
  ErrnoText& operator=(const ErrnoText&) = delete;
  const char* c_str() const { return text_; }

 private:
  // strerror_r comes in two flavours: GNU's returns the text (maybe a static
  // one), POSIX's (musl) fills the buffer and returns 0 or an error number.
  static const char* pick(int result, const char* buf) { return result == 0 ? buf : "Unknown error"; }
  static const char* pick(const char* text, const char*) { return text; }

  // Longer than any message of glibc or musl (the longest are under 64 bytes).
  static constexpr size_t kMax = 128;
  char buf_[kMax];
  const char* text_;
};
