#include "store/qv_db_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/qv_log.h"
#include "base/qv_string.h"

namespace {

constexpr char kMarker[] = "999";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

uint16_t read_le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint64_t read_le64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// One text line through its '\n' (or the end of the file); at most size - 1
// bytes of it are kept in buf, the rest is read and dropped, so that a long
// line never turns into several. false when the file ended (or failed)
// before the first byte; errno is kShortFileErrno at the end of the file.
bool read_line(qv_db_context* ctx, char* buf, size_t size) {
  size_t kept = 0;
  bool any = false;
  errno = 0;
  while (ctx->offset < ctx->file_size) {
    const int c = std::getc(ctx->file);
    if (c == EOF) break;
    ++ctx->offset;
    any = true;
    if (kept + 1 < size) buf[kept++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buf[kept] = '\0';
  if (!any && !std::ferror(ctx->file)) errno = kShortFileErrno;
  return any;
}

QvErrnoText error_text() { return QvErrnoText(errno); }

enum class Damaged { remove, keep };

// A failure after the file was opened: the line is logged by the caller,
// then the file goes (so that it is fetched again) and the context closes.
int reject(qv_db_context* ctx, Damaged policy) {
  if (policy == Damaged::remove) (void)::unlink(ctx->path);
  qv_db_close(ctx);
  return -1;
}

int open_file(qv_db_context* ctx, const char* path, Damaged policy) {
  if (ctx == nullptr) return -1;
  std::memset(ctx, 0, sizeof *ctx);
  if (path == nullptr) return -1;
  // A path cut to fit the context would make the deletions below hit
  // another file: refuse it before anything is opened.
  if (std::strlen(path) >= sizeof ctx->path) {
    qv_log(LOG_ERR, "Unable to open file %s: %s", path, QvErrnoText(ENAMETOOLONG).c_str());
    return -1;
  }
  qv_cpystrn(ctx->path, path, sizeof ctx->path);
  ctx->file = std::fopen(path, "rbe");
  if (ctx->file == nullptr) {
    qv_log(LOG_ERR, "Unable to open file %s: %s", path, error_text().c_str());
    return -1;
  }

  struct stat st {};
  if (::fstat(fileno(ctx->file), &st) != 0) {
    qv_log(LOG_ERR, "Unable to stat file %s: %s", ctx->path, error_text().c_str());
    return reject(ctx, policy);
  }
  ctx->file_size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;

  char line[MAX_LINE];
  if (!read_line(ctx, line, sizeof line)) {
    qv_log(LOG_ERR, "Error reading file %s: %s", ctx->path, error_text().c_str());
    return reject(ctx, policy);
  }
  qv_db_header header;
  if (!qv_db_parse_header(line, &header)) {
    qv_log(LOG_ERR, "Database file version format not found in file %s", ctx->path);
    return reject(ctx, policy);
  }
  std::memcpy(ctx->type, header.type, sizeof ctx->type);
  std::memcpy(ctx->version, header.version, sizeof ctx->version);
  std::memcpy(ctx->date, header.date, sizeof ctx->date);
  ctx->record_count = header.record_count;

  // 64-bit: sixteen times a 32-bit count does not fit 32 bits.
  if (ctx->file_size < uint64_t{DB_KEY_BYTES} * ctx->record_count) {
    qv_log(LOG_ERR, "Database file %s too small %llu", ctx->path, static_cast<unsigned long long>(ctx->file_size));
    return reject(ctx, policy);
  }
  for (;;) {
    if (!read_line(ctx, line, sizeof line)) {
      qv_log(LOG_ERR, "EOF read before data found in database file %s", ctx->path);
      return reject(ctx, policy);
    }
    if (std::strncmp(line, kMarker, 3) == 0) break;
  }
  qv_db_path_version(ctx->path, &ctx->major, &ctx->minor);
  return 0;
}

}  // namespace

int qv_db_atoi(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && is_blank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > INT_MAX) value = int64_t{INT_MAX} + 1;  // saturate: enough for either sign
  }
  if (negative) return static_cast<int>(-value < INT_MIN ? INT_MIN : -value);
  return static_cast<int>(value > INT_MAX ? INT_MAX : value);
}

