// placeholder until the cache module lands
#include "icache.h"
// Every function here ignores its inputs: the record count is always 0 and creation always yields
// null.
uint32_t icache_calc_record_count(uint32_t) { return 0; }
icache* icache_create(uint32_t) { return nullptr; }
void icache_destroy(icache*) {}
int icache_set_ttl(icache*, uint32_t) { return -1; }
// Each add, removal, purge, TTL or analysis call returns -1 and each lookup returns null, so every
// key reads as absent.
int icache_add(icache*, const uint64_t*, const qv_url_data*, uint32_t) { return -1; }
qv_url_data* icache_lookup(icache*, const uint64_t*) { return nullptr; }
int icache_remove(icache*, const uint64_t*) { return -1; }
int icache_purge(icache*) { return -1; }
int icache_analyze(icache*, icache_stats*) { return -1; }
int icache_add_str(icache*, const char*, const qv_url_data*, uint32_t) { return -1; }
qv_url_data* icache_lookup_str(icache*, const char*) { return nullptr; }
int icache_remove_str(icache*, const char*) { return -1; }
