// The administrator's white and black lists: exact names and "*" wildcards,
// compared without regard to ASCII case and to one trailing dot (what an
// entry matches is set out in list_index.h).
#pragma once

#include <optional>
#include <string>

#include "daemon_state.h"
#include "linked_list.h"

enum : int { WHT_LIST = 1, BLK_LIST = 2 };

inline constexpr char WHT_LIST_FILE[] = "/tmp/dns_filter_wht_list.conf";
inline constexpr char BLK_LIST_FILE[] = "/tmp/dns_filter_blk_list.conf";

// One list entry as the list functions describe it. The lists themselves
// keep their entries in a compact index, not in these records.
struct fqdn_t {
  int isWildcard;         // 1: the entry contains "*"
  char fqdn[256];         // the entry as read
  char regexp_fqdn[256];  // wildcard entries: the expression that describes fqdn
  list_head list;
};

// Rebuilds the white list (WHT_LIST) or the black list (any other type) from
// its file. The new list is read and indexed without fqdn_list_mutex (the
// caller must not hold it); the lock is taken only to see whether the old
// list holds entries and to put the new one in its place, so queries go on
// against the old list during the read and never see a half-built one.
// Rebuilds are serialized among themselves. Each line becomes one entry; a
// line longer than 255 characters becomes one entry per 255 characters. A
// missing or unreadable file, or one that is not a regular file, leaves the
// list empty. Debug lines: "release old list(%d)" or "customized_list(%d) is
// empty", then one "insert new list(%d) domain ..." per entry in file order,
// and one more for an entry that can never match. On glibc the freed memory
// is handed back to the system afterwards.
void update_customized_list(int type);

// Fills regexp_fqdn of a wildcard entry from its fqdn: "^(", the entry with
// each "*" replaced by "[a-zA-Z0-9_.-]+" and each "." by "\.", ")$" (other
// characters as they are). Left empty when that would exceed 255
// characters. The lists do not match with it; it describes what a wildcard
// entry matches (the lists also ignore the case of letters).
void expand_wildcard(fqdn_t* node);

// Non-zero when the domain name matches the expression (POSIX extended,
// case-sensitive, anchored by the expression itself), compiling it for this
// call. An expression that does not compile, or whose execution fails,
// matches nothing. The lists never call it: their entries are matched
// without any expression being compiled.
int isMatchWildcard(const char* fqdn, const char* regexp_fqdn);

// 1 when an entry of the list (WHT_LIST, or the black list for any other
// type) matches fqdn, else 0. lists: held through fqdn_list_mutex.
int customized_list_match(const FqdnLists& lists, int type, const char* fqdn);

// The entry of the list that decides for fqdn: the first matching one in
// file order, as read, and the 1-based line of the file it was read from
// (the pieces of a long line share its number). No value when none matches.
// lists: held through fqdn_list_mutex.
struct customized_list_entry {
  std::string text;
  unsigned line;
};
std::optional<customized_list_entry> customized_list_first_match(const FqdnLists& lists, int type, const char* fqdn);
