// The daemon's diagnostics: the size-capped debug file, and the two
// reachability messages of the platform event log.
#pragma once

#include <cstddef>
#include <ctime>

// Appends "[<ctime>]" and the formatted message to the debug file
// ("/tmp/dns_filter.log" under the root), replacing the file once it holds
// 5 MiB. The message brings its own line feed. Never fails visibly; callable
// from any thread, also while the caller holds one of the daemon's mutexes.
// An entry is dropped rather than waits long: when the file's advisory lock
// is held by another process for more than a moment, "Error flock log file"
// goes to standard error instead.
void dns_filter_debug(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

class LogSink;
// Sends the debug entries to sink instead of the file (nullptr: back to the
// file): each line of an entry on its own at LOG_INFO, without the stamp.
// Batches do not apply there. Called by main before any thread; the sink
// must outlive every later entry.
void dns_filter_debug_set_sink(LogSink* sink);

// While one lives on a thread, that thread's entries are collected (each with
// its own stamp, in order) and appended with one write when the outermost one
// ends (or at dns_filter_debug_flush). Handling one query writes several
// entries; this takes the file lock and pays the write once per query instead
// of once per entry. Batches nest: a completion that runs inside the lookup
// call of the query that submitted it joins that query's batch.
class DebugBatch {
 public:
  DebugBatch();
  ~DebugBatch();
  DebugBatch(const DebugBatch&) = delete;
  DebugBatch& operator=(const DebugBatch&) = delete;
};

// Writes the calling thread's collected entries now (nothing when none are
// waiting); an open batch goes on collecting. A verdict is written after
// this, so a query's debug lines are in the file before its verdict leaves.
void dns_filter_debug_flush();

// Sends one message (at most 1023 characters) to the platform event log with
// the DNS filter's source and facility at informational priority.
void dns_filter_keslog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
#define DNS_FILTER_KESLOG(...) dns_filter_keslog(__VA_ARGS__)

// "[Sun Jan  4 09:05:03 2026]" for t in local time (ctime's form without its
// line feed) into out; the length written. Thread-safe.
size_t dns_filter_debug_stamp(time_t t, char* out, size_t size);

inline constexpr char DBG_FILE_NAME[] = "/tmp/dns_filter.log";
inline constexpr long DBG_FILE_SIZE = 5L * 1024 * 1024;
