// placeholder until the candidate module lands
#include "qv_lcp.h"
#include <cstring>
int qv_lcp_init(const qv_init_params*) { return 0; }
void qv_lcp_shutdown() {}
int qv_parse_lcp(qv_lcp_context* ctx, const char* url) {
  if (!ctx || !url) return -1;
  // Zero-fills the whole context, nextLevel included, before any use.
  std::memset(ctx, 0, sizeof *ctx);
  return 0;
}
int qv_next_lcp(qv_lcp_context*, char*, size_t) { return 0; }
// A null context is ignored; only nextLevel is reset.
void qv_reset_lcp(qv_lcp_context* ctx) { if (ctx) ctx->nextLevel = 0; }
char* qv_lcp_get_host(const qv_lcp_context*, char*, size_t) { return nullptr; }
