#include "base/qv_string.h"

#include <cctype>
#include <cstring>

namespace {
// strerror_r comes in two flavours: GNU's returns the text (maybe a static
// one), POSIX's (musl) fills the buffer and returns 0 or an error number.
[[maybe_unused]] const char* pick_errno_text(int result, const char* buf) {
  return result == 0 ? buf : "Unknown error";
}
[[maybe_unused]] const char* pick_errno_text(const char* text, const char*) { return text; }
}  // namespace

QvErrnoText::QvErrnoText(int err) : text_(pick_errno_text(strerror_r(err, buf_, sizeof buf_), buf_)) {}

char* qv_cpystrn(char* dst, const char* src, size_t size) {
  if (size == 0) return dst;
  char* d = dst;
  char* const end = dst + size - 1;
  while (d < end && (*d = *src) != '\0') {
    ++d;
    ++src;
  }
  *d = '\0';
  return d;
}

char* qv_strncpy(char* dst, const char* src, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    dst[i] = src[i];
    if (src[i] == '\0') return dst + i;
  }
  return dst + n;
}

void qv_strntolower(char* s, size_t count) {
  if (s == nullptr) return;
  for (size_t i = 0; i < count && s[i] != '\0'; ++i) {
    if (s[i] >= 'A' && s[i] <= 'Z') s[i] = static_cast<char>(s[i] - 'A' + 'a');
  }
}

void qv_strtolower(char* s) {
  for (; *s != '\0'; ++s) *s = static_cast<char>(std::tolower(static_cast<unsigned char>(*s)));
}

char* qv_mkpath(char* dest, size_t len, const char* dir, const char* file) {
  if (len == 0) return dest;
  const size_t dir_len = std::strlen(dir);
  char* end = qv_cpystrn(dest, dir, len);
  // An empty directory yields the bare file name rather than a path at "/".
  if (dir_len > 0 && dir[dir_len - 1] != '/' && end + 1 < dest + len) {
    *end++ = '/';
    *end = '\0';
  }
  qv_cpystrn(end, file, len - static_cast<size_t>(end - dest));
  return dest;
}

char* qv_bintohexstr(const unsigned char* bytes, size_t count, char* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < count; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0x0f];
  }
  out[2 * count] = '\0';
  return out;
}
