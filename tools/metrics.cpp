/*
 * Turns the daemon's control-socket replies into optional counters in a DaemonCounters, parses the
 * category table and the module state file, and renders them as Prometheus exposition text through
 * Writer. A field that no reply set stays empty, and render skips its family, while dns_filterd_up
 * is always written. read_small_file reads only regular files under a size cap. write_textfile
 * publishes the text by writing a hidden temporary file in the target directory, then fsyncing it
 * and renaming it over the .prom file.
 */
#include "metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <random>

#include "errno_text.h"
#include "unique_fd.h"

namespace metrics {

namespace {

// The reply texts of "statistic" and "cloud-db-status" (the second spelling
// of the disconnected state is the daemon's own).
constexpr std::string_view kScanned = "Total fqdn scan: ";
constexpr std::string_view kWhite = "White list: ";
constexpr std::string_view kBlack = "Black list: ";
constexpr std::string_view kCategory = "Category_";
constexpr std::string_view kConnected = "connected";
constexpr std::string_view kDisconnected = "disconneted";

// The state file's first line must equal this exactly.
constexpr std::string_view kKmodMagic = "dns_filter_kmod-state 1";

// from_chars accepts no sign, spaces or suffix, so "12" passes while "+12", " 12" and "12a" fail.
bool parse_u64(std::string_view text, uint64_t* out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

// A counter as the daemon prints it: "%d" of an unsigned 32-bit value.
bool parse_counter(std::string_view text, uint64_t* out) {
  int64_t v = 0;
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  // Negative values wrap back to the unsigned value: "-1" becomes 4294967295, and "-2147483648"
  // becomes 2147483648.
  if (v < INT32_MIN || v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Blanks are stripped from both ends, and a carriage return only from the end.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Calls fn for each line of text (without its newline).
template <typename Fn>
void for_each_line(std::string_view text, Fn fn) {
  // An empty text gives no calls, and a final newline gives no empty last line: "a\n\nb\n" yields
  // "a", "", "b".
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    fn(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// Builds the exposition text in memory; family must come before the samples of its name, and take
// leaves the writer empty.
class Writer {
 public:
  void family(std::string_view name, std::string_view type, std::string_view help) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }
  void sample(std::string_view name, uint64_t value, std::string_view labels = {}) {
    out_ += name;
    if (!labels.empty()) {
      out_ += '{';
      out_ += labels;
      out_ += '}';
    }
    out_ += ' ';
    out_ += std::to_string(value);
    out_ += '\n';
  }
  // A family of one sample.
  void single(std::string_view name, std::string_view type, std::string_view help, uint64_t value) {
    family(name, type, help);
    sample(name, value);
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace

// Each reply is tried against the three totals, then "Category_N: V" with N from 1 to kCategories
// stored at index N-1 (so "Category_7: 12" sets category_hits[6] to 12), then the exact status
// words. A reply that matches none changes nothing and returns false, and answered is set only by
// a reply that matches.
bool take_reply(std::string_view reply, DaemonCounters* c) {
  uint64_t v = 0;
  auto field = [&](std::string_view prefix, std::optional<uint64_t>* slot) {
    if (reply.substr(0, prefix.size()) != prefix || !parse_counter(reply.substr(prefix.size()), &v)) return false;
    *slot = v;
    return true;
  };
  bool known = field(kScanned, &c->scanned) || field(kWhite, &c->white_hits) || field(kBlack, &c->black_hits);
  if (!known && reply.substr(0, kCategory.size()) == kCategory) {
    std::string_view rest = reply.substr(kCategory.size());
    const size_t colon = rest.find(": ");
    uint64_t number = 0;
    if (colon != std::string_view::npos && parse_u64(rest.substr(0, colon), &number) && number >= 1 &&
        number <= kCategories && parse_counter(rest.substr(colon + 2), &v)) {
      c->category_hits[number - 1] = v;
      known = true;
    }
  }
  if (!known && (reply == kConnected || reply == kDisconnected)) {
    c->cloud_connected = reply == kConnected;
    known = true;
  }
  if (known) c->answered = true;
  return known;
}

// Takes the number before the first comma and the trimmed field after it, so "7, Gambling, x" maps
// 7 to "Gambling". Lines without a comma or with a number outside 1 to kCategories are skipped,
// and for a repeated number emplace keeps the first name.
std::map<int, std::string> parse_category_names(std::string_view table) {
  std::map<int, std::string> names;
  for_each_line(table, [&](std::string_view line) {
    const size_t comma = line.find(',');
    if (comma == std::string_view::npos) return;
    uint64_t number = 0;
    if (!parse_u64(trim(line.substr(0, comma)), &number) || number < 1 || number > kCategories) return;
    std::string_view name = line.substr(comma + 1);
    name = name.substr(0, name.find(','));  // the second field only
    name = trim(name);
    names.emplace(static_cast<int>(number), std::string(name));
  });
  return names;
}

std::optional<KmodState> parse_kmod_state(std::string_view text) {
  // The magic must be followed by a newline or by the end of the text, so "dns_filter_kmod-state
  // 12" is refused.
  if (text.substr(0, kKmodMagic.size()) != kKmodMagic ||
      (text.size() > kKmodMagic.size() && text[kKmodMagic.size()] != '\n')) {
    return std::nullopt;
  }
  struct Key {
    std::string_view name;
    uint64_t KmodState::*slot;
  };
  static constexpr Key kKeys[] = {
      {"updated", &KmodState::updated},       {"queries", &KmodState::queries},
      {"blocked", &KmodState::blocked},       {"passed", &KmodState::passed},
      {"failed_open", &KmodState::failed_open}, {"upstream_errors", &KmodState::upstream_errors},
      {"held", &KmodState::held},
  };
  KmodState state;
  bool ok = true;
  // The remaining text starts with the magic line's newline, so the first line seen is empty and
  // skipped. Unknown keys are ignored, a known key without a valid number rejects the whole file,
  // a repeated key keeps its last value, and absent keys keep KmodState's own initial values.
  for_each_line(text.substr(kKmodMagic.size()), [&](std::string_view line) {
    if (line.empty()) return;
    const size_t sp = line.find(' ');
    const std::string_view key = line.substr(0, sp);
    for (const Key& k : kKeys) {
      if (k.name != key) continue;
      if (sp == std::string_view::npos || !parse_u64(line.substr(sp + 1), &(state.*k.slot))) ok = false;
    }
  });
  if (!ok) return std::nullopt;
  return state;
}

// Escapes backslash, double quote and newline, the three characters a quoted label value cannot
// hold as they are.
std::string escape_label(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    if (ch == '\\') {
      out += "\\\\";
    } else if (ch == '"') {
      out += "\\\"";
    } else if (ch == '\n') {
      out += "\\n";
    } else {
      out += ch;
    }
  }
  return out;
}

std::string render(const DaemonCounters& c, const std::map<int, std::string>& names,
                   const std::optional<KmodState>& kmod) {
  Writer w;
  w.single("dns_filterd_up", "gauge", "Whether dns_filterd answered on its control socket (1) or not (0).",
           c.answered ? 1 : 0);
  if (c.scanned) {
    w.single("dns_filterd_queries_scanned_total", "counter", "Queries the daemon has received from the module.",
             *c.scanned);
  }
  if (c.white_hits) {
    w.single("dns_filterd_whitelist_hits_total", "counter", "Queries passed by a white-list entry.", *c.white_hits);
  }
  if (c.black_hits) {
    w.single("dns_filterd_blacklist_hits_total", "counter", "Queries blocked by a black-list entry.", *c.black_hits);
  }
  // The HELP and TYPE lines are written once, before the first category that has a value;
  // categories without a value get no sample.
  bool any_category = false;
  for (int i = 0; i < kCategories; ++i) {
    if (!c.category_hits[i]) continue;
    if (!any_category) {
      w.family("dns_filterd_category_hits_total", "counter",
               "Queries found bad by a selected category, by category number and name.");
      any_category = true;
    }
    const auto it = names.find(i + 1);
    const std::string labels = "category=\"" + std::to_string(i + 1) + "\",name=\"" +
                               escape_label(it != names.end() ? it->second : std::string_view{}) + "\"";
    w.sample("dns_filterd_category_hits_total", *c.category_hits[i], labels);
  }
  // This tests whether a status reply came at all, so a daemon that reported disconneted still
  // yields the sample with value 0.
  if (c.cloud_connected) {
    w.single("dns_filterd_cloud_connected", "gauge",
             "Whether the classification service answered the last lookup that reached it (1) or not (0).",
             *c.cloud_connected ? 1 : 0);
  }
  if (kmod) {
    w.single("dns_filter_kmod_queries_total", "counter", "Queries the module stand-in has received.",
             kmod->queries);
    w.single("dns_filter_kmod_blocked_total", "counter", "Queries answered with the fake answer.", kmod->blocked);
    w.single("dns_filter_kmod_passed_total", "counter", "Queries forwarded upstream after a verdict.",
             kmod->passed);
    w.single("dns_filter_kmod_failed_open_total", "counter",
             "Queries forwarded without a verdict (time-out or too many held).", kmod->failed_open);
    w.single("dns_filter_kmod_upstream_errors_total", "counter",
             "Queries the upstream resolver did not answer in time.", kmod->upstream_errors);
    w.single("dns_filter_kmod_held_queries", "gauge", "Queries waiting for a verdict when the state was written.",
             kmod->held);
    w.single("dns_filter_kmod_state_updated_timestamp_seconds", "gauge",
             "When the stand-in last wrote its state file (Unix time).", kmod->updated);
  }
  return w.take();
}

std::optional<std::string> read_small_file(const std::string& path, size_t max_bytes) {
  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
  // from waiting on a FIFO, which the S_ISREG test below then rejects.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // A file longer than max_bytes gives nothing rather than a truncated text; with a 4096 limit,
    // a 5000-byte file fails on its second read.
    if (text.size() > max_bytes) return std::nullopt;
  }
  return text;
}

bool write_textfile(const std::string& dir, const std::string& name, const std::string& text) {
  std::random_device rd;
  // A leading dot: the textfile collector reads only names ending in .prom.
  char tmp_name[64];
  (void)std::snprintf(tmp_name, sizeof tmp_name, "/.%s.%08x.tmp", name.c_str(), rd());
  const std::string tmp = dir + tmp_name;
  const std::string target = dir + "/" + name;
  // O_EXCL makes creation fail rather than reuse a file that already has this name.
  const Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.valid()) {
    (void)std::fprintf(stderr, "dns_filter_tool: %s: %s\n", tmp.c_str(), ErrnoText(errno).c_str());
    return false;
  }
  const char* p = text.data();
  size_t left = text.size();
  bool ok = true;
  while (ok && left > 0) {
    const ssize_t n = ::write(fd.get(), p, left);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 is treated as a failure, so the loop cannot spin without progress.
    if (n <= 0) {
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The mode asked for at creation is cut by the umask; the collector runs
  // as another user and must read the file.
  ok = ok && ::fchmod(fd.get(), 0644) == 0 && ::fsync(fd.get()) == 0;
  // The rename stays within one directory, so readers see either the old file or the complete new
  // one. On any failure, the temporary file is removed.
  if (ok && ::rename(tmp.c_str(), target.c_str()) == 0) return true;
  (void)std::fprintf(stderr, "dns_filter_tool: writing %s: %s\n", target.c_str(), ErrnoText(errno).c_str());
  ::unlink(tmp.c_str());
  return false;
}

}  // namespace metrics
