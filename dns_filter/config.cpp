#include "config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "c_handles.h"
#include "control.h"
#include "daemon_state.h"
#include "debug.h"
#include "lists.h"
#include "paths.h"
#include "unique_fd.h"
#include "write_all.h"

namespace {

FilterSettings& settings() { return daemon_state().settings; }

// One fgets() worth: the management layer's lines are short, and a longer
// line is taken in pieces, each as a line of its own.
constexpr int CONFIG_LINE_LEN = 512;
constexpr int CATEGORY_VALUE_LEN = 512;

// Every value of the kernel settings record is kept in a range whose widest
// text, "604800 1 1 3", fits the record's 15 characters: a cut text would be
// refused by the module, and with it every later record.
constexpr int kTtlMin = 0;
constexpr int kTtlMax = FAKE_TTL_MAX;
static_assert(sizeof "604800 1 1 3" <= DNS_FILTER_CONFIG_LEN);

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The next piece of text between separators; runs of separators count as
// one and leading ones are skipped, so "==x" yields "x". Empty when nothing
// but separators is left.
std::string_view next_piece(std::string_view& text, std::string_view separators) {
  const size_t start = text.find_first_not_of(separators);
  if (start == std::string_view::npos) {
    text = {};
    return {};
  }
  text.remove_prefix(start);
  const size_t end = std::min(text.find_first_of(separators), text.size());
  const std::string_view piece = text.substr(0, end);
  text.remove_prefix(end);
  return piece;
}

// "%d" as scanf reads it: white space, a sign, at least one digit. Values
// beyond int saturate instead of overflowing. Consumes what it read.
bool scan_int(std::string_view& text, int& out) {
  size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const size_t digits = i;
  long long v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (v <= static_cast<long long>(INT_MAX) + 1) v = v * 10 + (text[i] - '0');
  }
  if (i == digits) return false;
  if (negative) v = -v;
  out = static_cast<int>(std::max<long long>(INT_MIN, std::min<long long>(INT_MAX, v)));
  text.remove_prefix(i);
  return true;
}

// atoi: a value without digits is 0.
int to_int(std::string_view text) {
  int v = 0;
  return scan_int(text, v) ? v : 0;
}

// "%d:%d"
bool scan_hour_min(std::string_view text, int& hour, int& min) {
  if (!scan_int(text, hour)) return false;
  if (text.empty() || text.front() != ':') return false;
  text.remove_prefix(1);
  return scan_int(text, min);
}

// Removes every line naming dns_filter and, with proceed on, appends the
// daily flush line. Done in-process and replaced through a rename, so cron
// never reads a half-written file and no shell command is built from a path.
void update_crontab() {
  const std::string path = dnsf_path(CRONTAB_FILE);
  std::string content;
  struct stat st {};
  bool existed = false;
  if (FilePtr in{std::fopen(path.c_str(), "r")}) {
    existed = fstat(fileno(in.get()), &st) == 0;
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, in.get())) > 0) content.append(buf, n);
    if (std::ferror(in.get())) {
      // Rewriting from a part would drop the lines never read.
      dns_filter_debug("Can not update crontab(%s)\n", path.c_str());
      return;
    }
  }
  std::string kept;
  for (size_t pos = 0; pos < content.size();) {
    const size_t end = std::min(content.find('\n', pos), content.size() - 1) + 1;
    const std::string_view line(content.data() + pos, end - pos);
    if (line.find("dns_filter") == std::string_view::npos) kept += line;
    pos = end;
  }
  if (settings().proceed.load(std::memory_order_relaxed) == 1) {
    // A kept last line without its line feed would otherwise swallow ours.
    if (!kept.empty() && kept.back() != '\n') kept += '\n';
    char entry[CONFIG_LINE_LEN];
    (void)std::snprintf(entry, sizeof entry, "%d %d * * * root %s flush_proceed\n",
                  settings().flush_proceed_min.load(std::memory_order_relaxed),
                  settings().flush_proceed_hour.load(std::memory_order_relaxed), FLUSH_SCRIPT);
    kept += entry;
  }

  std::string tmp = path + ".XXXXXX";
  Fd fd(mkstemp(tmp.data()));
  if (!fd.valid()) {
    dns_filter_debug("Can not update crontab(%s)\n", path.c_str());
    return;
  }
  bool ok = fchmod(fd.get(), existed ? st.st_mode & 07777 : 0644) == 0;
  if (existed) {
    // Keep the owner cron expects; this needs the privilege the daemon has
    // on the device, and is not worth failing for elsewhere.
    [[maybe_unused]] const int owner_kept = fchown(fd.get(), st.st_uid, st.st_gid);
  }
  ok = ok && write_all(fd.get(), kept.data(), kept.size());
  ok = ok && fsync(fd.get()) == 0;
  // Closed by hand: its result says whether the content reached the file.
  ok = (::close(fd.release()) == 0) && ok;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    dns_filter_debug("Can not update crontab(%s)\n", path.c_str());
  }
}

