// The database file: its format and the iterator that reads it.
//
// Layout (all binary words little-endian):
//   TYPE VERSION DATE COUNT [more tokens]\n   header line, at least four tokens
//   any further text lines, ignored
//   999...\n                                  marker: the records start after it
//   COUNT records, back to back, each:
//     key    two uint64: the URL key of the record's lookup string
//     words  uint16 each; bit 15 set: another word follows. Bits 14..8 are a
//            category, bits 7..0 its confidence, or the reputation score when
//            the category is REPUTATION_CATEGORY. The first word is the flag
//            word (low 15 bits 1: QV_FLAG_ONE_CAT).
// Records are stored ascending by the first key half, each first half once.
// The version is not in the file but in its name: "..._MAJOR.MINOR...".
//
// Everything read is untrusted: the file comes over the network. Every read
// is bounded by the size the file had when it was opened, counts are checked
// against that size, and the header tokens are cut to their fields.
//
// A qv_db_context belongs to one thread at a time; the functions here keep
// no state of their own: the caller names the file (qv_db_current_path).
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "qvcsdk.h"

inline constexpr int MAX_LINE = 2048;               // header line buffer
inline constexpr uint8_t REPUTATION_CATEGORY = 84;  // its confidence byte is the score
inline constexpr int DB_KEY_BYTES = 16;
inline constexpr int DB_MAX_WORDS = 8;  // value words kept per record
inline constexpr uint16_t DB_WORD_MORE = 0x8000;
inline constexpr size_t DB_PATH_LEN = 4096;
inline constexpr size_t DB_TOKEN_LEN = 32;  // type, version, date: 31 characters

// One open file being read.
struct qv_db_context {
  FILE* file;               // null when closed
  uint64_t file_size;       // bytes, when opened
  uint64_t offset;          // bytes consumed so far (never beyond file_size)
  uint32_t record_count;    // from the header
  uint16_t major, minor;    // from the file name
  char type[DB_TOKEN_LEN];  // first three header tokens, cut to 31 characters
  char version[DB_TOKEN_LEN];
  char date[DB_TOKEN_LEN];
  char path[DB_PATH_LEN];
};

// One record as the iterator returns it.
struct qv_db_record {
  uint64_t md5[2];
  qv_url_data data;
};

// Opens path and reads the header up to the first record. 0, or -1: a null
// context or path (nothing logged); a file that cannot be
// opened ("Unable to open file %s: %s", the file is left alone); and every
// later failure, which logs its line ("Unable to stat file %s: %s", "Error
// reading file %s: %s", "Database file version format not found in file %s",
// "Database file %s too small %u", "EOF read before data found in database
// file %s") and deletes the file, so that a damaged download is fetched
// again. The context is cleared first and closed on failure.
[[nodiscard]] int qv_db_open(qv_db_context* ctx, const char* path);

// As qv_db_open, but a damaged file is left where it is (for tools that
// inspect files they do not own).
[[nodiscard]] int qv_db_inspect(qv_db_context* ctx, const char* path);

// 1 and the next record in rec; 0 at the end or on any error (a short read
// closes the file). Pairs beyond QV_MAX_CATCONF are ignored.
int qv_db_next(qv_db_context* ctx, qv_db_record* rec);

// Closes the file if one is open. Null is allowed.
void qv_db_close(qv_db_context* ctx);

// errno for a file that ends before what it announces: a short read is a
// failure, and the error text logged with it must not read "Success" (glibc's
// text for 0) or "No error information" (musl's).
inline constexpr int kShortFileErrno = ENODATA;

// Reads exactly n bytes at the context's position, never past file_size.
// false on a short read (errno says why; kShortFileErrno at the end of the
// file).
bool qv_db_read(qv_db_context* ctx, void* dst, size_t n);

// ---- module-internal -------------------------------------------------------
// Total functions over untrusted text, exposed for the tests and fuzzing.

struct qv_db_header {
  char type[DB_TOKEN_LEN];
  char version[DB_TOKEN_LEN];
  char date[DB_TOKEN_LEN];
  uint32_t record_count;
};
// Splits a header line into its first four white-space separated tokens
// (the text ends at a NUL). The count is read as atoi reads it (leading
// digits after blanks and a sign, 0 without digits, saturated instead of
// overflowing) and converted to 32 bits. false with fewer than four tokens.
bool qv_db_parse_header(std::string_view line, qv_db_header* out);

// The version in a file path: major follows the last '_', minor the first
// '.' after it, each read as atoi reads it and kept in 16 bits; 0.0 when the
// path has no such '_' and '.'.
void qv_db_path_version(std::string_view path, uint16_t* major, uint16_t* minor);

// atoi over a text that need not be terminated, saturated at the int range.
int qv_db_atoi(std::string_view text);

// A little-endian value word, and a little-endian key half, from raw bytes.
uint16_t qv_db_word(const unsigned char* p);
uint64_t qv_db_key_half(const unsigned char* p);
