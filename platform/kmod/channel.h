// The stand-in's side of the channel to the daemon: the three FIFOs that play
// the module's proc files, the query record it writes and the settings
// record it reads. The record layouts are shared with
// the daemon (platform/common/dns_filter_records.h).
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "dns_filter_records.h"
#include "net.h"

namespace kmod {

// What the daemon's settings records say. The initial values are the
// daemon's own before its configuration is read: nothing is blocked until a
// record says so.
struct KmodSettings {
  int fake_ttl = 3600;  // seconds; a negative value gives fake answers a TTL of 0
  int logging = 0;      // non-zero: one log line per blocked query
  int block = 0;        // non-zero: answer bad names with a fake answer
  int debug_level = 0;  // DNS_FILTER_DBG_LEVEL_NONE .. _INFO, clamped to that range
};

// One settings record: the text "%d %d %d %d" (fake_ttl, logging, block,
// debug level), NUL-terminated within the record. true with *out replaced;
// false, *out untouched, for anything else (the record is ignored).
bool parse_settings(std::span<const std::byte> record, KmodSettings* out);

// Makes the FIFO at path (mode 0600, parent folders as needed) unless a FIFO
// is already there. 0, or -1 with errno set (EEXIST: something else is there).
[[nodiscard]] int make_channel(const std::string& path);

// Opens a channel FIFO read-write and non-blocking: neither side then waits
// for the other to open, and our writes never fail for want of a reader.
Fd open_channel(const std::string& path);

}  // namespace kmod
