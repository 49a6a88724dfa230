#include "lookup_command.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qv_db_update.h"
#include "qv_rtu.h"
#include "qv_string.h"
#include "qvcsdk.h"

namespace {

std::mutex DoneMtx;
std::condition_variable DoneCv;
size_t Pending = 0;
std::vector<int> Results;  // rc per argument index (serial)

void on_done(qv_url_request* req, int rc) {
  {
    std::lock_guard lock(DoneMtx);
    Results[req->serial] = rc;
    --Pending;
  }
  DoneCv.notify_all();
}

const char* source_of(const qv_url_request& req, int rc) {
  if (rc != 0) return "FAILED";
  if (req.data.flags & QV_FLAG_RTU) return "RTU";
  if (req.data.flags & QV_FLAG_DB) return "DB";
  if (req.data.flags & QV_FLAG_CACHED) return "CACHED";
  return "CLOUD";
}

int usage_error(const char* what, const char* usage) {
  std::fprintf(stderr, "qv_tool lookup: %s\n%s", what, usage);
  return 2;
}

bool parse_number(const char* text, unsigned long max, unsigned long* out) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || v > max || text[0] == '-') return false;
  *out = v;
  return true;
}

// The proxy password comes from a file so that it never shows in the process
// list; only its first line is used.
bool read_secret(const char* path, char* out, size_t size) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  qv_cpystrn(out, line.c_str(), size);
  return true;
}

constexpr uint32_t kDefaultRtuCache = 10000;

// The update thread's first cycle runs at start, the database first and the
// real-time updates after it: lookups wait for it (a bounded time), so that
// they see what it fetched.
bool first_cycle_done(const qv_init_params& params, uint32_t db_cycles, uint32_t rtu_sequences) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    const bool db_done = params.enable_db == 0 || qv_db_update_cycles() != db_cycles;
    const bool rtu_done = params.enable_rtu == 0 || qv_rtu_sequences() != rtu_sequences;
    if (db_done && rtu_done) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

