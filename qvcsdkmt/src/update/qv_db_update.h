// Keeping the local database current: the version exchange with the
// service, the download of an announced file into the database directory,
// its checksum (MD5 in URL mode, SHA-256 in domain mode) and the hand-over
// to the loader (qv_db.h).
//
// The download and the checks run without DbLock; only the loader's swap
// touches the published database. The exchange runs on the module's own
// connection, one at a time (qv_db_conn.h); it belongs to the update thread,
// and qv_db_abort lets the client's shutdown cut it short.
#pragma once

#include <cstddef>
#include <cstdint>

#include "proto/qv_proto_db.h"

class Net;
class Proto;

// The largest database file a download accepts, in bytes. The loader keeps
// about as many bytes in memory as the file has, and a database of a million
// records is about 20 MiB: a larger announcement is a fault (or a forgery)
// that must not fill the device's storage or memory. Above it the download is
// refused before anything is written ("Database file %s too large: %d bytes").
inline constexpr int QV_DB_MAX_FILE = 256 << 20;

// One version exchange and, when a new file is due, one download. 0 when the
// exchange completed (see req->update_available), -1 on failure. req's
// callback, if any, is called exactly once with 0 or -1, except when the
// exchange is refused because one is already running (or the client is
// stopping): then -1 and no callback. When the reply cannot be read the
// result is 0 with a callback (it was told) and -1 without one.
// The announced file_name must be a plain file name ("Invalid database file
// name: %s" otherwise): it is stored in the database directory and nowhere
// else. A download is due when the announced version differs from the one
// reported (the published database's, else the last one loaded). It is
// written to a file created new beside the target (the target's name plus
// ".download"), checked, and only then renamed to the target; a download that
// fails in any way leaves no file behind. A file already at the target whose
// checksum matches is taken without a download.
int qv_db_update(qv_db_request* req);

// The update thread's entry: qv_db_update on a request of its own, then the
// load of a new file ("Error updating database file", "Error opening database
// file %s", "Error loading database %s"). 0, or -1 when a step failed. The
// version counts as current only once its file has loaded: a verified file
// that failed to load is loaded again at the next call.
int qv_db_update_and_load();

// An exchange is running (any thread, no lock).
int qv_db_query_active();

// 0 when the file's digest, as lower-case hex, equals checksum exactly; -1
// when it differs, the file cannot be read, or an argument is null. Reads
// in 4096-byte blocks.
int md5_verify_checksum(const char* path, const char* checksum);
int sha256_verify_checksum(const char* path, const char* checksum);

// From the thread that stops the client, before it joins the update thread:
// the exchange in progress ends at its next (or current) network wait, and
// no new one starts until qv_db_update_init.
void qv_db_abort();

// ---- module-internal -------------------------------------------------------

// Prepare the update connection (bound to net and proto; a null net:
// downloads cannot connect) and forget the loaded version (0), and close that connection. Called by the client's start
// and shutdown, after qv_db_init and before qv_db_shutdown.
int qv_db_update_init(Net* net = nullptr, Proto* proto = nullptr);
void qv_db_update_shutdown();
// Completed runs of qv_db_update_and_load since the process started.
uint32_t qv_db_update_cycles();
