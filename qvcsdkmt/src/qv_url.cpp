// placeholder until the URL module lands
#include "qv_url.h"
#include "qv_string.h"
int qv_extract_url(char* dest, const char* url, size_t n) {
  if (!dest) return -1;
  // Empties dest before the url check, so a null url still leaves an empty string; with n of 0
  // nothing is written.
  if (n) *dest = 0;
  if (!url || !n) return -1;
  qv_cpystrn(dest, url, n);
  return 0;
}
// Host and URL come out identical here.
int qv_extract_host(char* dest, const char* url, size_t n) { return qv_extract_url(dest, url, n); }
int qv_split_url(qv_url_parts* parts, const char*) { parts->host[0] = parts->path[0] = 0; return 0; }