int run_lookup(int argc, char** argv, const char* usage) {
  qv_init_params params{};
  params.lookup_mode = QV_MODE_REP;
  params.sdk_mode = QV_SDK_MANUAL;
  params.lcp_loop_limit = 6;
  params.max_cache_mb = 1;
  params.timeout = 10;
  bool have_server = false, have_oem = false, have_device = false, have_uid = false;
  std::vector<const char*> urls;

  for (int i = 0; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "qv_tool lookup: %s needs a value\n", name);
        return nullptr;
      }
      return argv[++i];
    };
    unsigned long n = 0;
    if (a == "--mode") {
      const char* v = value("--mode");
      if (v == nullptr) return 2;
      if (std::strcmp(v, "rep") == 0) {
        params.lookup_mode = QV_MODE_REP;
      } else if (std::strcmp(v, "dss") == 0) {
        params.lookup_mode = QV_MODE_DSS;
      } else {
        return usage_error("--mode is rep or dss", usage);
      }
    } else if (a == "--server") {
      const char* v = value("--server");
      if (v == nullptr) return 2;
      qv_cpystrn(params.server, v, sizeof params.server);
      have_server = true;
    } else if (a == "--port") {
      const char* v = value("--port");
      if (v == nullptr || !parse_number(v, 65535, &n)) return usage_error("--port needs a port number", usage);
      params.server_port = static_cast<uint16_t>(n);
    } else if (a == "--cert") {
      const char* v = value("--cert");
      if (v == nullptr) return 2;
      qv_cpystrn(params.cert, v, sizeof params.cert);
    } else if (a == "--oem" || a == "--device" || a == "--uid") {
      const char* v = value(argv[i]);
      if (v == nullptr) return 2;
      char* field = a == "--oem" ? params.oem : a == "--device" ? params.device : params.uid;
      qv_cpystrn(field, v, 64);
      (a == "--oem" ? have_oem : a == "--device" ? have_device : have_uid) = true;
    } else if (a == "--cache-mb") {
      const char* v = value("--cache-mb");
      if (v == nullptr || !parse_number(v, 4095, &n)) return usage_error("--cache-mb needs 0 to 4095", usage);
      params.max_cache_mb = n;
    } else if (a == "--timeout") {
      const char* v = value("--timeout");
      if (v == nullptr || !parse_number(v, 3600, &n)) return usage_error("--timeout needs seconds", usage);
      params.timeout = static_cast<uint32_t>(n);
    } else if (a == "--proxy") {
      const char* v = value("--proxy");
      if (v == nullptr) return 2;
      const char* colon = std::strrchr(v, ':');
      if (colon == nullptr || !parse_number(colon + 1, 65535, &n) || colon == v) {
        return usage_error("--proxy needs HOST:PORT", usage);
      }
      params.proxy = 1;
      params.proxy_port = static_cast<uint16_t>(n);
      const std::string host(v, colon);
      qv_cpystrn(params.proxy_server, host.c_str(), sizeof params.proxy_server);
    } else if (a == "--proxy-user") {
      const char* v = value("--proxy-user");
      if (v == nullptr) return 2;
      qv_cpystrn(params.proxy_user, v, sizeof params.proxy_user);
    } else if (a == "--proxy-pass-file") {
      const char* v = value("--proxy-pass-file");
      if (v == nullptr) return 2;
      if (!read_secret(v, params.proxy_pass, sizeof params.proxy_pass)) {
        std::fprintf(stderr, "qv_tool lookup: cannot read %s\n", v);
        return 2;
      }
    } else if (a == "--sdk") {
      const char* v = value("--sdk");
      if (v == nullptr) return 2;
      if (std::strcmp(v, "manual") == 0) {
        params.sdk_mode = QV_SDK_MANUAL;
      } else if (std::strcmp(v, "auto") == 0) {
        params.sdk_mode = QV_SDK_AUTO;
      } else {
        return usage_error("--sdk is manual or auto", usage);
      }
    } else if (a == "--enable-db") {
      params.enable_db = 1;
    } else if (a == "--enable-rtu") {
      params.enable_rtu = 1;
    } else if (a == "--enable-rtu-score") {
      params.enable_rtu_score = 1;
    } else if (a == "--rtu-cache") {
      const char* v = value("--rtu-cache");
      if (v == nullptr || !parse_number(v, 10000000, &n)) return usage_error("--rtu-cache needs a count", usage);
      params.rtu_cache_max = static_cast<uint32_t>(n);
    } else if (a == "--dbpath") {
      const char* v = value("--dbpath");
      if (v == nullptr) return 2;
      qv_cpystrn(params.dbpath, v, sizeof params.dbpath);
    } else if (a == "-v") {
      params.log_stderr = 1;
    } else if (a == "--") {
      for (++i; i < argc; ++i) urls.push_back(argv[i]);
    } else if (a.starts_with("-") && a.size() > 1) {
      return usage_error("unknown option", usage);
    } else {
      urls.push_back(argv[i]);
    }
  }
  if (!have_server || !have_oem || !have_device || !have_uid) {
    return usage_error("--server, --oem, --device and --uid are required", usage);
  }
  if (urls.empty()) return usage_error("missing URL", usage);
  if (params.enable_db != 0 && params.dbpath[0] == '\0') return usage_error("--enable-db needs --dbpath", usage);
  if (params.enable_rtu != 0 && params.rtu_cache_max == 0) params.rtu_cache_max = kDefaultRtuCache;

  const uint32_t db_cycles = qv_db_update_cycles();
  const uint32_t rtu_sequences = qv_rtu_sequences();
  if (qv_initialize(&params) != 0) {
    std::fprintf(stderr, "qv_tool lookup: the client did not start\n");
    return 1;
  }
  if (params.sdk_mode == QV_SDK_AUTO && !first_cycle_done(params, db_cycles, rtu_sequences)) {
    std::fprintf(stderr, "qv_tool lookup: the first update cycle did not end in time\n");
  }
  std::unique_ptr<qv_url_request[]> reqs(new qv_url_request[urls.size()]());
  Results.assign(urls.size(), -1);
  std::vector<bool> accepted(urls.size(), false);
  for (size_t i = 0; i < urls.size(); ++i) {
    {
      std::lock_guard lock(DoneMtx);
      ++Pending;
    }
    if (qv_lookup(&reqs[i], urls[i], static_cast<int>(i), on_done) == 0) {
      accepted[i] = true;
    } else {
      std::lock_guard lock(DoneMtx);
      --Pending;
    }
  }
  {
    std::unique_lock lock(DoneMtx);
    DoneCv.wait(lock, [] { return Pending == 0; });
  }
  qv_shutdown();

  bool all = true;
  for (size_t i = 0; i < urls.size(); ++i) {
    const qv_url_request& r = reqs[i];
    const int rc = accepted[i] ? Results[i] : -1;
    all = all && rc == 0;
    std::printf("%s %s %s %u %u", urls[i], accepted[i] && r.lcp[0] != '\0' ? r.lcp : "-", source_of(r, rc),
                static_cast<unsigned>(r.data.score), static_cast<unsigned>(r.data.flags & QV_FLAG_ONE_CAT));
    for (const qv_cc& cc : r.data.cc) {
      if (cc.category == 0) break;
      std::printf(" %u:%u", static_cast<unsigned>(cc.category), static_cast<unsigned>(cc.confidence));
    }
    std::printf("\n");
  }
  return all ? 0 : 1;
}