// What one known key does with its value. value is null when the line has
// none. False stops the load.
using Apply = bool (*)(const char* key, const char* value);

bool apply_category(const char*, const char* value) {
  update_check_category_idx(value);
  return true;
}

bool apply_category_risk(const char*, const char* value) {
  settings().category_risk = to_int(value);
  return true;
}

bool apply_action(const char*, const char* value) {
  (void)std::snprintf(settings().action, sizeof settings().action, "%s", value);
  settings().block = std::strcmp(value, "pass") == 0 ? 0 : 1;
  write_kernel_settings();
  return true;
}

bool apply_white_list(const char* key, const char* value) {
  if (value != nullptr) {
    dns_filter_debug("update white list\n");
  } else {
    dns_filter_debug("%s's value is null\n", key);
  }
  update_customized_list(WHT_LIST);
  return true;
}

bool apply_black_list(const char* key, const char* value) {
  if (value != nullptr) {
    dns_filter_debug("update black list\n");
  } else {
    dns_filter_debug("%s's value is null\n", key);
  }
  update_customized_list(BLK_LIST);
  return true;
}

bool apply_fake_ttl(const char* key, const char* value) {
  const int ttl = to_int(value);
  const int clamped = std::clamp(ttl, kTtlMin, kTtlMax);
  if (clamped != ttl) dns_filter_debug("%s %d is out of %d..%d, use %d\n", key, ttl, kTtlMin, kTtlMax, clamped);
  settings().fake_ttl = clamped;
  write_kernel_settings();
  return true;
}

bool apply_logging(const char*, const char* value) {
  settings().logging = std::strcmp(value, "yes") == 0 ? 1 : 0;
  write_kernel_settings();
  return true;
}

bool apply_query_failed_max(const char*, const char* value) {
  settings().query_failed_max = to_int(value);
  return true;
}

bool apply_bypass_time(const char*, const char* value) {
  settings().bypass_time = to_int(value);
  return true;
}

bool apply_cloud_cache_size(const char*, const char* value) {
  const int size = to_int(value);
  const int current = settings().cloud_cache_size.load(std::memory_order_relaxed);
  if (size < 0) {
    // The client takes the size as an unsigned count: a negative one would
    // ask it for an enormous cache on the next restart.
    dns_filter_debug("Cloud_cache_size %d is negative, keep %d\n", size, current);
    return true;
  }
  if (size != current) settings().restart_velkor_cache = 1;
  settings().cloud_cache_size = size;
  return true;
}

bool apply_proceed(const char*, const char* value) {
  if (std::strcmp(value, "yes") == 0) {
    settings().proceed = 1;
  } else {
    clear_proceed();
    settings().proceed = 0;
  }
  return true;
}

bool apply_flush_proceed_time(const char* key, const char* value) {
  int hour = 0;
  int min = 0;
  if (!scan_hour_min(value, hour, min)) {
    dns_filter_debug("Get %s's hour/min failed\n", key);
    return false;
  }
  // The two numbers become the minute and hour fields of a crontab line,
  // where a value out of range would break the line or the whole table.
  if (hour < 0 || hour > 23 || min < 0 || min > 59) {
    dns_filter_debug("%s %d:%d is out of 0..23:0..59, keep %d:%d\n", key, hour, min,
                     settings().flush_proceed_hour.load(std::memory_order_relaxed),
                     settings().flush_proceed_min.load(std::memory_order_relaxed));
    return true;
  }
  settings().flush_proceed_hour = hour;
  settings().flush_proceed_min = min;
  return true;
}

struct Setting {
  std::string_view key;
  bool value_optional;  // the list keys reload their list either way
  Apply apply;
};

constexpr Setting kSettings[] = {
    {"Category", false, apply_category},
    {"Category_risk", false, apply_category_risk},
    {"Action", false, apply_action},
    {"Whitelist_profile", true, apply_white_list},
    {"Blacklist_profile", true, apply_black_list},
    {"Fake_dns_response_ttl", false, apply_fake_ttl},
    {"Logging", false, apply_logging},
    {"Query_failed_max", false, apply_query_failed_max},
    {"Bypass_time", false, apply_bypass_time},
    {"Cloud_cache_size", false, apply_cloud_cache_size},
    {"Proceed", false, apply_proceed},
    {"Flush_proceed_time", false, apply_flush_proceed_time},
};

