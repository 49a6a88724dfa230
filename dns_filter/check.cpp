#include "check.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "config.h"
#include "debug.h"
#include "errno_text.h"
#include "lifecycle.h"
#include "lists.h"
#include "log_sink.h"
#include "paths.h"
#include "unique_fd.h"

namespace {

// The loaders' debug lines, kept instead of written.
class Recorder : public LogSink {
 public:
  void write(int, std::string_view line) override { lines.emplace_back(log_sink_trim(line)); }
  std::vector<std::string> lines;
};

struct Report {
  FILE* out;
  int problems = 0;
  int warnings = 0;
  void problem(const std::string& what) {
    (void)std::fprintf(out, "problem: %s\n", what.c_str());
    ++problems;
  }
  void warning(const std::string& what) {
    (void)std::fprintf(out, "warning: %s\n", what.c_str());
    ++warnings;
  }
  void found(const std::string& what) { (void)std::fprintf(out, "%s\n", what.c_str()); }
};

bool text_has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// "list(1)" and "list(2)" in the loaders' lines, as people say it.
std::string readable(std::string line) {
  for (const auto& [code, name] : {std::pair{"list(1)", "white list"}, std::pair{"list(2)", "black list"}}) {
    for (size_t at = line.find(code); at != std::string::npos; at = line.find(code, at)) {
      line.replace(at, std::strlen(code), name);
    }
  }
  return line;
}

std::string mode_text(mode_t m) {
  char buf[8];
  (void)std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m & 07777));
  return buf;
}

enum class Need { required, optional };
// Whether the daemon follows a symbolic link at the file's path.
enum class Links { follow, refuse };

// Looks at one file before its loader does: whether it is there, a regular
// file, readable, and safe to trust (owned by root or by us, writable by
// nobody else). False when the file is missing or cannot be used.
bool inspect(Report& r, const char* what, const std::string& path, Need need, Links links,
             const char* when_missing = nullptr) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      if (need == Need::required) {
        r.problem(std::string(what) + " " + path + " is missing");
      } else if (when_missing != nullptr) {
        r.found(std::string(what) + " " + path + ": missing, " + when_missing);
      }
    } else {
      r.problem(std::string(what) + " " + path + " cannot be examined: " + ErrnoText(errno).c_str());
    }
    return false;
  }
  if (S_ISLNK(st.st_mode)) {
    if (links == Links::refuse) {
      r.problem(std::string(what) + " " + path + " is a symbolic link, which the daemon does not follow");
      return false;
    }
    if (::stat(path.c_str(), &st) != 0) {
      r.problem(std::string(what) + " " + path + " is a link to nothing: " + ErrnoText(errno).c_str());
      return false;
    }
  }
  if (!S_ISREG(st.st_mode)) {
    r.problem(std::string(what) + " " + path + " is not a regular file");
    return false;
  }
  if (const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)); !fd.valid()) {
    r.problem(std::string(what) + " " + path + " is unreadable: " + ErrnoText(errno).c_str());
    return false;
  }
  // The daemon runs as root and acts on what these say; someone else who
  // can change one steers it.
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    r.problem(std::string(what) + " " + path + " is unsafe: owned by uid " + std::to_string(st.st_uid) +
              ", neither root nor the daemon's user");
  } else if ((st.st_mode & S_IWOTH) != 0 ||
             ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0 && st.st_gid != ::getegid())) {
    // A group of root's or our own is as trusted as the owner.
    r.problem(std::string(what) + " " + path + " is unsafe: writable by others (mode " + mode_text(st.st_mode) + ")");
  }
  return true;
}

// The loaders' lines that are problems: each one stops a start.
constexpr std::string_view kStops[] = {"Can not get setting's name", "'s value", "'s hour/min failed",
                                       "Can not open config file", "Can not read config file", "Credentials missing",
                                       "Error opening"};
// The ones a start accepts but an operator wants to hear of.
constexpr std::string_view kOdd[] = {"Can not find setting's name", " is out of ", "is negative, keep",
                                     "The input value must be",     "never matches", "is full at line",
                                     "unknown setting",             "bad value",     "line without '='"};

// Sorts the loaders' lines into problems and warnings. The configuration
// loader logs each line it reads ("buf is ..."), so what follows one is
// about that line and is said with its number.
void classify(Report& r, const std::vector<std::string>& all) {
  unsigned config_line = 0;
  for (const std::string& raw : all) {
    if (raw.starts_with("buf is ")) {
      ++config_line;
      continue;
    }
    // List lines carry no line number of their own; their entries are theirs.
    const bool about_config_line = config_line > 0 && !raw.starts_with("list(") && !raw.starts_with("insert new");
    const std::string line =
        about_config_line ? "configuration line " + std::to_string(config_line) + ": " + raw : raw;
    bool done = false;
    for (std::string_view s : kStops) {
      if (!done && text_has(line, s)) {
        r.problem(readable(line));
        done = true;
      }
    }
    for (std::string_view s : kOdd) {
      if (done || !text_has(line, s)) continue;
      if (text_has(line, "Can not find setting's name(")) {
        const size_t open = line.find("name(") + 4;
        r.warning("configuration line " + std::to_string(config_line) + ": unknown key " +
                  line.substr(open + 1, line.size() - open - 2) + " (ignored)");
      } else {
        r.warning(readable(line));
      }
      done = true;
    }
  }
}

