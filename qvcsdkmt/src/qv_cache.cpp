// placeholder until the cache layer lands
#include "qv_cache.h"
int qv_cache_init(const qv_init_params*) { return 0; }
void qv_cache_shutdown() {}
// Returns 0 without reading the request or the context.
int qv_cache_lookup(qv_url_request*, qv_lcp_context*) { return 0; }
int qv_cache_add(const qv_url_request*) { return 0; }
int qv_cache_add_db(const uint64_t*, const qv_url_data*) { return 0; }
void qv_cache_update_content(const uint64_t*, const qv_url_data*) {}
void qv_cache_update_score(const uint64_t*, uint8_t) {}
// Leaves every field of stats as the caller set it.
void qv_cache_get_stats(qv_stats*) {}
int qv_cache_get_hits() { return 0; }
