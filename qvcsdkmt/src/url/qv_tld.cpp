#include "url/qv_tld.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "url/tld_names.h"

namespace {

// One rule table behind a hash index built on first use: a lookup hashes
// the name once and compares one or two entries, where a binary search over
// the thousands of normal rules compares a dozen strings scattered through
// the table, and a lookup asks up to a dozen names.
class RuleSet {
 public:
  explicit RuleSet(const tld_table& names) : names_(names) {
    size_t size = 16;
    while (size < 2 * names.count) size *= 2;  // at most half full: short probes
    slots_.assign(size, 0);
    mask_ = size - 1;
    for (size_t i = 0; i < names.count; ++i) {
      size_t at = hash(names[i]) & mask_;
      while (slots_[at] != 0) at = (at + 1) & mask_;
      slots_[at] = static_cast<uint32_t>(i + 1);
    }
  }

  bool contains(const char* key) const {
    for (size_t at = hash(key) & mask_;; at = (at + 1) & mask_) {
      const uint32_t slot = slots_[at];
      if (slot == 0) return false;
      if (std::strcmp(names_[slot - 1], key) == 0) return true;
    }
  }

 private:
  // FNV-1a: the names are short, and a few multiplications cost less than
  // a call to a general hash.
  static uint64_t hash(const char* s) {
    uint64_t h = 0xcbf29ce484222325;
    for (; *s != '\0'; ++s) h = (h ^ static_cast<unsigned char>(*s)) * 0x100000001b3;
    return h ^ (h >> 32);
  }

  const tld_table& names_;
  std::vector<uint32_t> slots_;  // index + 1 into names_, 0 = empty
  size_t mask_ = 0;
};

// Built once, on first use (thread-safe static initialization), read-only
// afterwards.
const RuleSet& exceptions() {
  static const RuleSet set(tld_ex_names);
  return set;
}
const RuleSet& normals() {
  static const RuleSet set(tld_names);
  return set;
}
const RuleSet& wildcards() {
  static const RuleSet set(tld_wc_names);
  return set;
}

bool is_exception(const char* s) { return exceptions().contains(s); }
bool is_normal(const char* s) { return normals().contains(s); }
bool is_wildcard(const char* s) { return wildcards().contains(s); }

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
