// Registrable domains over the compiled-in public-suffix tables (tld_names).
// Each table gets a hash index on first use (about 64 KiB for the normal
// rules); afterwards constant data, no allocation and no locking.
#pragma once

// Where the registrable domain (public suffix plus one label) of host starts
// inside host, or null when it has none. host is lower case, without a
// trailing dot.
const char* qv_tld_plus_one(const char* host);

// 1 when host is itself a public suffix, else 0.
int qv_is_tld(const char* host);