// Applies one line (a piece of at most CONFIG_LINE_LEN - 1 characters).
// False stops the load.
bool apply_line(const char* line) {
  std::string_view rest = line;
  const std::string key(next_piece(rest, "=\n"));
  if (key.empty()) {
    dns_filter_debug("Can not get setting's name\n");
    return false;
  }
  const std::string_view value_piece = next_piece(rest, "=\n");
  const std::string value(value_piece);
  const char* value_text = value_piece.empty() ? nullptr : value.c_str();

  for (const Setting& s : kSettings) {
    if (s.key != key) continue;
    if (value_text == nullptr && !s.value_optional) {
      dns_filter_debug("Can not get %s's value\n", key.c_str());
      return false;
    }
    return s.apply(key.c_str(), value_text);
  }
  dns_filter_debug("Can not find setting's name(%s)\n", key.c_str());
  return true;
}

// The configuration file, if it is a regular file reached without a link.
// It lives in a world-writable folder: a FIFO planted there would hold
// start-up, or the signal thread for good, in a plain open or read, and a
// link would let someone else choose what is read.
FilePtr open_config_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (!fd.valid()) return nullptr;
  struct stat st;
  FilePtr file;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) file.reset(::fdopen(fd.get(), "r"));
  // fdopen takes the descriptor only when it succeeds.
  if (file) (void)fd.release();
  return file;
}

}  // namespace

int load_config(CrontabUpdate crontab) {
  const std::string path = dnsf_path(CONFIG_FILE);
  FilePtr file = open_config_file(path);
  if (!file) {
    dns_filter_debug("Can not open config file(%s)\n", path.c_str());
    return 0;
  }
  char buf[CONFIG_LINE_LEN];
  while (std::fgets(buf, sizeof buf, file.get()) != nullptr) {
    dns_filter_debug("buf is %s", buf);
    if (!apply_line(buf)) return 0;
  }
  // A read error is not the end of the file: the rest of it was never seen.
  if (std::ferror(file.get())) {
    dns_filter_debug("Can not read config file(%s)\n", path.c_str());
    return 0;
  }
  if (crontab == CrontabUpdate::update) update_crontab();
  return 1;
}

void update_check_category_idx(const char* category) {
  for (auto& c : settings().check_category_idx) c.store(0, std::memory_order_relaxed);
  if (category == nullptr || std::strcmp(category, "0") == 0) return;
  if (std::strcmp(category, "all") == 0) {
    for (auto& c : settings().check_category_idx) c.store(1, std::memory_order_relaxed);
    return;
  }
  std::string_view rest(category, strnlen(category, CATEGORY_VALUE_LEN - 1));
  for (std::string_view piece = next_piece(rest, ","); !piece.empty(); piece = next_piece(rest, ",")) {
    const int n = to_int(piece);
    if (n >= 1 && n <= CATEGORY_MAX) {
      settings().check_category_idx[n - 1].store(1, std::memory_order_relaxed);
    } else {
      dns_filter_debug("The input value must be 1 <= x <= %d and format is 1,20,109,...\n", CATEGORY_MAX);
    }
  }
}

void print_dns_filter_config() {
  for (int i = 0; i < CATEGORY_MAX; ++i) {
    dns_filter_debug("check_category_idx[%d] = %d\n", i + 1,
                     settings().check_category_idx[i].load(std::memory_order_relaxed));
  }
  dns_filter_debug("category_risk = %d\n", settings().category_risk.load(std::memory_order_relaxed));
  dns_filter_debug("action = %s\n", settings().action);
  dns_filter_debug("fake_ttl = %d\n", settings().fake_ttl.load(std::memory_order_relaxed));
  dns_filter_debug("logging = %d\n", settings().logging.load(std::memory_order_relaxed));
  dns_filter_debug("cloud_cache_size = %d\n", settings().cloud_cache_size.load(std::memory_order_relaxed));
}

void write_kernel_settings() {
  // 0 is the table's "never opened", not standard input.
  if (daemon_state().channels.config_fd <= 0) return;
  dns_filter_config_t record{};
  // Each value is in its range already; clamped here again so the text can
  // never outgrow the record, whoever set the value.
  (void)std::snprintf(record.text, sizeof record.text, "%d %d %d %d",
                std::clamp(settings().fake_ttl.load(std::memory_order_relaxed), kTtlMin, kTtlMax),
                std::clamp(settings().logging.load(std::memory_order_relaxed), 0, 1),
                std::clamp(settings().block.load(std::memory_order_relaxed), 0, 1),
                std::clamp(settings().kernel_dbg_lvl.load(std::memory_order_relaxed), int{DNS_FILTER_DBG_LEVEL_NONE},
                           int{DNS_FILTER_DBG_LEVEL_INFO}));
  // The module takes the record or not; there is nobody to tell.
  [[maybe_unused]] const ssize_t written = write(daemon_state().channels.config_fd, &record, sizeof record);
}
