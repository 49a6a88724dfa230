#include "qv_proto.h"

#include "qv_net.h"
#include "qv_queue.h"
#include "qv_stats.h"

namespace {

// Without a service to ask, a cloud batch fails as an unreachable service
// does: every request of the chain completes with -1. The successor is read
// before the callback, which may free the request.
int fail_chain(qv_connection* conn, qv_url_request* chain) {
  for (qv_url_request* req = chain; req != nullptr;) {
    qv_url_request* next = req->next;
    if (req->callback != nullptr) req->callback(req, -1);
    req = next;
  }
  if (conn != nullptr) conn->data = nullptr;
  return -1;
}

}  // namespace

int qv_proto_init(const qv_init_params* params) {
  (void)qv_queue_init(params);
  return 0;
}

void qv_proto_shutdown() { qv_queue_shutdown(); }

int qv_proto_getinfo(qv_connection* conn, qv_url_request* chain) { return fail_chain(conn, chain); }
int qv_proto_getdss(qv_connection* conn, qv_url_request* chain) { return fail_chain(conn, chain); }

void qv_proto_get_stats(qv_stats* stats) {
  if (stats == nullptr) return;
  qv_net_get_stats(stats);
}
