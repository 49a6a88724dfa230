// placeholder until the list module lands
#include "lists.h"
void update_customized_list(int) {}
void expand_wildcard(fqdn_t*) {}
int isMatchWildcard(const char*, const char*) { return 0; }
int customized_list_match(int, const char*) { return 0; }
