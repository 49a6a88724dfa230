// Bounded string routines of the client. All work on bytes, none allocates,
// all are re-entrant.
#pragma once

#include <cstddef>

// Copies until src's NUL is copied or size - 1 characters are; always
// terminates within size (nothing is written when size is 0). Returns the
// address of the terminating NUL (dst itself when size is 0).
char* qv_cpystrn(char* dst, const char* src, size_t size);

// Copies at most n characters, stopping after a copied NUL, whose address is
// returned. Without a NUL among the n characters none is added and dst + n is
// returned. n == 0 writes nothing and returns dst.
char* qv_strncpy(char* dst, const char* src, size_t n);

// ASCII A-Z to a-z in place, up to the first NUL or count characters. A null
// text is ignored.
void qv_strntolower(char* s, size_t count);

// Lower-cases every character up to the NUL with the C library's mapping.
void qv_strtolower(char* s);

// dest = dir + ("/" unless dir ends in one) + file, cut to len - 1 characters
// and always terminated; an empty dir gives the file name alone. Returns dest.
char* qv_mkpath(char* dest, size_t len, const char* dir, const char* file);

// Two lower-case hex digits per byte, then a NUL (out holds 2*count+1 bytes).
char* qv_bintohexstr(const unsigned char* bytes, size_t count, char* out);

// The system's text for an errno value, for a log line:
// QvErrnoText(err).c_str() lives until the end of the full expression that
// made it. Unlike strerror, whose buffer threads may share, safe on any thread.
class QvErrnoText {
 public:
  explicit QvErrnoText(int err);
  QvErrnoText(const QvErrnoText&) = delete;
  QvErrnoText& operator=(const QvErrnoText&) = delete;
  const char* c_str() const { return text_; }

 private:
  // Longer than any message of glibc or musl (the longest are under 64 bytes).
  static constexpr size_t kMax = 128;
  char buf_[kMax];
  const char* text_;
};
