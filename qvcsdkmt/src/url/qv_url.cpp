#include "url/qv_url.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/qv_string.h"
#include "url/qv_tld.h"

namespace {

// Character classes of the URL parser, indexed by byte value.
constexpr unsigned char T_COLON = 0x01;
constexpr unsigned char T_SLASH = 0x02;
constexpr unsigned char T_QUESTION = 0x04;
constexpr unsigned char T_HASH = 0x08;
constexpr unsigned char T_RETURN = 0x10;
constexpr unsigned char T_NUL = 0x80;

// What ends each part of a URL.
constexpr unsigned char NOTEND_SCHEME = 0xff;
constexpr unsigned char NOTEND_HOSTINFO = T_SLASH | T_QUESTION | T_HASH | T_RETURN | T_NUL;
constexpr unsigned char NOTEND_PATH = T_QUESTION | T_HASH | T_NUL;
static_assert(NOTEND_HOSTINFO == 0x9e && NOTEND_PATH == 0x8c);

constexpr std::array<unsigned char, 256> make_uri_delims() {
  std::array<unsigned char, 256> t{};
  t[':'] = T_COLON;
  t['/'] = T_SLASH;
  t['?'] = T_QUESTION;
  t['#'] = T_HASH;
  t['\n'] = T_RETURN;  // carriage return deliberately has no class
  t['\0'] = T_NUL;
  return t;
}
constexpr std::array<unsigned char, 256> uri_delims = make_uri_delims();

bool ends_part(char c, unsigned char mask) { return (uri_delims[static_cast<unsigned char>(c)] & mask) != 0; }

const char* find_end(const char* p, unsigned char mask) {
  while (!ends_part(*p, mask)) ++p;
  return p;
}

// Working copy of the parser; the normalized forms never exceed it.
constexpr size_t kCopySize = 1024;
constexpr size_t kHostMax = sizeof(qv_url_parts::host) - 1;
constexpr size_t kPathMax = sizeof(qv_url_parts::path) - 1;
// Enough digits for any port; the rest of an over-long port is not looked at.
constexpr size_t kPortCheckMax = 15;
// Longest scheme that is recognized in front of "://".
constexpr size_t kSchemeMax = 7;

// The text after "://" when at most kSchemeMax characters precede its first
// occurrence, else null. Never reads past the terminator.
const char* after_scheme(const char* s) {
  for (size_t i = 0; i <= kSchemeMax && s[i] != '\0'; ++i) {
    if (s[i] == ':' && s[i + 1] == '/' && s[i + 2] == '/') return s + i + 3;
  }
  return nullptr;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The port must read completely as a decimal number (white space and a sign
// in front allowed, as the C number parser does). Its value is not used: a
// port only tells a host apart from garbage such as "host:abc".
bool valid_port(const char* p, size_t len) {
  len = std::min(len, kPortCheckMax);
  if (len == 0) return true;
  size_t i = 0;
  while (i < len && is_space(p[i])) ++i;
  if (i < len && (p[i] == '+' || p[i] == '-')) ++i;
  const size_t digits = i;
  while (i < len && is_digit(p[i])) ++i;
  return i > digits && i == len;
}

bool trims_from_host(char c) {
  return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ' || c == '.';
}

// Stores at most 255 characters of text[0..n) in field, without the trailing
// white space and dots that make "example.com." and "example.com" one key,
// and in lower case.
void set_hostname(char* field, const char* text, size_t n) {
  const size_t limit = std::min(n, kHostMax);
  size_t len = 0;
  while (len < limit && text[len] != '\0') {
    field[len] = text[len];
    ++len;
  }
  field[len] = '\0';
  while (len > 0 && trims_from_host(field[len - 1])) field[--len] = '\0';
  qv_strntolower(field, len);
}

// Splits text into host and path. Works on a private, bounded copy so that
// the caller's text is never changed and every scan ends inside the copy.
int parse_url(const char* text, qv_url_parts* parts) {
  parts->host[0] = '\0';
  parts->path[0] = '\0';

  // A bare host ("example.com/x") is read as an authority by giving it the
  // "//" that a scheme would have brought.
  char copy[kCopySize];
  char* dst = copy;
  if (after_scheme(text) == nullptr) {
    *dst++ = '/';
    *dst++ = '/';
  }
  // Only what the text holds is copied, never the whole buffer.
  const size_t room = sizeof copy - 1 - static_cast<size_t>(dst - copy);
  const size_t text_len = strnlen(text, room);
  std::memcpy(dst, text, text_len);
  dst[text_len] = '\0';

  const char* hostinfo = nullptr;
  if (copy[0] == '/') {
    if (copy[1] == '/' && copy[2] != '/') hostinfo = copy + 2;
  } else {
    const char* p = find_end(copy, NOTEND_SCHEME);
    if (p != copy && p[0] == ':' && p[1] == '/' && p[2] == '/') hostinfo = p + 3;
  }

  const char* pos = copy;  // without an authority the whole copy is the path
  if (hostinfo != nullptr) {
    const char* end = find_end(hostinfo, NOTEND_HOSTINFO);
    const char* h = hostinfo;
    for (const char* q = hostinfo; q < end; ++q) {
      if (*q == '@') h = q + 1;  // user information may itself hold "@"
    }

    const char* port = nullptr;
    if (h < end && *h == '[') {
      const auto* close = static_cast<const char*>(std::memchr(h, ']', static_cast<size_t>(end - h)));
      if (close == nullptr) return -1;
      if (close[1] == ':') {
        set_hostname(parts->host, h + 1, static_cast<size_t>(close - h - 1));
        port = close + 2;
      } else {
        // At least "[]" is there, so dropping both ends cannot underflow.
        set_hostname(parts->host, h + 1, static_cast<size_t>(end - h) - 2);
      }
    } else {
      const auto* colon = static_cast<const char*>(std::memchr(h, ':', static_cast<size_t>(end - h)));
      if (colon != nullptr) {
        set_hostname(parts->host, h, static_cast<size_t>(colon - h));
        port = colon + 1;
      } else {
        set_hostname(parts->host, h, static_cast<size_t>(end - h));
      }
    }
    if (port != nullptr && !valid_port(port, static_cast<size_t>(end - port))) return -1;
    pos = end;
  }

  const char* path_end = find_end(pos, NOTEND_PATH);
  size_t len = static_cast<size_t>(path_end - pos);
  if (len == 0) return 0;
  const char* src = pos;
  // Skipping the separator but copying len bytes takes in the byte that ended
  // the path (a NUL, "?" or "#"); the last two are removed again below.
  if (*src == '/' || *src == '\\') ++src;
  len = std::min(len, kPathMax);
  std::memcpy(parts->path, src, len);
  parts->path[len] = '\0';
  char& last = parts->path[len - 1];
  if (last == '?' || last == '#') last = '\0';
  return 0;
}

// A parameter does not identify the resource: "item.php&id=5" and "x=1" are
// looked up as "item.php" and "x".
void cut_parameters(char* path) {
  size_t len = std::strcspn(path, "?\r\n");
  path[len] = '\0';
  const auto* eq = static_cast<const char*>(std::memchr(path, '=', len));
  if (eq == nullptr) return;
  size_t cut = static_cast<size_t>(eq - path);
  // The name in front of "=" goes too, back to the separator before it; the
  // first character is never a separator worth cutting at.
  for (size_t i = cut; i-- > 1;) {
    const char c = path[i];
    if (c == '&' || c == '/' || c == ':' || c == ';') {
      cut = i;
      break;
    }
  }
  path[cut] = '\0';
}

int extract(char* dest, const char* url, size_t n, bool with_path) {
  if (dest == nullptr || n == 0) return -1;
  dest[0] = '\0';
  if (url == nullptr) return -1;

  qv_url_parts parts;  // parse_url sets both fields before anything reads them
  if (parse_url(url, &parts) != 0) return -1;

  // "www." goes only when it is a label in front of the registrable domain;
  // "www.com" and "www.co.uk" are themselves registrable and keep it.
  const char* host = parts.host;
  if (std::strncmp(host, "www.", 4) == 0) {
    const char* reg = qv_tld_plus_one(host);
    if (reg != nullptr && reg > host) host += 4;
  }
  char* end = qv_cpystrn(dest, host, n);
  qv_strtolower(dest);
  if (!with_path) return 0;

  if (parts.path[0] != '\0') {
    cut_parameters(parts.path);
    end = qv_cpystrn(end, "/", n - static_cast<size_t>(end - dest));
    end = qv_cpystrn(end, parts.path, n - static_cast<size_t>(end - dest));
  }
  while (end > dest && end[-1] == '/') *--end = '\0';
  return 0;
}

}  // namespace

int qv_extract_url(char* dest, const char* url, size_t n) { return extract(dest, url, n, true); }

int qv_extract_host(char* dest, const char* url, size_t n) { return extract(dest, url, n, false); }

int qv_split_url(qv_url_parts* parts, const char* url) {
  if (parts == nullptr) return -1;
  parts->host[0] = '\0';
  parts->path[0] = '\0';
  if (url == nullptr) return -1;
  // The link comes from the service and goes into a request line: a space
  // or a control character (CR, LF above all) would let it add header lines
  // or a second request.
  for (const char* p = url; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c <= ' ' || c == 0x7f) return -1;
  }

  const char* start = after_scheme(url);
  if (start == nullptr) start = url;
  const char* colon = std::strchr(start, ':');
  const char* slash = std::strchr(start, '/');
  const char* host_end = nullptr;
  if (colon != nullptr && (slash == nullptr || colon < slash)) {
    host_end = colon;
  } else if (slash != nullptr) {
    host_end = slash;
  } else {
    host_end = start + std::strlen(start);
  }

  const auto host_len = static_cast<size_t>(host_end - start);
  if (host_len == 0 || *host_end == '\0') {
    qv_cpystrn(parts->host, start, std::min(host_len, kHostMax) + 1);
    qv_strtolower(parts->host);
    return 0;
  }
  if (host_len > kHostMax - 1) return -1;
  std::memcpy(parts->host, start, host_len);
  parts->host[host_len] = '\0';
  qv_strtolower(parts->host);
  if (slash != nullptr) qv_cpystrn(parts->path, slash + 1, sizeof parts->path);
  return 0;
}
