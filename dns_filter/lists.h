// The administrator's white and black lists: exact names and "*" wildcards.
#pragma once

#include <regex.h>

#include "linked_list.h"

enum : int { WHT_LIST = 1, BLK_LIST = 2 };

inline constexpr char WHT_LIST_FILE[] = "/tmp/dns_filter_wht_list.conf";
inline constexpr char BLK_LIST_FILE[] = "/tmp/dns_filter_blk_list.conf";

// One list entry, in file order in its list.
struct fqdn_t {
  int isWildcard;         // 1: the entry contains "*"
  char fqdn[256];         // the entry as read
  char regexp_fqdn[256];  // wildcard entries: the expression built from fqdn
  list_head list;
  // Wildcard entries: regexp_fqdn compiled once when the list is loaded
  // (compiled 1), so a query costs an execution, not a compilation. 0 for
  // plain entries and for wildcard entries that can never match.
  int compiled;
  regex_t regex;
};

// Rebuilds the white list (WHT_LIST) or the black list (any other type) from
// its file, under fqdn_list_mutex (the caller must not hold it). Each line
// becomes one entry; a line longer than 255 characters becomes one entry per
// 255 characters. A missing or unreadable file, or one that is not a regular
// file, leaves the list empty. A wildcard entry whose expression is too long
// or does not compile stays in the list but never matches; a debug line says
// so.
void update_customized_list(int type);

// Fills regexp_fqdn of a wildcard entry from its fqdn: "^(", the entry with
// each "*" replaced by "[a-zA-Z0-9_.-]+", ")$". Left empty when that would
// exceed 255 characters (an empty expression would match everything).
void expand_wildcard(fqdn_t* node);

// Non-zero when the domain name matches the expression (POSIX extended,
// case-sensitive, anchored by the expression itself), compiling it for this
// call. An expression that does not compile, or whose execution fails,
// matches nothing.
int isMatchWildcard(const char* fqdn, const char* regexp_fqdn);

// 1 when an entry of the list (WHT_LIST, or the black list for any other
// type) matches fqdn: a plain entry equal byte for byte, or a wildcard entry
// whose expression matches; else 0. The caller holds fqdn_list_mutex.
int customized_list_match(int type, const char* fqdn);
