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

// 0 and dest holds the normalized URL, cut to n - 1 characters; -1 when dest
// is null or n is 0 (nothing written), or url is null or cannot be parsed (an
// unterminated "[" or a port that is not a number: dest empty). Input beyond
// 1023 characters is ignored; the host keeps at most 255.
int qv_extract_url(char* dest, const char* url, size_t n);

// As qv_extract_url, but dest holds only the normalized host.
int qv_extract_host(char* dest, const char* url, size_t n);

// Splits a download link into host (lower case) and path (without its
// leading "/", cut to 1023 characters); the port is dropped. 0, or -1 when
// the link holds a space or a control character (it is written into a request
// line), the host is longer than 254 characters or an argument is null
// (parts, when given, is then left empty).
int qv_split_url(qv_url_parts* parts, const char* url);
