// The protocol module: identity, the request queue's lifetime and the cloud
// lookups of a batch.
#pragma once

#include "qvcsdk.h"

struct qv_connection;
struct qv_stats;

// Also initializes the request queue. 0.
int qv_proto_init(const qv_init_params* params);
// Also shuts the request queue down (queued requests complete with rc -1).
void qv_proto_shutdown();

// Sends a chain of requests (linked through next) as one cloud batch over
// conn and completes every request of the chain through its callback: rc 0
// for the answered ones, -1 for the others. 0 or -1; workers ignore it.
int qv_proto_getinfo(qv_connection* conn, qv_url_request* chain);
int qv_proto_getdss(qv_connection* conn, qv_url_request* chain);

void qv_proto_get_stats(qv_stats* stats);
