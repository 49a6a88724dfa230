#include "qv_rtu.h"

// Real-time update records are not part of this build yet: the store is
// always empty and there is never an update to fetch.

int qv_rtu_init(const qv_init_params* /*params*/) { return 0; }
void qv_rtu_shutdown() {}
int qv_rtu_lookup(qv_url_request* /*req*/) { return 0; }
int qv_rtu_start_update() { return 0; }
int qv_rtu_next_update() { return 0; }
