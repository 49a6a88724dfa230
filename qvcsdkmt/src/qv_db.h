// The local database (not built yet: it never answers).
#pragma once

#include "qvcsdk.h"

struct qv_lcp_context;

int qv_db_init(const qv_init_params* params);
void qv_db_shutdown();
// 1 when the database answers the request, 0 otherwise.
int qv_db_lookup(qv_url_request* req, qv_lcp_context* ctx);
// Version check, download and load. 0 or -1.
int qv_db_update_and_load();
