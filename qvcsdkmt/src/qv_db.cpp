#include "qv_db.h"

// The local database is not part of this build yet: it holds nothing, so it
// never answers and an update never succeeds.

int qv_db_init(const qv_init_params* /*params*/) { return 0; }
void qv_db_shutdown() {}
int qv_db_lookup(qv_url_request* /*req*/, qv_lcp_context* /*ctx*/) { return 0; }
int qv_db_update_and_load() { return -1; }
