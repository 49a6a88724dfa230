// A scratch root for the daemon's fuzz targets: made once per process in
// memory (/dev/shm) where there is one, else in the system's temporary
// folder (the configuration loader syncs the crontab it writes: on a disk
// that costs most of each run), set as the root of the daemon and of the
// event log, with the folders the daemon writes to, and removed when the
// process exits normally.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "keslog.h"
#include "paths.h"

inline const std::string& fuzz_scratch_root() {
  static const std::string root = [] {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path parent = access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm") : fs::temp_directory_path(ec);
    std::string dir = (parent / "dnsf-fuzz.XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) std::abort();
    for (const char* sub : {"/tmp", "/var/kestrin", "/etc/kestrin/security/dns_filter", "/proc/dns", "/var/log"}) {
      fs::create_directories(dir + sub, ec);
      if (ec) std::abort();
    }
    dnsf_set_root(dir);
    keslog_set_root(dir.c_str());  // the event log's file too
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(dnsf_root(), ignored);
    });
    return dir;
  }();
  return root;
}
