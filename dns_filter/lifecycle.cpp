/*
 * Prepares and runs the classification client for the daemon. load_daemon_settings fills
 * daemon_settings from defaults and the settings file and stores the result in the daemon's state,
 * and cloud_db_initialize reads that stored copy along with the credentials file to build the
 * client's parameters, so the settings must be loaded first. The retry wrapper sleeps
 * init_retry_sec between attempts. The signal thread runs the SIGHUP reload, which may shut the
 * client down and start it again while health.client_down is set, and keeps restart_owed when that
 * fails; SIGUSR1 clears the proceed entries.
 */
#include "lifecycle.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "c_handles.h"
#include "config.h"
#include "control.h"
#include "daemon_state.h"
#include "debug.h"
#include "errno_text.h"
#include "paths.h"
#include "pipeline.h"
#include "qvcsdk.h"

namespace {

// Counts calls, not retries: at most four initializations with three sleeps between them.
constexpr int kInitAttempts = 4;
constexpr timespec Duration10ms = {0, 10'000'000};

// Copies text into a fixed field of the client's parameter records: cut to
// fit, always terminated.
void copy_text(char* dst, size_t size, const char* src) { (void)std::snprintf(dst, size, "%s", src); }

void set_defaults(daemon_settings* s) {
  *s = daemon_settings{};
  copy_text(s->server, sizeof s->server, DEFAULT_SERVER);
  s->server_port = 443;
  copy_text(s->proxy_server, sizeof s->proxy_server, "localhost");
  copy_text(s->proxy_user, sizeof s->proxy_user, "username");
  copy_text(s->proxy_pass, sizeof s->proxy_pass, "tallowin");
  s->init_retry_sec = 10;
}

std::string_view trim(std::string_view v) {
  const char* ws = " \t\r\n\v\f";
  const size_t b = v.find_first_not_of(ws);
  // A view of only whitespace becomes empty, and the caller then skips the line.
  if (b == std::string_view::npos) return {};
  return v.substr(b, v.find_last_not_of(ws) - b + 1);
}

// Digits only, so "-5" and "+5" are rejected; on any failure out is left untouched and the earlier
// value stays.
bool parse_int(std::string_view v, int lo, int hi, int* out) {
  if (v.empty() || v.size() > 10) return false;
  long n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n < lo || n > hi) return false;
  *out = static_cast<int>(n);
  return true;
}

// Names match exactly and by case. Text values are cut to their field and never logged; number
// values outside their range, such as Server_port=70000, are logged and leave the field as it was.
void apply_setting(daemon_settings* s, std::string_view name, std::string_view value) {
  const std::string v(value);
  struct Text {
    std::string_view name;
    char* field;
    size_t size;
  };
  const Text texts[] = {{"Server", s->server, sizeof s->server},
                        {"Proxy_server", s->proxy_server, sizeof s->proxy_server},
                        {"Proxy_user", s->proxy_user, sizeof s->proxy_user},
                        {"Proxy_pass", s->proxy_pass, sizeof s->proxy_pass}};
  for (const auto& t : texts) {
    if (name == t.name) {
      copy_text(t.field, t.size, v.c_str());
      return;
    }
  }
  struct Number {
    std::string_view name;
    int* field;
    int lo, hi;
  };
  const Number numbers[] = {{"Server_port", &s->server_port, 1, 65535},
                            {"Proxy", &s->proxy, 0, 1},
                            {"Proxy_port", &s->proxy_port, 0, 65535},
                            {"Init_retry_sec", &s->init_retry_sec, 0, 3600}};
  for (const auto& n : numbers) {
    if (name == n.name) {
      if (!parse_int(value, n.lo, n.hi, n.field)) {
        dns_filter_debug("%s: bad value (%s) for %.*s, keep %d\n", SETTINGS_FILE, v.c_str(),
                         static_cast<int>(name.size()), name.data(), *n.field);
      }
      return;
    }
  }
  dns_filter_debug("%s: unknown setting (%.*s)\n", SETTINGS_FILE, static_cast<int>(name.size()), name.data());
}

}  // namespace

int load_daemon_settings(daemon_settings* out) {
  set_defaults(out);
  const std::string path = dnsf_path(SETTINGS_FILE);
  const FilePtr f(std::fopen(path.c_str(), "re"));
  if (!f) {
    daemon_state().deployment = *out;
    // errno is read straight after fopen: a missing file means defaults and 0, any other open
    // failure means defaults stored and -1.
    return errno == ENOENT ? 0 : -1;
  }
  char line[1024];
  while (std::fgets(line, sizeof line, f.get()) != nullptr) {
    const std::string_view l = trim(line);
    if (l.empty() || l.front() == '#') continue;
    // Split at the first '=', so "Proxy_pass=a=b" gives the value "a=b".
    const size_t eq = l.find('=');
    if (eq == std::string_view::npos) {
      dns_filter_debug("%s: line without '=' ignored\n", SETTINGS_FILE);
      continue;
    }
    apply_setting(out, trim(l.substr(0, eq)), trim(l.substr(eq + 1)));
  }
  daemon_state().deployment = *out;
  return 0;
}

