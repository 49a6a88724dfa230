// The walk over a request's lookup candidates that the local stores share:
// most specific candidate first, each looked up by its key, the first that
// serves the request answers it. The cache and the database differ in one
// rule, which the caller passes (CandidateRule).
//
// No state and no lock of its own: the find function takes whatever lock its
// store needs. Any thread.
#pragma once

#include <cstdint>
#include <type_traits>

#include "qvcsdk.h"

struct qv_lcp_context;

// What a walk does with an answer that holds for a whole host
// (QV_FLAG_ONE_CAT) found under a candidate that is neither the request's
// own text nor its host. An answer without that flag under such a
// candidate always ends the walk unanswered: a shorter path or a parent
// domain with an answer of its own hides what lies behind it.
enum class CandidateRule {
  // Pass over it and go on. The cache: it files a whole-host answer under
  // the host of the request that fetched it, so one found under any other
  // candidate came from elsewhere (a database entry or a real-time record
  // copied in) and does not speak for this request's host, whose own entry
  // may still follow.
  skip_other_whole_host,
  // End the walk unanswered. The database: its most specific entry decides,
  // and a whole-host entry serves only when it is the request's own host.
  stop_at_other_whole_host,
};

// The store's lookup of one candidate: true and the answer in *out (which
// the walk zeroes first) when key is present. A non-owning view of any
// callable (a store's lambda capturing the store), so that a store that is
// an object, not module state, can walk without an allocation per lookup;
// the callable must outlive the walk.
class CandidateFind {
 public:
  template <typename F>
  requires(!std::is_same_v<F, CandidateFind>)
      CandidateFind(const F& find)  // NOLINT(google-explicit-constructor): a view, passed where the callable is
      : store_(&find), call_([](const void* store, const uint64_t key[2], qv_url_data* out) {
          return static_cast<bool>((*static_cast<const F*>(store))(key, out));
        }) {}
  bool operator()(const uint64_t key[2], qv_url_data* out) const { return call_(store_, key, out); }

 private:
  const void* store_;
  bool (*call_)(const void* store, const uint64_t key[2], qv_url_data* out);
};

// Walks the candidates of req->lcp through ctx (built from req->lcp, which
// is reset first; null: built here). The candidate that is req->lcp itself
// serves with any answer; a shorter one serves only with a whole-host answer
// when it is req->lcp's host; other answers follow rule. On a match: the
// answer goes into req->data with flag added to its flags, the candidate into
// req->lcp, status = 1, and 1 is returned. 0 otherwise, req untouched.
int qv_walk_candidates(qv_url_request* req, qv_lcp_context* ctx, CandidateFind find, CandidateRule rule, uint8_t flag);
