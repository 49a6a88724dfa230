// Arbitrary bytes as two real-time update files (split at the first NUL),
// applied one after the other against a small database as downloads apply
// them. The first byte picks their kinds (content or score) and the size of
// the pieces they arrive in. Beside the
// sanitizers' checks it traps when a result breaks what callers rely on:
//  - a line the parser takes starts with its key in hex, which it read right;
//  - a file gives the same records whatever pieces it arrives in;
//  - those records are what a plain second reading says: for every database
//    key named, the database's answer changed by the lines naming it.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "base/md5.h"
#include "base/qv_log.h"
#include "base/qv_string.h"
#include "store/qv_cache.h"
#include "store/qv_db.h"
#include "store/qv_db_file.h"
#include "support/db_file.h"
#include "update/qv_rtu.h"
#include "update/qv_stats.h"
#include "url/qv_lcp.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void quiet(int, const char*) {}

// The database the updates apply to; the seed corpus names these keys.
constexpr const char* kNames[] = {"example.com/a", "example.com/b", "example.com/c", "news.example.org"};
constexpr size_t kKeys = sizeof kNames / sizeof kNames[0];

// Room for every line of any input taken (a record line is at least 32
// bytes), so that no line is dropped for want of space; larger inputs are
// passed over.
constexpr uint32_t kRtuCacheMax = 1024;
constexpr size_t kMaxInput = 32 * kRtuCacheMax;

// A line longer than this is cut to it, as the update reader cuts it.
constexpr size_t kMaxLine = 32767;

// The result cache that updates of keys outside the database correct.
std::shared_ptr<Cache> ResultCache;

bool init() {
  qv_log_set_hook(quiet);
  qv_init_params p{};
  p.lookup_mode = QV_MODE_REP;
  p.enable_db = 1;
  p.max_cache_mb = 1;
  p.lcp_loop_limit = 6;
  p.rtu_cache_max = kRtuCacheMax;
  qv_ttl_reset();
  if (qv_lcp_init(&p) != 0) return false;
  ResultCache = Cache::start(p.lookup_mode, p.max_cache_mb);
  if (!ResultCache || qv_db_init(&p) != 0) return false;
  const std::string image =
      db_image("url 5.1 d", {entry(kNames[0], {{1, 10}}, 55, true), entry(kNames[1], {{2, 20}}, 66),
                             entry(kNames[2], {{3, 30}, {4, 40}}), entry(kNames[3], {}, 88)});
  const int fd = memfd_create("db", MFD_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, image.data(), image.size()) == static_cast<ssize_t>(image.size());
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  qv_db_context ctx;
  const bool loaded = written && qv_db_open(&ctx, path) == 0 && qv_db_load(&ctx) == 0;
  ::close(fd);
  return loaded;
}

void reset_rtu() {
  qv_init_params p{};
  p.lookup_mode = QV_MODE_REP;
  p.enable_db = 1;
  p.rtu_cache_max = kRtuCacheMax;
  (void)qv_rtu_init(&p, nullptr, nullptr, ResultCache.get());
}

// What the RTU cache answers for every database key, as one comparable text.
std::string snapshot() {
  std::string out;
  for (const char* name : kNames) {
    qv_url_request req{};
    qv_cpystrn(req.lcp, name, sizeof req.lcp);
    if (qv_rtu_lookup(&req) == 1) {
      out.append(reinterpret_cast<const char*>(&req.data), sizeof req.data);
    } else {
      out += "miss";
    }
    out += '|';
  }
  return out;
}

bool hex_equal(std::string_view text, const uint64_t key[2]) {
  char hex[33];
  std::snprintf(hex, sizeof hex, "%016" PRIx64 "%016" PRIx64, key[0], key[1]);
  for (size_t i = 0; i < 32; ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (c != hex[i]) return false;
  }
  return true;
}

// The plain reading of the RTU cache: for every database key, whether a
// line named it and the answer it then has.
struct Model {
  bool present[kKeys] = {};
  qv_url_data data[kKeys] = {};

  // Applies a file: lines split at LF (cut to kMaxLine), each parsed on its
  // own; a content line replaces the categories, a score line the score, of
  // the database's answer or of the record an earlier file made. The number
  // of records the file appends: its lines for keys no earlier file named.
  // Also checks the key the parser read.
  int apply(std::string_view text, qv_db_rtu_mode mode) {
    uint64_t db_keys[kKeys][2];
    for (size_t k = 0; k < kKeys; ++k) md5_strtokey(kNames[k], std::strlen(kNames[k]), db_keys[k]);
    bool before[kKeys];
    std::copy(std::begin(present), std::end(present), before);
    int appended = 0;
    while (!text.empty()) {
      const size_t nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
      line = line.substr(0, kMaxLine);
      uint64_t key[2];
      qv_url_data parsed;
      if (!qv_rtu_parse_line(line, mode, key, &parsed)) continue;
      check(line.size() >= 32 && hex_equal(line, key));
      check(line.size() == 32 || std::strchr(" \t\n\v\f\r", line[32]) != nullptr);
      for (size_t k = 0; k < kKeys; ++k) {
        if (key[0] != db_keys[k][0] || key[1] != db_keys[k][1]) continue;
        qv_url_data& d = data[k];
        // A key is found in the cache only once its file has been sorted in:
        // within one file every line starts again from the database.
        if (!before[k]) {
          ++appended;
          d = qv_url_data{};
          check(qv_db_lookup_md5(db_keys[k], &d) != 0);
          d.flags = static_cast<uint8_t>((d.flags & ~QV_FLAG_DB) | QV_FLAG_RTU);
        }
        present[k] = true;
        if (mode == RTUM_content) {
          std::memcpy(d.cc, parsed.cc, sizeof d.cc);
        } else {
          d.score = parsed.score;
        }
      }
    }
    return appended;
  }

  std::string show() const {
    std::string out;
    for (size_t k = 0; k < kKeys; ++k) {
      if (present[k]) {
        out.append(reinterpret_cast<const char*>(&data[k]), sizeof data[k]);
      } else {
        out += "miss";
      }
      out += '|';
    }
    return out;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = init();
  check(ready);
  if (size == 0 || size > kMaxInput) return 0;
  // Two files, applied one after the other, split at the first NUL.
  const qv_db_rtu_mode modes[2] = {data[0] % 2 == 0 ? RTUM_content : RTUM_score,
                                   data[0] / 2 % 2 == 0 ? RTUM_content : RTUM_score};
  const size_t chunk = data[0] / 4 + 1;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t cut = std::min(text.find('\0'), text.size());
  const std::string_view files[2] = {text.substr(0, cut), text.substr(std::min(cut + 1, text.size()))};

  Model model;
  std::string want[2];
  int records[2];
  for (int f = 0; f < 2; ++f) {
    records[f] = model.apply(files[f], modes[f]);
    want[f] = model.show();
  }
  for (const size_t pieces : {size_t{0}, chunk}) {
    reset_rtu();
    for (int f = 0; f < 2; ++f) {
      check(qv_rtu_apply_file(files[f], modes[f], pieces) == records[f]);
      check(snapshot() == want[f]);
    }
    check(qv_rtu_cache_count() <= kKeys);
  }
  return 0;
}
