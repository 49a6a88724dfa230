// placeholder until the key module lands
#include "md5.h"
char* md5_string(const char*, char* out, size_t) { out[0] = 0; return out; }
char* md5_context_to_string(evp_md_ctx_st*, char* out) { out[0] = 0; return out; }
void md5_strtokey(const char*, size_t, uint64_t key[2]) { key[0] = key[1] = 0; }
void md5_hashtokey(const char*, uint64_t key[2]) { key[0] = key[1] = 0; }
// Orders keys by the first word, then the second, compared as unsigned values: {1,5} against {1,9}
// gives -1; equal pairs give 0.
int md5_key_compare(const uint64_t a[2], const uint64_t b[2]) {
  if (a[0] != b[0]) return a[0] < b[0] ? -1 : 1;
  if (a[1] != b[1]) return a[1] < b[1] ? -1 : 1;
  return 0;
}
