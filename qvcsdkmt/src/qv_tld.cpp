#include "qv_tld.h"

#include <cstddef>
#include <cstring>

#include "tld_names.h"

namespace {

// Byte-wise, with strcmp's result: the tables are sorted in that order and
// hold lower-case ASCII, so no case folding here (callers pass lower-case
// hosts). Inline rather than strcmp: most comparisons end at the first or
// second byte, where the call costs more than the work.
int str_compare(const char* key, const char* name) {
  const auto* a = reinterpret_cast<const unsigned char*>(key);
  const auto* b = reinterpret_cast<const unsigned char*>(name);
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  return static_cast<int>(*a) - static_cast<int>(*b);
}

// Binary search over [table, table + count); the closing null entry lies
// outside the range and is never looked at.
bool in_table(const char* const* table, size_t count, const char* key) {
  size_t lo = 0;
  size_t hi = count;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const int cmp = str_compare(key, table[mid]);
    if (cmp == 0) return true;
    if (cmp < 0) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return false;
}

bool is_exception(const char* s) { return in_table(tld_ex_names, tld_ex_names_count, s); }
bool is_normal(const char* s) { return in_table(tld_names, tld_names_count, s); }
bool is_wildcard(const char* s) { return in_table(tld_wc_names, tld_wc_names_count, s); }

}  // namespace

const char* qv_tld_plus_one(const char* host) {
  if (host == nullptr) return nullptr;
  const char* dot = std::strchr(host, '.');
  if (dot == nullptr) return nullptr;

  // key is the candidate registrable domain, rest the suffix one label
  // shorter; walk left to right until rest is a public suffix.
  const char* key = host;
  const char* rest = dot + 1;
  while (*rest != '\0') {
    // An exception rule makes its own name registrable even under a wildcard.
    if (is_exception(key)) return key;
    if (is_normal(rest)) return key;
    const char* rest_dot = std::strchr(rest, '.');
    if (rest_dot == nullptr) return nullptr;
    // "*.x" makes every rest ending in one label plus x a public suffix.
    if (is_wildcard(rest_dot + 1)) return key;
    key = rest;
    rest = rest_dot + 1;
  }
  return nullptr;
}

int qv_is_tld(const char* host) {
  if (host == nullptr) return 0;
  if (is_exception(host)) return 0;
  if (is_normal(host)) return 1;
  const char* dot = std::strchr(host, '.');
  if (dot != nullptr && is_wildcard(dot + 1)) return 1;
  return 0;
}
