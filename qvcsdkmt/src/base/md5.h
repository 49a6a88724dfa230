// URL keys: two 64-bit words from the MD5 digest of a normalized text.
//
// key[0] is digest bytes 0..7 and key[1] bytes 8..15, each read most
// significant byte first (equivalently: hex digits 1-16 and 17-32). Keys order
// by key[0], then key[1], unsigned. All functions are thread-safe; the digest
// implementation is fetched once per process and a context is reused per
// thread, because keys are computed on every lookup. An MD5 that OpenSSL
// cannot provide is fatal (logged, then abort): every key would be wrong.
#pragma once

#include <cstddef>
#include <cstdint>

struct evp_md_ctx_st;

inline constexpr int MD5_INDEX = 1;  // the key word that indexes hash tables

// Writes the 32 lower-case hex digits of MD5(text[0..len)) and a NUL into
// out (33 bytes). Returns out.
char* md5_string(const char* text, char* out, size_t len);

// Finishes a digest context that was initialized for MD5 and fed by the
// caller, and writes it as md5_string does (an empty text when the context
// cannot be finished as MD5). Returns out.
char* md5_context_to_string(evp_md_ctx_st* ctx, char* out);

// key = MD5 key of text[0..len).
void md5_strtokey(const char* text, size_t len, uint64_t key[2]);

// key from digest text already computed: 32 hex digits (upper or lower case).
// Only the first 32 characters are read; the text is not changed.
void md5_hashtokey(const char* hex, uint64_t key[2]);

// -1, 0 or 1 by key[0], then key[1].
int md5_key_compare(const uint64_t a[2], const uint64_t b[2]);