bool qv_db_parse_header(std::string_view line, qv_db_header* out) {
  if (out == nullptr) return false;
  std::memset(out, 0, sizeof *out);
  line = line.substr(0, line.find('\0'));
  std::string_view tokens[4];
  size_t found = 0;
  size_t i = 0;
  while (found < 4) {
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i == line.size()) break;
    const size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    tokens[found++] = line.substr(start, i - start);
  }
  if (found < 4) return false;
  const auto store = [](char(&field)[DB_TOKEN_LEN], std::string_view token) {
    const size_t n = std::min(token.size(), sizeof field - 1);
    std::memcpy(field, token.data(), n);
    field[n] = '\0';
  };
  store(out->type, tokens[0]);
  store(out->version, tokens[1]);
  store(out->date, tokens[2]);
  // The count is converted as an int (atoi rules) and then taken as unsigned,
  // so a negative count in a header reads as a very large one.
  out->record_count = static_cast<uint32_t>(qv_db_atoi(tokens[3]));
  return true;
}

void qv_db_path_version(std::string_view path, uint16_t* major, uint16_t* minor) {
  *major = 0;
  *minor = 0;
  const size_t underscore = path.rfind('_');
  if (underscore == std::string_view::npos) return;
  const size_t dot = path.find('.', underscore);
  if (dot == std::string_view::npos) return;
  *major = static_cast<uint16_t>(qv_db_atoi(path.substr(underscore + 1)));
  *minor = static_cast<uint16_t>(qv_db_atoi(path.substr(dot + 1)));
}

int qv_db_open(qv_db_context* ctx, const char* path) { return open_file(ctx, path, Damaged::remove); }

int qv_db_inspect(qv_db_context* ctx, const char* path) { return open_file(ctx, path, Damaged::keep); }

bool qv_db_read(qv_db_context* ctx, void* dst, size_t n) {
  errno = 0;
  if (ctx == nullptr || ctx->file == nullptr) return false;
  if (n > ctx->file_size - ctx->offset) {
    // What lies beyond the size seen at open is not read: the file may be
    // growing, and the loader sized its memory from that size.
    ctx->offset = ctx->file_size;
    errno = kShortFileErrno;
    return false;
  }
  const size_t got = std::fread(dst, 1, n, ctx->file);
  ctx->offset += got;
  if (got != n && !std::ferror(ctx->file)) errno = kShortFileErrno;  // shrank since it was opened
  return got == n;
}

int qv_db_next(qv_db_context* ctx, qv_db_record* rec) {
  if (ctx == nullptr || ctx->file == nullptr || rec == nullptr) return 0;
  std::memset(rec, 0, sizeof *rec);
  if (std::feof(ctx->file)) return 0;

  unsigned char key[DB_KEY_BYTES];
  if (!qv_db_read(ctx, key, sizeof key)) {
    qv_db_close(ctx);
    return 0;
  }
  rec->md5[0] = read_le64(key);
  rec->md5[1] = read_le64(key + 8);

  int pairs = 0;
  for (int index = 0;; ++index) {
    unsigned char bytes[2];
    if (!qv_db_read(ctx, bytes, sizeof bytes)) {
      qv_db_close(ctx);
      return 0;
    }
    const uint16_t word = read_le16(bytes);
    const uint8_t category = (word >> 8) & 0x7f;
    if (category == REPUTATION_CATEGORY) {
      rec->data.score = static_cast<uint8_t>(word);
    } else if (pairs < QV_MAX_CATCONF) {
      if (index == 0) {
        if ((word & 0x7fff) != 0) rec->data.flags |= QV_FLAG_ONE_CAT;
      } else {
        rec->data.cc[pairs].category = category;
        rec->data.cc[pairs].confidence = static_cast<uint8_t>(word);
        ++pairs;
      }
    }
    if ((word & DB_WORD_MORE) == 0) return 1;
  }
}

void qv_db_close(qv_db_context* ctx) {
  if (ctx == nullptr || ctx->file == nullptr) return;
  (void)std::fclose(ctx->file);
  ctx->file = nullptr;
}

uint16_t qv_db_word(const unsigned char* p) { return read_le16(p); }
uint64_t qv_db_key_half(const unsigned char* p) { return read_le64(p); }
