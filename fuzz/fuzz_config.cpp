// The daemon's three text files from outside: the configuration file (the
// whole file through the loader, with its settings record and crontab), the
// deployment settings file and the credentials file. The first byte picks
// the file: 'S' the settings file, 'K' the credentials, anything else the
// configuration file (the rest of the input is the file's text). After each
// load the values must be in the ranges the daemon promises.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "config.h"
#include "daemon_state.h"
#include "lifecycle.h"
#include "paths.h"
#include "scratch_root.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void write_file(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  check(out.good());
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool ends_inside(const char* field, size_t size) { return strnlen(field, size) < size; }

// The settings channel: a pipe whose reading end is drained after each load.
struct SettingsChannel {
  int fds[2] = {-1, -1};
  SettingsChannel() { check(pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0); }
};

// Every record written must be one whole 16-byte record whose text ends
// inside it and holds four values in their ranges.
void check_settings_records(int fd) {
  dns_filter_config_t rec;
  for (;;) {
    const ssize_t n = read(fd, &rec, sizeof rec);
    if (n < 0) return;
    check(n == static_cast<ssize_t>(sizeof rec));
    check(ends_inside(rec.text, sizeof rec.text));
    int ttl = -1, log = -1, blk = -1, lvl = -1;
    check(std::sscanf(rec.text, "%d %d %d %d", &ttl, &log, &blk, &lvl) == 4);
    check(ttl >= 0 && ttl <= FAKE_TTL_MAX && (log == 0 || log == 1) && (blk == 0 || blk == 1) &&
          lvl >= DNS_FILTER_DBG_LEVEL_NONE && lvl <= DNS_FILTER_DBG_LEVEL_INFO);
  }
}

void fuzz_config_file(std::string_view text, const SettingsChannel& channel) {
  daemon_state_reset();
  daemon_state().channels.config_fd = channel.fds[1];
  const std::string crontab = dnsf_path(CRONTAB_FILE);
  write_file(crontab, "0 3 * * * root /usr/bin/keep-me\n5 4 * * * root /usr/local/bin/dns_filter.sh flush_proceed\n");
  write_file(dnsf_path(CONFIG_FILE), text);

  const int loaded = load_config();
  const FilterSettings& s = daemon_state().settings;

  check(s.fake_ttl >= 0 && s.fake_ttl <= FAKE_TTL_MAX);
  check(s.flush_proceed_hour >= 0 && s.flush_proceed_hour <= 23 && s.flush_proceed_min >= 0 &&
        s.flush_proceed_min <= 59);
  for (const auto& c : s.check_category_idx) check(c == 0 || c == 1);
  check(ends_inside(s.action, sizeof s.action));
  check((s.block == 0 || s.block == 1) && (s.logging == 0 || s.logging == 1) && (s.proceed == 0 || s.proceed == 1));
  check(s.cloud_cache_size >= 0);
  check_settings_records(channel.fds[0]);

  if (loaded == 1) {
    // Our line only, once and only with proceed on; every other line kept.
    const std::string table = read_file(crontab);
    char ours[128];
    std::snprintf(ours, sizeof ours, "%d %d * * * root %s flush_proceed\n", s.flush_proceed_min.load(),
                  s.flush_proceed_hour.load(), FLUSH_SCRIPT);
    const std::string expected = std::string("0 3 * * * root /usr/bin/keep-me\n") + (s.proceed == 1 ? ours : "");
    check(table == expected);
  }
}

void fuzz_settings_file(std::string_view text) {
  write_file(dnsf_path(SETTINGS_FILE), text);
  daemon_settings s;
  check(load_daemon_settings(&s) == 0);
  check(ends_inside(s.server, sizeof s.server) && ends_inside(s.proxy_server, sizeof s.proxy_server) &&
        ends_inside(s.proxy_user, sizeof s.proxy_user) && ends_inside(s.proxy_pass, sizeof s.proxy_pass));
  check(s.server_port >= 1 && s.server_port <= 65535 && (s.proxy == 0 || s.proxy == 1) && s.proxy_port >= 0 &&
        s.proxy_port <= 65535 && s.init_retry_sec >= 0 && s.init_retry_sec <= 3600);
}

void fuzz_credentials(std::string_view text) {
  const std::string path = dnsf_path(CREDENTIALS_FILE);
  write_file(path, text);
  qv_init_params p{};
  if (read_credentials(path.c_str(), &p) != 0) return;
  for (const char* field : {p.oem, p.device, p.uid}) {
    check(ends_inside(field, 64));
    const size_t n = std::strlen(field);
    check(n > 0 && field[0] != '#');
    // A line is trimmed, then cut to its field: only an uncut one has no
    // white space at its end.
    check(n == 63 || std::strchr(" \t\n\v\f\r", field[n - 1]) == nullptr);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_scratch_root();
  static SettingsChannel channel;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0]) {
    case 'S':
      fuzz_settings_file(text);
      break;
    case 'K':
      fuzz_credentials(text);
      break;
    default:
      fuzz_config_file(text, channel);
      break;
  }
  return 0;
}
