// The daemon's counters in the Prometheus text exposition format (0.0.4),
// for `dns_filter_tool metrics`: built from the replies of the existing
// control commands ("statistic all", "cloud-db-status"), the category name
// table, and the state file of the kernel-module stand-in, so that neither
// the control protocol nor the daemon changes.
//
// Everything here is pure text handling, apart from the file readers and the
// textfile writer at the end.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace metrics {

// Category numbers run 1..kCategories (the daemon's CATEGORY_MAX).
inline constexpr int kCategories = 200;

// What "statistic all" and "cloud-db-status" told. A counter the replies
// did not carry stays empty and is left out of the output.
struct DaemonCounters {
  bool answered = false;  // any reply at all
  std::optional<uint64_t> scanned, white_hits, black_hits;
  std::array<std::optional<uint64_t>, kCategories> category_hits{};
  std::optional<bool> cloud_connected;
};

// Folds one reply into counters; false when the text is none of the known
// replies (it is then ignored). The daemon prints its unsigned 32-bit
// counters through a signed int, so a negative number is read back modulo
// 2^32.
bool take_reply(std::string_view reply, DaemonCounters* counters);

// Category names by number, from the `number,name` lines of the category
// table (the first line for a number wins; blanks around the number and a
// trailing CR are ignored; lines that do not parse are skipped).
std::map<int, std::string> parse_category_names(std::string_view table);

// The stand-in's counters, from its state file (format in
// docs/dns_filter_kmod-state.md): `key value` lines, unsigned decimal values;
// nullopt when the text does not start with "dns_filter_kmod-state 1" or a
// known key has a bad value. Unknown keys are skipped.
struct KmodState {
  uint64_t updated = 0;  // Unix time of the write, seconds
  uint64_t queries = 0, blocked = 0, passed = 0, failed_open = 0, upstream_errors = 0, held = 0;
};
std::optional<KmodState> parse_kmod_state(std::string_view text);

// The exposition text: the daemon's families (dns_filterd_up always; the
// rest when the daemon answered), then the stand-in's when kmod is given.
std::string render(const DaemonCounters& counters, const std::map<int, std::string>& names,
                   const std::optional<KmodState>& kmod);

// A label value with \, " and newline escaped as the format requires.
std::string escape_label(std::string_view value);

// Reads a whole small file; nullopt when it cannot be read or is longer
// than max_bytes (the files read here are small by design).
std::optional<std::string> read_small_file(const std::string& path, size_t max_bytes);

// Writes text to DIR/name atomically: a temporary file in DIR, flushed to
// disk, renamed over the target, so a collector never reads half a file.
// The file is world-readable (0644): it holds counters only. False after
// saying why on stderr.
bool write_textfile(const std::string& dir, const std::string& name, const std::string& text);

}  // namespace metrics