int read_credentials(const char* path, qv_init_params* params) {
  const FilePtr f(std::fopen(path, "re"));
  if (!f) {
    dns_filter_debug("Error opening %s for reading: %s", path, ErrnoText(errno).c_str());
    return -1;
  }
  // The first three lines that are neither blank nor comments fill oem, device and uid in that
  // order; only trailing whitespace is stripped.
  char* fields[] = {params->oem, params->device, params->uid};
  int lines = 0;
  char buf[1024];
  while (lines < 3 && std::fgets(buf, sizeof buf, f.get()) != nullptr) {
    size_t n = std::strlen(buf);
    while (n > 0 && std::strchr(" \t\n\v\f\r", buf[n - 1]) != nullptr) buf[--n] = '\0';
    if (n == 0 || buf[0] == '#') continue;
    copy_text(fields[lines], 64, buf);
    ++lines;
  }
  static const char* const kMissing[] = {"Credentials missing OEM ID\n", "Credentials missing Device ID\n",
                                         "Credentials missing Unit ID\n"};
  if (lines < 3) {
    // The count of lines read picks the message: none read reports the missing OEM ID, two read
    // reports the missing Unit ID.
    dns_filter_debug("%s", kMissing[lines]);
    return -1;
  }
  return 0;
}

int cloud_db_initialize() {
  const DaemonState& state = daemon_state();
  const daemon_settings& s = state.deployment;
  qv_init_params p{};
  if (read_credentials(dnsf_path(CREDENTIALS_FILE).c_str(), &p) != 0) {
    dns_filter_debug("read_credentials failed\n");
    return -1;
  }
  p.lookup_mode = QV_MODE_REP;
  p.sdk_mode = QV_SDK_MANUAL;
  p.log_stderr = 0;
  p.lcp_loop_limit = 6;
  p.max_cache_mb = static_cast<uint64_t>(static_cast<int64_t>(state.settings.cloud_cache_size.load()));
  p.rtu_cache_max = 20000;
  p.queue_max = 1000000;
  p.timeout = 10;
  p.proxy = s.proxy;
  p.proxy_port = static_cast<uint16_t>(s.proxy_port);
  // Port 443 is passed as 0; any other port is passed as it is.
  p.server_port = static_cast<uint16_t>(s.server_port == 443 ? 0 : s.server_port);
  copy_text(p.server, sizeof p.server, s.server);
  copy_text(p.proxy_server, sizeof p.proxy_server, s.proxy_server);
  copy_text(p.proxy_user, sizeof p.proxy_user, s.proxy_user);
  copy_text(p.proxy_pass, sizeof p.proxy_pass, s.proxy_pass);
  copy_text(p.dbpath, sizeof p.dbpath, dnsf_path(DB_PATH).c_str());
  copy_text(p.cert, sizeof p.cert, dnsf_path(CA_FILE).c_str());
  const int rc = qv_initialize(&p);
  // The secret does not outlive the call on this stack.
  std::memset(p.proxy_pass, 0, sizeof p.proxy_pass);
  // Only -1 counts as a failure of qv_initialize.
  if (rc == -1) {
    dns_filter_debug("qv_initialize failed\n");
    return -1;
  }
  return 0;
}

int cloud_db_initialize_retry() {
  for (int attempt = 1;; ++attempt) {
    if (cloud_db_initialize() >= 0) return 0;
    dns_filter_debug("cloud_db_initialize failed\n");
    if (attempt == kInitAttempts) {
      dns_filter_debug("reach maximun retry count %d\n", kInitAttempts);
      return -1;
    }
    dns_filter_debug("sleep 10 sec and retry cloud_db_init\n");
    // The delay is read from the stored settings before each sleep, so a value of 0 retries at
    // once.
    std::this_thread::sleep_for(std::chrono::seconds(daemon_state().deployment.init_retry_sec));
  }
}

int shutdown_velkor() {
  while (qv_queue_empty() == 0) nanosleep(&Duration10ms, nullptr);
  qv_shutdown();
  return 0;
}

void dns_filter_config_change() {
  DaemonState& state = daemon_state();
  std::atomic<int>& restart_velkor_cache = state.settings.restart_velkor_cache;
  // Cleared before load_config, so a nonzero value afterwards was set during this reload.
  restart_velkor_cache = 0;
  dns_filter_debug("receive signal SIGHUP\n");
  // A zero from load_config ends the reload here: no restart, no printout and no trim.
  if (load_config() == 0) {
    dns_filter_debug("load_config failed\n");
    return;
  }
  // A restart runs when this reload asks for one or when an earlier one could not finish.
  if (restart_velkor_cache.load() != 0 || state.restart_owed) {
    if (restart_velkor_cache.load() == 0) dns_filter_debug("retry the client restart a reload could not finish\n");
    // Marked down before shutdown, so lookups made during the restart are seen as the client being
    // down rather than as failures of the service.
    state.health.client_down = 1;
    shutdown_velkor();
    if (cloud_db_initialize_retry() == 0) {
      state.restart_owed = false;
      state.health.client_down = 0;
      // Pending queries are submitted again only once the client has come back up.
      resubmit_pending();
    } else {
      state.restart_owed = true;
      dns_filter_debug("client not restarted, retry at the next reload\n");
    }
  }
  print_dns_filter_config();
#ifdef __GLIBC__
  // A reload frees whole lists and, with a restart, the client's cache; give
  // the memory back instead of keeping it in the allocator's free lists.
  malloc_trim(0);
#endif
}

void* recv_signal(void* arg) {
  const sigset_t* set = static_cast<const sigset_t*>(arg);
  for (;;) {
    int sig = 0;
    // A failed sigwait just waits again; the loop never leaves, so the thread runs until the
    // process ends.
    if (sigwait(set, &sig) != 0) continue;
    if (sig == SIGHUP) {
      dns_filter_config_change();
    } else if (sig == SIGUSR1) {
      clear_proceed();
    } else {
      dns_filter_debug("%s got unhandled signal %d\n", "recv_signal", sig);
    }
  }
  return nullptr;
}
