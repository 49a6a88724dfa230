// Lookup candidates of a normalized URL, most specific first: the full URL,
// its shorter path prefixes, the full host, its parent domains and finally
// the registrable domain. The context points into the URL text and copies
// nothing until a candidate is requested; the text must stay unchanged while
// the context is used. Re-entrant; LoopLimit is written only by qv_lcp_init.
#pragma once

#include <cstddef>

struct qv_init_params;

inline constexpr int LCP_POINTS_MAX = 20;
inline constexpr int MAX_TLD = 256;

struct qv_lcp_context {
  const char* url;
  const char* points[LCP_POINTS_MAX];  // candidate boundaries, in the order found
  const char* domainEnd;               // first "/" of url, or its end
  int pointCount;
  int nextLevel;  // candidates already handed out
};

// Stores lcp_loop_limit as the candidate limit, 0 included (10 before
// initialization; values above INT_MAX count as INT_MAX). Whatever the limit,
// a context holds at most LCP_POINTS_MAX candidates. 0, or -1 when params is
// null. Call before the threads that parse URLs start.
int qv_lcp_init(const qv_init_params* params);
void qv_lcp_shutdown();

// Fills ctx from url. Number of candidates; 0 when url has no "." or starts
// with "/"; -1 when an argument is null. The limit drops the parent domains
// farthest from the registrable domain and the deepest path prefixes first.
int qv_parse_lcp(qv_lcp_context* ctx, const char* url);

// 1 and the next candidate in dest (cut to size - 1 characters, terminated);
// 0 when none is left or an argument is missing (size 0 counts as missing).
int qv_next_lcp(qv_lcp_context* ctx, char* dest, size_t size);

// The next qv_next_lcp starts again at the first candidate (null: nothing).
void qv_reset_lcp(qv_lcp_context* ctx);

// dest = the host (url up to domainEnd, cut to size - 1; empty when ctx was
// built from a text without "."); returns dest, or null when an argument is
// missing or size is 0.
char* qv_lcp_get_host(const qv_lcp_context* ctx, char* dest, size_t size);
