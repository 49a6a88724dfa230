// Real-time updates: small text files, published by the service between two
// database files, that change the categories ("content") or the score
// ("score") of single keys. A poll asks the service (the version exchange of
// qv_proto_db.h, on this module's own connection) whether a newer update
// exists, downloads it, checks its checksum and applies every line: to the
// RTU cache when the key is in the local database, otherwise to the result
// cache (Cache::update_content / update_score). Lookups try the RTU cache before
// the database.
//
// Update file lines: KEY [VALUE...], white-space separated. KEY is the 32
// hex digits of a URL key; a line that starts with '[' or with anything but
// a hex digit, or whose key is not 32 hex digits, is skipped. Content lines
// carry decimal values category * 256 + confidence (category 84: the
// score), at most QV_MAX_CATCONF pairs; score lines carry one decimal value,
// whose low 8 bits are the score (a score line without it is skipped).
// Values are unsigned decimal numbers of at most 32 bits; the first token
// that is not one ends the line's values.
//
// RtuLock (reader/writer) guards the RTU cache. It is held for one search
// and update or append per line, once per file for the sort, for emptying,
// and for reading during a lookup; never across I/O, a callback, or another
// module's call (the database lookup and the result-cache update happen
// before and after it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "proto/qv_proto_db.h"
#include "qvcsdk.h"

class Cache;
class Net;
class Proto;

// Told of every content line applied: the key and the update's answer.
// Called on the update thread with no lock held.
using qv_rtu_subscriber = void (*)(const uint64_t key[2], const qv_url_data* data);

// Copies lookup_mode and enable_rtu_score, prepares the connection (bound to
// net and proto; a null net: polls cannot connect), takes the result_cache
// whose answers the updates of keys outside the database correct (null:
// none; it must outlive qv_rtu_shutdown), and
// allocates the RTU cache when enable_db is set and rtu_cache_max is above 0
// ("Cannot allocate RTU cache: %s" and no cache when that fails). 0; -1 for
// a null params.
int qv_rtu_init(const qv_init_params* params, Net* net = nullptr, Proto* proto = nullptr,
                Cache* result_cache = nullptr);
// Closes the connection and frees the cache.
void qv_rtu_shutdown();

// 1 and the request filled (data with QV_FLAG_RTU, lcp, in domain mode also
// fqdn, status 1) when the RTU cache holds the key of req->lcp (in domain
// mode: of its host); 0 otherwise. Only the whole text is tried. Any thread.
int qv_rtu_lookup(qv_url_request* req);

void qv_rtu_set_subscriber(qv_rtu_subscriber subscriber);

// The database version the polls report, with update order 0. The loader
// calls it after every successful load; the cache is kept.
void qv_rtu_set_db_version(int major, int minor);

// One poll. 0 when it completed (whether or not the sequence goes on), -1
// when an exchange was already running or the version exchange failed. The
// announced update counts as done (the next poll reports its order) when its
// files were applied, or refused for their checksum, size or link; when a
// file did not arrive (connection, HTTP status, short body) the sequence ends
// and the next one asks for the same update again.
int qv_rtu_update();
// Starts a sequence and polls once; whether it goes on (IsUpdating).
int qv_rtu_start_update();
// Polls once if the sequence goes on; whether it still does.
int qv_rtu_next_update();
// Polls until the sequence ends, or a poll is refused because another one
// runs; then the sequence flag is cleared again, unless a sequence was
// already running when the call began.
void qv_rtu_update_loop();
// 1 while a sequence runs.
uint8_t qv_rtu_is_updating();

// As qv_db_abort, for this module's connection.
void qv_rtu_abort();

// ---- module-internal -------------------------------------------------------
// Exposed for the tests, the benchmark and qv_tool.

// Parses one update line (without its '\n'; the text need not be
// terminated). true with key and data (zeroed first) when the line is a
// record of that mode; false when it is to be skipped.
bool qv_rtu_parse_line(std::string_view line, qv_db_rtu_mode mode, uint64_t key[2], qv_url_data* data);

// Applies a whole update file of that mode, as a download does once its
// checksum matched: every line, then the sort that makes new records
// searchable ("Added %d content RTU record%s (%u)" / score). The text is
// split into lines as a download reads it, in pieces of chunk bytes (0: all
// at once). Returns the number of records appended.
int qv_rtu_apply_file(std::string_view text, qv_db_rtu_mode mode, size_t chunk = 0);

// Searchable records in the RTU cache.
uint32_t qv_rtu_cache_count();
// Poll sequences ended since the process started.
uint32_t qv_rtu_sequences();
