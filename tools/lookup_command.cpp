/*
 * Submits each URL given on the command line to the client library and prints one answer line per
 * URL, in argument order. run_lookup walks the arguments through the kLookupOptions table, where
 * each entry's apply fills a LookupArgs. It then checks the required options, starts the client,
 * and in auto mode waits for the first update cycle. Every lookup is submitted with its argument
 * index as serial, and the call blocks until on_done has brought Pending back to zero. After
 * qv_shutdown, the answer lines are printed from the request array and Results.
 */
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

#include "base/qv_string.h"
#include "qvcsdk.h"
#include "update/qv_db_update.h"
#include "update/qv_rtu.h"

namespace {

// DoneMtx guards Pending and Results, which run_lookup and on_done share; DoneCv wakes run_lookup
// when on_done has changed them.
std::mutex DoneMtx;
std::condition_variable DoneCv;
// Submitted lookups whose callback has not come yet; run_lookup waits until it is zero.
size_t Pending = 0;
std::vector<int> Results;  // rc per argument index (serial)

// Records a lookup's rc under the lock at the slot its serial names, and counts it done; it
// notifies only after the lock is released.
void on_done(qv_url_request* req, int rc) {
  {
    std::lock_guard lock(DoneMtx);
    Results[req->serial] = rc;
    --Pending;
  }
  DoneCv.notify_all();
}

// The flags are tested in a fixed order, so a request with both RTU and DB set reads RTU, and one
// with none of the three set reads CLOUD.
const char* source_of(const qv_url_request& req, int rc) {
  if (rc != 0) return "FAILED";
  if (req.data.flags & QV_FLAG_RTU) return "RTU";
  if (req.data.flags & QV_FLAG_DB) return "DB";
  if (req.data.flags & QV_FLAG_CACHED) return "CACHED";
  return "CLOUD";
}

int usage_error(const char* what, const char* usage) {
  (void)std::fprintf(stderr, "qv_tool lookup: %s\n%s", what, usage);
  return 2;
}

// Takes only a whole decimal number from 0 to max: "80" passes, while "80x", "" and "70000" (for
// max 65535) fail. A leading minus is refused because strtoul would otherwise take it and negate
// the value as unsigned.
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
  // An unreadable or empty file gives false; a trailing carriage return from a CRLF file is
  // dropped so that it does not become part of the password.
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
  // The check polls every 20 ms for up to 120 s. A part that is not enabled counts as done at
  // once, and a part counts as done when its counter differs from the value snapshotted before
  // start.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    const bool db_done = params.enable_db == 0 || qv_db_update_cycles() != db_cycles;
    const bool rtu_done = params.enable_rtu == 0 || qv_rtu_sequences() != rtu_sequences;
    if (db_done && rtu_done) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// What `qv_tool lookup` collects from its options.
struct LookupArgs {
  // The have_ flags record which of the four required options appeared; params itself cannot show
  // whether a field was given.
  qv_init_params params{};
  bool have_server = false;
  bool have_oem = false;
  bool have_device = false;
  bool have_uid = false;
};

// One option: its name, whether a value follows it, and what it does with
// that value. apply gets null for a flag, and also when the value is missing
// (the "needs a value" line is printed by then); it returns 0, or the exit
// status after printing why.
struct LookupOption {
  std::string_view name;
  bool takes_value;
  int (*apply)(LookupArgs& a, const char* v, const char* usage);
};

// A missing value (null) yields 2 with nothing more printed, since run_lookup has already printed
// the "needs a value" line.
int set_text(char* field, size_t size, const char* v) {
  if (v == nullptr) return 2;
  qv_cpystrn(field, v, size);
  return 0;
}

// A number up to max into *n, or the usage error.
int set_number(const char* v, unsigned long max, const char* error, const char* usage, unsigned long* n) {
  return v != nullptr && parse_number(v, max, n) ? 0 : usage_error(error, usage);
}

int set_proxy(LookupArgs& a, const char* v, const char* usage) {
  if (v == nullptr) return 2;
  // The last colon splits host from port, so "proxy.lan:3128" gives host "proxy.lan" and port
  // 3128, and "::1:8080" gives host "::1". A missing colon, a bad port or an empty host (":3128")
  // is a usage error.
  const char* colon = std::strrchr(v, ':');
  unsigned long n = 0;
  if (colon == nullptr || !parse_number(colon + 1, 65535, &n) || colon == v) {
    return usage_error("--proxy needs HOST:PORT", usage);
  }
  a.params.proxy = 1;
  a.params.proxy_port = static_cast<uint16_t>(n);
  const std::string host(v, colon);
  qv_cpystrn(a.params.proxy_server, host.c_str(), sizeof a.params.proxy_server);
  return 0;
}

int set_proxy_pass(LookupArgs& a, const char* v, const char*) {
  if (v == nullptr) return 2;
  if (!read_secret(v, a.params.proxy_pass, sizeof a.params.proxy_pass)) {
    (void)std::fprintf(stderr, "qv_tool lookup: cannot read %s\n", v);
    return 2;
  }
  return 0;
}

// find_option matches names exactly, so "--port=80" is not found and, starting with '-', is
// refused as an unknown option.
constexpr LookupOption kLookupOptions[] = {
    {"--mode", true,
     [](LookupArgs& a, const char* v, const char* usage) {
       if (v == nullptr) return 2;
       if (std::strcmp(v, "rep") == 0) {
         a.params.lookup_mode = QV_MODE_REP;
       } else if (std::strcmp(v, "dss") == 0) {
         a.params.lookup_mode = QV_MODE_DSS;
       } else {
         return usage_error("--mode is rep or dss", usage);
       }
       return 0;
     }},
    {"--server", true,
     [](LookupArgs& a, const char* v, const char*) {
       a.have_server = true;
       return set_text(a.params.server, sizeof a.params.server, v);
     }},
    {"--port", true,
     [](LookupArgs& a, const char* v, const char* usage) {
       unsigned long n = 0;
       const int rc = set_number(v, 65535, "--port needs a port number", usage, &n);
       if (rc == 0) a.params.server_port = static_cast<uint16_t>(n);
       return rc;
     }},
    {"--cert", true,
     [](LookupArgs& a, const char* v, const char*) { return set_text(a.params.cert, sizeof a.params.cert, v); }},
    {"--oem", true,
     [](LookupArgs& a, const char* v, const char*) {
       a.have_oem = true;
       return set_text(a.params.oem, sizeof a.params.oem, v);
     }},
    {"--device", true,
     [](LookupArgs& a, const char* v, const char*) {
       a.have_device = true;
       return set_text(a.params.device, sizeof a.params.device, v);
     }},
    {"--uid", true,
     [](LookupArgs& a, const char* v, const char*) {
       a.have_uid = true;
       return set_text(a.params.uid, sizeof a.params.uid, v);
     }},
    {"--cache-mb", true,
     [](LookupArgs& a, const char* v, const char* usage) {
       unsigned long n = 0;
       const int rc = set_number(v, 4095, "--cache-mb needs 0 to 4095", usage, &n);
       if (rc == 0) a.params.max_cache_mb = n;
       return rc;
     }},
    {"--timeout", true,
     [](LookupArgs& a, const char* v, const char* usage) {
       unsigned long n = 0;
       const int rc = set_number(v, 3600, "--timeout needs seconds", usage, &n);
       if (rc == 0) a.params.timeout = static_cast<uint32_t>(n);
       return rc;
     }},
    {"--proxy", true, set_proxy},
    {"--proxy-user", true,
     [](LookupArgs& a, const char* v, const char*) {
       return set_text(a.params.proxy_user, sizeof a.params.proxy_user, v);
     }},
    {"--proxy-pass-file", true, set_proxy_pass},
    {"--sdk", true,
     [](LookupArgs& a, const char* v, const char* usage) {
       if (v == nullptr) return 2;
       if (std::strcmp(v, "manual") == 0) {
         a.params.sdk_mode = QV_SDK_MANUAL;
       } else if (std::strcmp(v, "auto") == 0) {
         a.params.sdk_mode = QV_SDK_AUTO;
       } else {
         return usage_error("--sdk is manual or auto", usage);
       }
       return 0;
     }},
    {"--enable-db", false,
     [](LookupArgs& a, const char*, const char*) {
       a.params.enable_db = 1;
       return 0;
     }},
    {"--enable-rtu", false,
     [](LookupArgs& a, const char*, const char*) {
       a.params.enable_rtu = 1;
       return 0;
     }},
    {"--enable-rtu-score", false,
     [](LookupArgs& a, const char*, const char*) {
       a.params.enable_rtu_score = 1;
       return 0;
     }},
    {"--rtu-cache", true,
     [](LookupArgs& a, const char* v, const char* usage) {
       unsigned long n = 0;
       const int rc = set_number(v, 10000000, "--rtu-cache needs a count", usage, &n);
       if (rc == 0) a.params.rtu_cache_max = static_cast<uint32_t>(n);
       return rc;
     }},
    {"--dbpath", true,
     [](LookupArgs& a, const char* v, const char*) { return set_text(a.params.dbpath, sizeof a.params.dbpath, v); }},
    {"-v", false,
     [](LookupArgs& a, const char*, const char*) {
       a.params.log_stderr = 1;
       return 0;
     }},
};

const LookupOption* find_option(std::string_view name) {
  for (const LookupOption& o : kLookupOptions) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

}  // namespace

int run_lookup(int argc, char** argv, const char* usage) {
  LookupArgs args;
  qv_init_params& params = args.params;
  // These defaults apply unless an option overrides them: rep mode, manual SDK, 1 MB cache and a
  // 10 s timeout.
  params.lookup_mode = QV_MODE_REP;
  params.sdk_mode = QV_SDK_MANUAL;
  params.lcp_loop_limit = 6;
  params.max_cache_mb = 1;
  params.timeout = 10;
  std::vector<const char*> urls;

  for (int i = 0; i < argc; ++i) {
    const std::string_view a = argv[i];
    // After "--", every remaining argument is a URL, even one starting with '-'.
    if (a == "--") {
      for (++i; i < argc; ++i) urls.push_back(argv[i]);
      break;
    }
    const LookupOption* option = find_option(a);
    if (option == nullptr) {
      // A lone "-" does not count as an option and is taken as a URL.
      if (a.starts_with("-") && a.size() > 1) return usage_error("unknown option", usage);
      urls.push_back(argv[i]);
      continue;
    }
    const char* value = nullptr;
    if (option->takes_value) {
      // The option is still applied, with a null value, so that its apply returns the exit status.
      if (i + 1 >= argc) {
        (void)std::fprintf(stderr, "qv_tool lookup: %s needs a value\n", argv[i]);
      } else {
        value = argv[++i];
      }
    }
    if (const int rc = option->apply(args, value, usage); rc != 0) return rc;
  }
  if (!args.have_server || !args.have_oem || !args.have_device || !args.have_uid) {
    return usage_error("--server, --oem, --device and --uid are required", usage);
  }
  if (urls.empty()) return usage_error("missing URL", usage);
  if (params.enable_db != 0 && params.dbpath[0] == '\0') return usage_error("--enable-db needs --dbpath", usage);
  // When real-time updates are on and no --rtu-cache was given, it becomes 10000.
  if (params.enable_rtu != 0 && params.rtu_cache_max == 0) params.rtu_cache_max = kDefaultRtuCache;

  // The counters are read before qv_initialize so that a first cycle that ends while the client
  // starts still shows as a change.
  const uint32_t db_cycles = qv_db_update_cycles();
  const uint32_t rtu_sequences = qv_rtu_sequences();
  if (qv_initialize(&params) != 0) {
    (void)std::fprintf(stderr, "qv_tool lookup: the client did not start\n");
    return 1;
  }
  if (params.sdk_mode == QV_SDK_AUTO && !first_cycle_done(params, db_cycles, rtu_sequences)) {
    (void)std::fprintf(stderr, "qv_tool lookup: the first update cycle did not end in time\n");
  }
  // The trailing () zero-fills every request, so a request the library refused prints score 0, no
  // categories and "-" for its lcp.
  std::unique_ptr<qv_url_request[]> reqs(new qv_url_request[urls.size()]());
  Results.assign(urls.size(), -1);
  std::vector<bool> accepted(urls.size(), false);
  for (size_t i = 0; i < urls.size(); ++i) {
    {
      std::lock_guard lock(DoneMtx);
      // Pending goes up before the call, so a callback that arrives before qv_lookup returns still
      // finds itself counted.
      ++Pending;
    }
    if (qv_lookup(&reqs[i], urls[i], static_cast<int>(i), on_done) == 0) {
      accepted[i] = true;
    } else {
      // A refused lookup gets no callback; its Results slot stays -1 and it is printed as FAILED.
      std::lock_guard lock(DoneMtx);
      --Pending;
    }
  }
  {
    std::unique_lock lock(DoneMtx);
    DoneCv.wait(lock, [] { return Pending == 0; });
  }
  // Shutdown comes only after every accepted lookup has called back, so the requests are no longer
  // being filled when they are read.
  qv_shutdown();

  bool all = true;
  for (size_t i = 0; i < urls.size(); ++i) {
    const qv_url_request& r = reqs[i];
    const int rc = accepted[i] ? Results[i] : -1;
    all = all && rc == 0;
    // Each line reads URL, lcp or "-", source, score, then the masked one-category flag bit (0
    // when unset), followed by CAT:CONF pairs up to the first zero category. For example:
    // "a.example - DB 40 0 12:80 7:55".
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
