// Arbitrary bytes as a database file (iterated and loaded), as an update
// file of either kind, and as a version reply. Beside the sanitizers' checks
// it traps when a result breaks what callers rely on.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/qv_log.h"
#include "proto/qv_proto_db.h"
#include "qvcsdk.h"
#include "store/qv_db.h"
#include "store/qv_db_file.h"
#include "update/qv_rtu.h"
#include "url/qv_lcp.h"

namespace {

// Feeds each input, in turn, to the database header parser, the path-version reader, the database
// file reader, both kinds of update file and the version-reply reader, and traps when a result
// breaks a bound callers rely on. The bytes are written to an anonymous memory file, so the file
// reader can open them through a /proc path. That file is inspected and iterated, then inspected
// again and loaded. The update files are then applied against whatever database that load left.
void check(bool ok) {
  if (!ok) __builtin_trap();
}

void quiet(int, const char*) {}

bool init() {
  qv_log_set_hook(quiet);
  qv_init_params p{};
  p.lookup_mode = QV_MODE_REP;
  p.lcp_loop_limit = 6;
  p.enable_db = 1;
  p.rtu_cache_max = 64;
  (void)qv_lcp_init(&p);
  (void)qv_db_init(&p);
  (void)qv_rtu_init(&p);
  return true;
}

// A fixed-size text field counts as terminated only with a NUL inside its size, so strlen on it
// stays within the field.
bool terminated(const char* field, size_t size) { return std::memchr(field, '\0', size) != nullptr; }

void database_file(const uint8_t* data, size_t size) {
  const int fd = memfd_create("db", MFD_CLOEXEC);
  if (fd < 0) return;
  size_t off = 0;
  while (off < size) {
    const ssize_t n = ::write(fd, data + off, size - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);

  qv_db_context ctx;
  if (qv_db_inspect(&ctx, path) == 0) {
    // Each record must take at least DB_KEY_BYTES of the file; widening to 64 bits keeps the
    // product from overflowing.
    check(uint64_t{DB_KEY_BYTES} * ctx.record_count <= ctx.file_size);
    check(terminated(ctx.type, sizeof ctx.type) && terminated(ctx.date, sizeof ctx.date));
    qv_db_record rec;
    uint64_t records = 0;
    while (qv_db_next(&ctx, &rec) == 1) {
      ++records;
      check(records * DB_KEY_BYTES <= ctx.file_size);
    }
    qv_db_close(&ctx);
  }
  // Inspected again because the first context was closed after iterating.
  if (qv_db_inspect(&ctx, path) == 0) {
    const uint32_t announced = ctx.record_count;
    // A load may keep fewer records than announced but never more, and must release the file
    // handle whether it succeeds or not.
    if (qv_db_load(&ctx) == 0) check(qv_db_record_count() <= announced);
    check(ctx.file == nullptr);
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = init();
  (void)ready;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  qv_db_header header;
  if (qv_db_parse_header(text, &header)) check(terminated(header.type, sizeof header.type));
  uint16_t major = 0;
  uint16_t minor = 0;
  qv_db_path_version(text, &major, &minor);

  database_file(data, size);

  // Update files against whatever database the input made.
  const size_t chunk = size > 0 ? data[0] % 64 + 1 : 1;
  (void)qv_rtu_apply_file(text, RTUM_content, chunk);
  (void)qv_rtu_apply_file(text, RTUM_score, chunk);
  // The bound of 64 is the rtu_cache_max set in init.
  check(qv_rtu_cache_count() <= 64);

  qv_db_request req{};
  (void)process_db_version_reply(nullptr, &req, text.data(), size, size % 2 == 1);
  // An odd size reads the reply in the domain mode, an even size in the other.
  check(terminated(req.file_name, sizeof req.file_name) && terminated(req.content_link, sizeof req.content_link));
  check(std::strlen(req.content_hash) <= QV_HASH_LEN && std::strlen(req.score_hash) <= QV_HASH_LEN);
  return 0;
}
