// The stand-in's counters in a small text file that monitoring reads
// (docs/dns_filter_kmod-state.md describes the format): rewritten whole
// through a temporary file and a rename, so a reader never sees a mixture.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

namespace kmod {

// Under the root, like every other path of the stand-in.
inline constexpr char KMOD_STATE_PATH[] = "/var/run/dns_filter_kmod.state";
// How often the running stand-in rewrites the file: often enough for a
// scrape interval of 15 s, rare enough to cost nothing on flash-less /var/run.
inline constexpr std::chrono::seconds KMOD_STATE_INTERVAL{5};
// The longest text a reader accepts; ours stays far below it.
inline constexpr size_t KMOD_STATE_MAX_BYTES = 4096;

struct KmodStateCounters {
  uint64_t queries = 0;          // got a packet ID (one query record each)
  uint64_t blocked = 0;          // answered with the fake answer
  uint64_t passed = 0;           // forwarded after a verdict that did not block
  uint64_t failed_open = 0;      // forwarded without a verdict
  uint64_t upstream_errors = 0;  // the upstream did not answer in time
  uint64_t held = 0;             // waiting for a verdict now
};

// The file's text for these counters, written at `updated`.
std::string state_text(const KmodStateCounters& c, std::time_t updated);

// Writes the text to path atomically: a temporary file beside it (mkstemp,
// mode 0644: monitoring runs as another user), then a rename over it. The
// folder is made when missing. 0, or -1 with errno set (nothing replaced,
// no temporary file left).
int write_state_file(const std::string& path, const std::string& text);

// The last settings record the daemon sent, kept across restarts of the
// stand-in: the daemon sends one only at its own start and on a reload, so a
// stand-in restarted under a running daemon would otherwise filter with its
// defaults (nothing blocked, the default TTL) until the next reload.
inline constexpr char KMOD_SETTINGS_PATH[] = "/var/run/dns_filter_kmod.settings";

}  // namespace kmod
