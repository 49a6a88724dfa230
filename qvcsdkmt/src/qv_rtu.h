// The real-time update records (not built yet: they never answer).
#pragma once

#include "qvcsdk.h"

int qv_rtu_init(const qv_init_params* params);
void qv_rtu_shutdown();
// 1 when a real-time record answers the request, 0 otherwise.
int qv_rtu_lookup(qv_url_request* req);
// Polling for update files: non-zero while there is more to fetch.
int qv_rtu_start_update();
int qv_rtu_next_update();
