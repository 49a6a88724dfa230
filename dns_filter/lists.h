// The administrator's white and black lists: exact names and "*" wildcards.
#pragma once

#include <regex.h>

#include "linked_list.h"

enum : int { WHT_LIST = 1, BLK_LIST = 2 };

inline constexpr char WHT_LIST_FILE[] = "/tmp/dns_filter_wht_list.conf";
inline constexpr char BLK_LIST_FILE[] = "/tmp/dns_filter_blk_list.conf";

// One list entry, in file order in its list.
struct fqdn_t {
  int isWildcard;          // 1: the entry contains "*"
  char fqdn[256];          // the entry as read
  char regexp_fqdn[256];   // wildcard entries: the expression built from fqdn
  list_head list;
};

// Rebuilds the white list (WHT_LIST) or the black list (any other type) from
// its file, under fqdn_list_mutex.
void update_customized_list(int type);

// Fills regexp_fqdn of a wildcard entry from its fqdn.
void expand_wildcard(fqdn_t* node);

// Non-zero when the domain name matches the expression (POSIX extended,
// case-sensitive, anchored by the expression itself). An expression that does
// not compile matches nothing.
int isMatchWildcard(const char* fqdn, const char* regexp_fqdn);

// 1 when an entry of the list matches fqdn (a plain entry equal byte for
// byte, a wildcard entry whose expression matches). The caller holds
// fqdn_list_mutex.
int customized_list_match(int type, const char* fqdn);
