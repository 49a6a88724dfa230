/*
 * Hashes each candidate of a request into a key, asks the store, and lets the first candidate
 * found decide the answer.
 */
#include "store/qv_walk.h"

#include <cstring>

#include "base/md5.h"
#include "base/qv_string.h"
#include "url/qv_lcp.h"

int qv_walk_candidates(qv_url_request* req, qv_lcp_context* ctx, CandidateFind find, CandidateRule rule, uint8_t flag) {
  if (req == nullptr) return 0;
  qv_lcp_context own;
  if (ctx == nullptr) {
    (void)qv_parse_lcp(&own, req->lcp);  // no candidates: the loop below ends at once
    ctx = &own;
  }
  qv_reset_lcp(ctx);
  // The host is the text before the first '/': for "a.com/x" host_len is 5, compared with the
  // candidate's length below.
  const size_t host_len = std::strcspn(req->lcp, "/");
  char candidate[QV_URL_LEN];
  while (qv_next_lcp(ctx, candidate, sizeof candidate) == 1) {
    const size_t len = std::strlen(candidate);
    uint64_t key[2];
    md5_strtokey(candidate, len, key);
    qv_url_data found{};
    if (!find(key, &found)) continue;
    if (std::strcmp(candidate, req->lcp) != 0) {
      if ((found.flags & QV_FLAG_ONE_CAT) == 0) return 0;
      // A shorter candidate counts as the host only when it is exactly those first host_len bytes
      // of req->lcp.
      const bool is_host = len == host_len && std::memcmp(candidate, req->lcp, len) == 0;
      if (!is_host) {
        if (rule == CandidateRule::stop_at_other_whole_host) return 0;
        continue;
      }
    }
    found.flags |= flag;
    req->data = found;
    // From here the request names the candidate that answered.
    qv_cpystrn(req->lcp, candidate, sizeof req->lcp);
    req->status = 1;
    return 1;
  }
  return 0;
}