// Whether OpenSSL takes the file as a CA bundle, as the client's start does
// (a file it cannot load stops the client from starting).
bool loads_as_ca_bundle(const std::string& path) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return false;
  const bool ok = SSL_CTX_load_verify_file(ctx, path.c_str()) == 1;
  SSL_CTX_free(ctx);
  ERR_clear_error();
  return ok;
}

size_t count_prefixed(const std::vector<std::string>& lines, std::string_view prefix) {
  size_t n = 0;
  for (const std::string& l : lines) n += std::string_view(l).starts_with(prefix) ? 1 : 0;
  return n;
}

}  // namespace

int dns_filter_check(FILE* out) {
  Report r{out};
  Recorder rec;
  dns_filter_debug_set_sink(&rec);
  r.found("checking the files of dns_filterd under " + (dnsf_root().empty() ? std::string("/") : dnsf_root()));

  // Deployment settings: optional (defaults), read first as at a start.
  const std::string settings_path = dnsf_path(SETTINGS_FILE);
  if (inspect(r, "deployment settings", settings_path, Need::optional, Links::follow, "the defaults apply")) {
    daemon_settings s;
    if (load_daemon_settings(&s) != 0) {
      r.problem("deployment settings " + settings_path + " cannot be read: " + ErrnoText(errno).c_str());
    } else {
      r.found("deployment settings " + settings_path + ": server " + s.server + ":" + std::to_string(s.server_port) +
              (s.proxy != 0 ? ", through the proxy " + std::string(s.proxy_server) + ":" + std::to_string(s.proxy_port)
                            : std::string(", no proxy")));
    }
  }
  classify(r, rec.lines);
  rec.lines.clear();

  const std::string credentials_path = dnsf_path(CREDENTIALS_FILE);
  if (inspect(r, "credentials", credentials_path, Need::required, Links::follow)) {
    qv_init_params p{};
    if (read_credentials(credentials_path.c_str(), &p) == 0) {
      r.found("credentials " + credentials_path + ": OEM ID, device ID and unit ID present");
    }
    classify(r, rec.lines);
    rec.lines.clear();
  }

  const std::string ca_path = dnsf_path(CA_FILE);
  if (inspect(r, "CA bundle", ca_path, Need::required, Links::follow)) {
    if (loads_as_ca_bundle(ca_path)) {
      r.found("CA bundle " + ca_path + ": loads");
    } else {
      r.problem("CA bundle " + ca_path + " holds no certificate that can be loaded");
    }
  }

  const std::string white_path = dnsf_path(WHT_LIST_FILE), black_path = dnsf_path(BLK_LIST_FILE);
  const bool have_white = inspect(r, "white list", white_path, Need::optional, Links::follow);
  const bool have_black = inspect(r, "black list", black_path, Need::optional, Links::follow);

  const std::string config_path = dnsf_path(CONFIG_FILE);
  if (inspect(r, "configuration", config_path, Need::required, Links::refuse)) {
    const int loaded = load_config(CrontabUpdate::leave);
    const size_t read = count_prefixed(rec.lines, "buf is ");
    if (loaded != 0) r.found("configuration " + config_path + ": " + std::to_string(read) + " lines applied");
    const bool white_loaded = count_prefixed(rec.lines, "update white list") + count_prefixed(rec.lines, "Whitelist_profile's value is null") > 0;
    const bool black_loaded = count_prefixed(rec.lines, "update black list") + count_prefixed(rec.lines, "Blacklist_profile's value is null") > 0;
    for (const auto& [name, path, have, loaded_list, code, key] :
         {std::tuple{"white list", white_path, have_white, white_loaded, "insert new list(1)", "Whitelist_profile"},
          std::tuple{"black list", black_path, have_black, black_loaded, "insert new list(2)", "Blacklist_profile"}}) {
      if (!loaded_list) {
        r.found(std::string(name) + " " + path + ": not loaded (the configuration has no " + key + " line)");
      } else {
        r.found(std::string(name) + " " + path + ": " + std::to_string(count_prefixed(rec.lines, code)) +
                " entries loaded" + (have ? "" : " (no file: the list is empty)"));
      }
    }
    classify(r, rec.lines);
    if (loaded == 0 && r.problems == 0) r.problem("configuration " + config_path + " stops loading");
  }
  dns_filter_debug_set_sink(nullptr);
  (void)std::fprintf(out, "%d problem%s, %d warning%s\n", r.problems, r.problems == 1 ? "" : "s", r.warnings,
                     r.warnings == 1 ? "" : "s");
  return r.problems;
}
