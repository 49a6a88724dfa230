// URL parsing and normalization.
//
// A normalized URL is the lower-case host without a "www." label in front of
// its registrable domain, optionally followed by "/" and the path, with
// scheme, user information, port, query, fragment and trailing slashes
// removed and the path cut before its first parameter. The input is never
// changed; every function is re-entrant.
#pragma once

#include <cstddef>

struct qv_url_parts {
  char host[256];
  char path[1024];
};

// 0 and dest holds the normalized URL; -1 when dest is null (nothing
// written), or url is null, n is 0 or the URL cannot be parsed (dest empty).
int qv_extract_url(char* dest, const char* url, size_t n);

// As qv_extract_url, but dest holds only the normalized host.
int qv_extract_host(char* dest, const char* url, size_t n);

// Splits a download link into host (lower case) and path (without its
// leading "/"); the port is dropped. 0, or -1 when the host is longer than
// 254 characters.
int qv_split_url(qv_url_parts* parts, const char* url);
