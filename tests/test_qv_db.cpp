// The database file, its loader and the lookups answered from it, and the
// checksums of downloaded files. Every file here is written by the test, so
// the malformed ones are exact: each header and row fault gets its message
// and its outcome (file deleted or kept, old database kept).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/md5.h"
#include "base/qv_string.h"
#include "store/qv_db.h"
#include "store/qv_db_file.h"
#include "support/db_file.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "update/qv_db_update.h"
#include "url/qv_lcp.h"
#include "url/qv_url.h"

namespace {

// compare gives 0 only when s starts with the whole prefix; a shorter s never matches.
bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// The error text logged for a file that ends before what it announces: a
// failure, never the C library's text for errno 0 ("Success" in glibc, "No
// error information" in musl).
std::string no_data_text() { return QvErrnoText(ENODATA).c_str(); }

// The lcp field receives the normalized URL, and a failure to normalize is reported with the URL.
qv_url_request request(const char* url) {
  qv_url_request req{};
  qv_cpystrn(req.url, url, sizeof req.url);
  EXPECT_EQ(qv_extract_url(req.lcp, url, sizeof req.lcp), 0) << url;
  return req;
}

// Prints "category:confidence " for each entry up to the first category 0, then the score and
// flags, for example "10:80 score=70 flags=1".
std::string cats_of(const qv_url_data& d) {
  std::string out;
  for (const qv_cc& cc : d.cc) {
    if (cc.category == 0) break;
    out += std::to_string(cc.category) + ":" + std::to_string(cc.confidence) + " ";
  }
  return out + "score=" + std::to_string(d.score) + " flags=" + std::to_string(d.flags);
}

class DbTest : public testing::Test {
 protected:
  // Every test starts in URL mode with unlink_db off, over a fresh temporary directory.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    init(QV_MODE_REP, 0);
  }
  void TearDown() override {
    qv_db_shutdown();
    qv_lcp_shutdown();
  }

  void init(int mode, int unlink_db) {
    // Shutting down first lets a test call init again to change mode or unlink_db.
    qv_db_shutdown();
    qv_init_params p{};
    p.lookup_mode = mode;
    p.unlink_db = unlink_db;
    p.lcp_loop_limit = 10;
    // File names given later, such as in qv_db_set_filename, resolve inside this directory.
    qv_cpystrn(p.dbpath, dir_.path().c_str(), sizeof p.dbpath);
    ASSERT_EQ(qv_lcp_init(&p), 0);
    ASSERT_EQ(qv_db_init(&p), 0);
  }

  std::string put(const std::string& name, const std::string& bytes) {
    const std::string path = dir_.file(name);
    EXPECT_TRUE(write_bytes(path, bytes));
    return path;
  }

  // Opens and loads; the open's and the load's results.
  std::pair<int, int> load(const std::string& path) {
    qv_db_context ctx;
    const int opened = qv_db_open(&ctx, path.c_str());
    if (opened != 0) return {opened, -1};
    return {0, qv_db_load(&ctx)};
  }

  // Uses only the key lookup. On a miss, out receives zeroed data.
  static bool has(const char* text, qv_url_data* out = nullptr) {
    uint64_t key[2];
    md5_strtokey(text, std::strlen(text), key);
    qv_url_data d{};
    const bool found = qv_db_lookup_md5(key, &d) == 1;
    if (out != nullptr) *out = d;
    return found;
  }

  TempDir dir_;
};

// ---- header and file name --------------------------------------------------

TEST(DbHeader, TokensCountsAndCutting) {
  struct Case {
    const char* line;
    bool ok;
    const char* type;
    const char* date;
    uint32_t count;
  };
  // Each 40-character token is cut to 31 characters in the type and date fields.
  const std::string long_token(40, 't');
  const std::string long_line = long_token + " 1.0 " + long_token + " 7\n";
  // Tokens split on spaces, tabs, \v and \r, and tokens after the fourth are ignored. Fewer than
  // four tokens fail. The count goes through atoi: "-1" becomes 4294967295 once stored unsigned,
  // and an overflowing number saturates at 2147483647.
  const Case cases[] = {
      {"url 5.123 20240101 3\n", true, "url", "20240101", 3},
      {"  url\t5.1  d\v12 extra tokens\r\n", true, "url", "d", 12},
      {"url 5.1 d\n", false, "", "", 0},
      {"", false, "", "", 0},
      {"url 5.1 d x7\n", true, "url", "d", 0},                              // no leading digits
      {"url 5.1 d 12abc\n", true, "url", "d", 12},                          // leading digits only
      {"url 5.1 d -1\n", true, "url", "d", 4294967295u},                    // atoi, taken as unsigned
      {"url 5.1 d 99999999999999999999\n", true, "url", "d", 2147483647u},  // saturated
      {"url 5.1 d +8\n", true, "url", "d", 8},
      {long_line.c_str(), true, "ttttttttttttttttttttttttttttttt", "ttttttttttttttttttttttttttttttt", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    qv_db_header h;
    ASSERT_EQ(qv_db_parse_header(c.line, &h), c.ok);
    if (!c.ok) continue;
    EXPECT_STREQ(h.type, c.type);
    EXPECT_STREQ(h.date, c.date);
    EXPECT_EQ(h.record_count, c.count);
  }
  // The text ends at a NUL, as a C string would.
  qv_db_header h;
  // The NUL ends the text after "url 5.1", leaving two tokens.
  EXPECT_FALSE(qv_db_parse_header(std::string_view("url 5.1\0 d 3", 12), &h));
}

TEST(DbHeader, VersionFromThePath) {
  struct Case {
    const char* path;
    uint16_t major, minor;
  };
  // The major version runs from the last '_' to the '.', and the minor version follows it. Both
  // are kept modulo 65536: 65537 gives 1, and 70000 - 65536 gives 4464. Digitless parts read as 0.
  const Case cases[] = {
      {"/var/db/db_5.123.dat", 5, 123},
      {"/var/db/nounderscore.dat", 0, 0},
      {"/var/db_9/file_7.2.bin", 7, 2},  // only the last '_' counts
      {"/var/db_9.1/plain", 9, 1},       // the last '_' may lie in a directory name
      {"/db_12", 0, 0},                  // no '.' at all
      {"/db_x.y", 0, 0},                 // no digits: 0 each
      {"/db_65537.70000.dat", 1, 4464},  // kept in 16 bits
      {"/db_3.dat", 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    uint16_t major = 99, minor = 99;
    qv_db_path_version(c.path, &major, &minor);
    EXPECT_EQ(major, c.major);
    EXPECT_EQ(minor, c.minor);
  }
}

// ---- opening -----------------------------------------------------------------

TEST_F(DbTest, DamagedHeadersAreLoggedAndDeleted) {
  // 2047 characters of x come first, so the marker-like text lies deep inside one line.
  const std::string ignored_long_line = std::string(2047, 'x') + "999 not a marker\n";
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;  // after "%s" the path; a trailing ": " means an error text follows
  };
  // The number after "too small" is the file's size, which must reach 16 * count. For example, 12
  // header bytes, 4 marker bytes and 16 more give 32, short of the 48 needed for count 3. A count
  // of -1 is taken as 4294967295, and the 17-byte file fails.
  const Case cases[] = {
      // A file that ends early is a failure, and its text says so.
      {"empty", "", "Error reading file @: " + no_data_text()},
      {"three tokens", "url 5.1 20240101\n999\n", "Database file version format not found in file @"},
      {"count beyond size", "url 5.1 d 3\n999\n" + std::string(16, 'k'), "Database file @ too small 32"},
      // 16 * 268435456 is 2^32: a 32-bit product would wrap to 0 and pass.
      {"count product overflows 32 bits", "url 5.1 d 268435456\n999\n", "Database file @ too small 24"},
      {"negative count", "url 5.1 d -1\n999\n", "Database file @ too small 17"},
      {"no marker", "url 5.1 d 0\nsome text\n99 \n", "EOF read before data found in database file @"},
      // A long line stays one line: its tail is no marker.
      {"marker inside a long line", "url 5.1 d 0\n" + ignored_long_line,
       "EOF read before data found in database file @"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = put("db_5.1.dat", c.bytes);
    std::string want = c.message;
    // '@' stands in for the path, which is known only after the file is written.
    want.replace(want.find('@'), 1, path);
    LogCapture log;
    qv_db_context ctx;
    EXPECT_EQ(qv_db_open(&ctx, path.c_str()), -1);
    EXPECT_EQ(ctx.file, nullptr);
    const auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    // Only the prefix is compared, because the error text depends on the C library.
    if (want.ends_with(": ")) {
      EXPECT_TRUE(starts_with(lines[0], want)) << lines[0];
    } else {
      EXPECT_EQ(lines[0], want);
    }
    // qv_db_open deletes a file whose header is damaged, while qv_db_inspect fails on the same
    // bytes and keeps the file.
    EXPECT_FALSE(file_present(path)) << "a damaged download is deleted";

    // A tool inspecting the same file leaves it where it is.
    put("db_5.1.dat", c.bytes);
    EXPECT_EQ(qv_db_inspect(&ctx, path.c_str()), -1);
    EXPECT_TRUE(file_present(path));
  }
}

TEST_F(DbTest, OpenResolvesTheCurrentFileAndReadsTheHeader) {
  qv_db_context ctx;
  {
    LogCapture log;
    char current[DB_PATH_LEN];
    EXPECT_EQ(qv_db_current_path(current, sizeof current), -1) << "no current file yet";
    // With no current file, a null path fails without any log line. A null context fails as well.
    EXPECT_EQ(qv_db_open(&ctx, nullptr), -1);
    EXPECT_TRUE(log.take().empty());
    EXPECT_EQ(qv_db_open(nullptr, "x"), -1);
    EXPECT_EQ(qv_db_open(&ctx, dir_.file("missing_1.2.dat").c_str()), -1);
    const auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(starts_with(lines[0], "Unable to open file " + dir_.file("missing_1.2.dat") + ": No such file"));
  }
  const std::string long_type(45, 'T');
  // The type runs to 45 characters, an extra token follows the count, and a comment line comes
  // before the marker: none of these is an error.
  put("db_5.123.dat", long_type + " 2.0 20240101 1 more\ncomment line\n999 data follows\n" +
                          row_bytes(entry("example.com", {{7, 60}})));
  qv_db_set_filename("db_5.123.dat");
  char current[DB_PATH_LEN];
  ASSERT_EQ(qv_db_current_path(current, sizeof current), 0);
  ASSERT_EQ(qv_db_open(&ctx, current), 0);
  EXPECT_EQ(std::string(ctx.path), dir_.file("db_5.123.dat"));
  // The type is cut to 31 characters. major and minor come from the file name (5.123), while
  // version comes from the header ("2.0").
  EXPECT_EQ(std::string(ctx.type), long_type.substr(0, 31));
  EXPECT_STREQ(ctx.version, "2.0");
  EXPECT_STREQ(ctx.date, "20240101");
  EXPECT_EQ(ctx.record_count, 1u);
  EXPECT_EQ(ctx.major, 5);
  EXPECT_EQ(ctx.minor, 123);
  qv_db_close(&ctx);
  // Closing twice, or closing null, must be harmless.
  qv_db_close(&ctx);
  qv_db_close(nullptr);
}

TEST_F(DbTest, ExactSizeCheck) {
  // A header of 12 bytes, a marker of 4 and 16 bytes after it: 32 = 16 * 2.
  const std::string exact = "u 1 d 2 abcd\n999\n" + std::string(15, '\0');
  // Exactly 16 * 2 bytes passes, and one byte less fails with the size in the message.
  ASSERT_EQ(exact.size(), 32u);
  qv_db_context ctx;
  EXPECT_EQ(qv_db_open(&ctx, put("db_1.0.dat", exact).c_str()), 0);
  qv_db_close(&ctx);
  LogCapture log;
  const std::string path = put("db_1.0.dat", exact.substr(0, 31));
  EXPECT_EQ(qv_db_open(&ctx, path.c_str()), -1);
  EXPECT_EQ(log.count("Database file " + path + " too small 31"), 1u);
}

// ---- iterating ---------------------------------------------------------------

TEST_F(DbTest, IteratorDecodesRecords) {
  struct Case {
    const char* name;
    std::vector<uint16_t> words;  // stored as given
    std::string want;
  };
  const Case cases[] = {
      {"flag word 1", chained({1, w_pair(10, 80), w_score(70)}), "10:80 score=70 flags=1"},
      {"flag word 0", chained({0, w_pair(10, 80)}), "10:80 score=0 flags=0"},
      {"any non-zero flag marks one category", chained({0x23, w_pair(10, 80)}), "10:80 score=0 flags=1"},
      {"six pairs: the sixth is ignored",
       chained({0, w_pair(1, 1), w_pair(2, 2), w_pair(3, 3), w_pair(4, 4), w_pair(5, 5), w_pair(6, 6)}),
       "1:1 2:2 3:3 4:4 5:5 score=0 flags=0"},
      {"reputation anywhere takes no slot", chained({0, w_pair(1, 1), w_score(33), w_pair(2, 2)}),
       "1:1 2:2 score=33 flags=0"},
      {"a single word is the flag word", {w_pair(10, 80)}, "score=0 flags=1"},
      {"reputation as the first word", chained({w_score(9), w_pair(4, 4)}), "4:4 score=9 flags=0"},
  };
  std::vector<DbRow> rows;
  uint64_t k = 1;
  // Rows get first halves 1 to 7 in order, with one shared second half, so each record can be
  // matched to its case.
  for (const Case& c : cases) rows.push_back({k++, 0x1122334455667788ull, c.words});
  const std::string path = put("db_1.0.dat", db_image_raw("url 1.0 d", rows));
  qv_db_context ctx;
  ASSERT_EQ(qv_db_open(&ctx, path.c_str()), 0);
  qv_db_record rec;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_EQ(qv_db_next(&ctx, &rec), 1);
    EXPECT_EQ(rec.md5[0], i + 1);
    EXPECT_EQ(rec.md5[1], 0x1122334455667788ull) << "little-endian halves";
    EXPECT_EQ(cats_of(rec.data), cases[i].want);
  }
  // After the last row, next returns 0 and closes the file. Further calls, even with a null
  // context, keep returning 0.
  EXPECT_EQ(qv_db_next(&ctx, &rec), 0);
  EXPECT_EQ(ctx.file, nullptr) << "the key read past the end closes the file";
  EXPECT_EQ(qv_db_next(&ctx, &rec), 0);
  EXPECT_EQ(qv_db_next(nullptr, &rec), 0);
}

TEST_F(DbTest, IteratorStopsAtTruncation) {
  const std::string full = db_image_raw("url 1.0 d", {{1, 2, chained({0, w_pair(3, 4)})}, {5, 6, {0}}});
  // Each cut removes bytes from the second row only, so the first row still decodes and the next
  // read ends the walk.
  for (size_t cut : {full.size() - 1, full.size() - 2, full.size() - 12}) {
    SCOPED_TRACE(cut);
    qv_db_context ctx;
    ASSERT_EQ(qv_db_open(&ctx, put("db_1.0.dat", full.substr(0, cut)).c_str()), 0);
    qv_db_record rec;
    EXPECT_EQ(qv_db_next(&ctx, &rec), 1);
    EXPECT_EQ(qv_db_next(&ctx, &rec), 0);
    EXPECT_EQ(ctx.file, nullptr);
  }
}

// ---- loading -----------------------------------------------------------------

TEST_F(DbTest, EmptyDatabaseLoadsAndMissesEverything) {
  LogCapture log;
  // A count of 0 loads. The published version 5.123 comes from the file name.
  EXPECT_EQ(load(put("db_5.123.dat", "url 5.123 d 0\n999\n")), std::make_pair(0, 0));
  EXPECT_EQ(log.count("Loaded database version 5.123"), 1u);
  uint16_t major = 0, minor = 0;
  ASSERT_TRUE(qv_db_published_version(&major, &minor));
  EXPECT_EQ(major, 5);
  EXPECT_EQ(minor, 123);
  qv_url_request req = request("example.com/a");
  EXPECT_EQ(qv_db_lookup(&req, nullptr), 0);
}

TEST_F(DbTest, OnlyAscendingFirstHalvesAreRetained) {
  // The walk keeps 5, drops 3 as lower than it and 5 again as a repeat, then keeps 9: two records.
  const std::vector<DbRow> rows = {
      {0, 7, {w_pair(1, 1)}},                          // a zero key is never retained
      {5, 1, {w_pair(2, 2)}}, {3, 1, {w_pair(3, 3)}},  // out of order
      {5, 2, {w_pair(4, 4)}},                          // repeats the first half
      {9, 1, {w_pair(5, 5)}},
  };
  EXPECT_EQ(load(put("db_1.0.dat", db_image_raw("url 1.0 d", rows))), std::make_pair(0, 0));
  EXPECT_EQ(qv_db_record_count(), 2u);
  const auto find = [](uint64_t k0, uint64_t k1) {
    const uint64_t key[2] = {k0, k1};
    qv_url_data d{};
    return qv_db_lookup_md5(key, &d) == 1 ? d.cc[0].category : -1;
  };
  EXPECT_EQ(find(0, 7), -1);
  EXPECT_EQ(find(5, 1), 2);
  EXPECT_EQ(find(3, 1), -1);
  EXPECT_EQ(find(5, 2), -1);
  EXPECT_EQ(find(9, 1), 5);
}

TEST_F(DbTest, RowsKeepTheirFirstEightWords) {
  // Ten words: flag, seven pairs, then the score as word nine.
  std::vector<uint16_t> words{0};
  for (int c = 1; c <= 7; ++c) words.push_back(w_pair(c, c));
  words.push_back(w_score(70));
  words.push_back(w_pair(9, 9));
  const DbRow row = [&] {
    DbRow r = entry("example.com", {});
    r.words = chained(words);
    return r;
  }();
  const std::string path = put("db_1.0.dat", db_image("url 1.0 d", {row, entry("zz.example.com", {{8, 8}})}));
  qv_db_context ctx;
  ASSERT_EQ(qv_db_open(&ctx, path.c_str()), 0);
  qv_db_record rec;
  int seen = 0;
  while (qv_db_next(&ctx, &rec) == 1) {
    ++seen;
    if (rec.md5[0] == row.k0) {
      // The iterator reaches the score in the ninth word.
      EXPECT_EQ(cats_of(rec.data), "1:1 2:2 3:3 4:4 5:5 score=70 flags=0") << "the iterator reads every word";
    }
  }
  EXPECT_EQ(seen, 2);

  ASSERT_EQ(load(path), std::make_pair(0, 0));
  qv_url_data d;
  ASSERT_TRUE(has("example.com", &d));
  // The loader keeps only eight words per row, so the score in the ninth is lost.
  EXPECT_EQ(cats_of(d), "1:1 2:2 3:3 4:4 5:5 score=0 flags=0") << "the ninth word is gone";
  ASSERT_TRUE(has("zz.example.com", &d)) << "the next row starts after the discarded words";
  EXPECT_EQ(cats_of(d), "8:8 score=0 flags=0");
}

TEST_F(DbTest, TruncatedRowsFailAndKeepThePublishedDatabase) {
  // A first database is published so the test can show that it survives the failed loads.
  ASSERT_EQ(load(put("db_1.0.dat", db_image("url 1.0 d", {entry("old.example.com", {{1, 1}})}))), std::make_pair(0, 0));
  const std::vector<DbRow> rows = {entry("a.example.com", {{2, 2}}), entry("b.example.com", {{3, 3}})};
  const std::string full = db_image_raw("url 2.0 d", rows, 3);  // announces a third row
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
  };
  const std::string name = "db_2.0.dat";
  const std::string path = dir_.file(name);
  const Case cases[] = {
      // The key read fails at the end of the file, and so does the word read.
      {"missing row",
       full,
       {"Error reading row 3 from file " + path + ": " + no_data_text(),
        "Error reading row 3 from file " + path + ": " + no_data_text()}},
      {"cut inside the words",
       db_image_raw("url 2.0 d", rows).substr(0, full.size() - 1),
       {"Error reading row 2 from file " + path + ": " + no_data_text()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    EXPECT_EQ(load(put(name, c.bytes)), std::make_pair(0, -1));
    // The missing third row fails twice, once at its key and once at its words. The cut second row
    // fails only once.
    EXPECT_EQ(log.take(), c.lines);
    EXPECT_TRUE(has("old.example.com")) << "the old database stays in service";
    EXPECT_FALSE(has("a.example.com"));
    EXPECT_TRUE(file_present(path)) << "kept without unlink_db";
  }
}

TEST_F(DbTest, RowsLongerThanTheFileAllowsNeverOverrunThePool) {
  // Twenty rows announced and 16 * 20 bytes present, so the size check
  // passes, but ten long rows use them up: the pool, sized for the
  // announced rows, is full long before the file ends.
  std::vector<DbRow> rows;
  for (uint64_t k = 1; k <= 10; ++k) {
    std::vector<uint16_t> words;
    for (int i = 0; i < 8; ++i) words.push_back(w_pair(i + 1, 1));
    rows.push_back({k, k, chained(words)});
  }
  const std::string bytes = db_image_raw("u 1 d", rows, 20);
  LogCapture log;
  EXPECT_EQ(load(put("db_1.0.dat", bytes)), std::make_pair(0, -1));
  const auto lines = log.take();
  ASSERT_FALSE(lines.empty());
  // Row 11 is the first past the ten present, and a count of 0 shows that the failed load
  // published nothing.
  EXPECT_TRUE(starts_with(lines.back(), "Error reading row 11 from file ")) << lines.back();
  EXPECT_EQ(qv_db_record_count(), 0u);
}

TEST_F(DbTest, PoolWithoutRoomIsAnAllocationFailure) {
  // Exactly 16 * count bytes: no room for words after a long header.
  const std::string bytes = "u 1 d 4 " + std::string(20, 'x') + "\n999\n" + std::string(64 - 33, '\0');
  ASSERT_EQ(bytes.size(), 64u);
  const std::string path = put("db_1.0.dat", bytes);
  LogCapture log;
  EXPECT_EQ(load(path), std::make_pair(0, -1));
  EXPECT_EQ(log.take(), std::vector<std::string>{"Cannot allocate database: Invalid argument"});
  EXPECT_TRUE(file_present(path)) << "an allocation failure keeps the file";
}

TEST_F(DbTest, UnlinkDbDeletesTheFileAfterEveryLoad) {
  init(QV_MODE_REP, 1);
  const std::string good = db_image("url 1.0 d", {entry("example.com", {{1, 1}})});
  const std::string path = put("db_1.0.dat", good);
  EXPECT_EQ(load(path), std::make_pair(0, 0));
  // With unlink_db set the file is deleted after a good load and after a failed one (one byte
  // short), and the first database still answers.
  EXPECT_FALSE(file_present(path));
  put("db_1.0.dat", good.substr(0, good.size() - 1));
  EXPECT_EQ(load(path), std::make_pair(0, -1));
  EXPECT_FALSE(file_present(path));
  EXPECT_TRUE(has("example.com"));
}

// ---- lookups -----------------------------------------------------------------

TEST_F(DbTest, UrlLookupsTakeTheFirstCandidateFound) {
  ASSERT_EQ(load(put("db_3.4.dat", db_image("url 3.4 d",
                                            {
                                                entry("example.com/a/b", {{7, 60}}, 80),
                                                entry("example.com/a", {{8, 50}}),
                                                entry("host.example.com", {{9, 40}}, 20, true),
                                                entry("example.org", {{3, 30}}, -1, true),
                                                entry("plain.example.net", {{4, 40}}),
                                            }))),
            std::make_pair(0, 0));
  struct Case {
    const char* url;
    const char* lcp;  // null: no answer
    const char* data;
  };
  const Case cases[] = {
      {"example.com/a/b", "example.com/a/b", "7:60 score=80 flags=4"},
      {"http://www.example.com/a/b?q=1", "example.com/a/b", "7:60 score=80 flags=4"},
      // A path prefix found first decides, although a shorter one exists too.
      {"example.com/a/b/c", nullptr, nullptr},
      {"host.example.com/x/y", "host.example.com", "9:40 score=20 flags=5"},
      {"host.example.com", "host.example.com", "9:40 score=20 flags=5"},
      {"sub.example.org/x", nullptr, nullptr},  // a parent domain, even with one category
      {"example.org", "example.org", "3:30 score=0 flags=5"},
      {"plain.example.net/x", nullptr, nullptr},  // the host's entry does not cover its paths
      {"unknown.example.com", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    for (const bool own_context : {false, true}) {
      SCOPED_TRACE(std::string(c.url) + (own_context ? " with the caller's context" : ""));
      qv_url_request req = request(c.url);
      qv_lcp_context ctx;
      ASSERT_GE(qv_parse_lcp(&ctx, req.lcp), 0);
      // The lookup's candidate context is advanced once, using fqdn as a 2-byte scratch buffer. It
      // must be rewound to give the same answers, and fqdn is then cleared so the snapshot starts
      // clean.
      if (own_context) (void)qv_next_lcp(&ctx, req.fqdn, 2);  // a used context is rewound
      req.fqdn[0] = '\0';
      const qv_url_request before = req;
      const int rc = qv_db_lookup(&req, own_context ? &ctx : nullptr);
      if (c.lcp == nullptr) {
        EXPECT_EQ(rc, 0);
        // A miss must leave every byte of the request as it was.
        EXPECT_EQ(std::memcmp(&req, &before, sizeof req), 0) << "a miss leaves the request alone";
        continue;
      }
      EXPECT_EQ(rc, 1);
      EXPECT_STREQ(req.lcp, c.lcp);
      EXPECT_EQ(cats_of(req.data), c.data);
      EXPECT_EQ(req.status, 1);
      EXPECT_STREQ(req.fqdn, "") << "URL mode leaves fqdn alone";
    }
  }
  // qv_db_lookup reported flags=5 for this entry, while the key lookup gives QV_FLAG_ONE_CAT
  // alone.
  qv_url_data d;
  ASSERT_TRUE(has("host.example.com", &d));
  EXPECT_EQ(d.flags, QV_FLAG_ONE_CAT) << "the key lookup does not mark QV_FLAG_DB";
}

TEST_F(DbTest, DomainLookupsSearchTheHostOnly) {
  init(QV_MODE_DSS, 0);
  ASSERT_EQ(load(put("db_1.0.dat", db_image("dss 1.0 d", {entry("news.example.org", {{3, 90}}, 77),
                                                          entry("news.example.org/sport", {{5, 5}})}))),
            std::make_pair(0, 0));
  qv_url_request req = request("news.example.org/sport");
  // In DSS mode only the host is searched, so the host's entry answers and the sport path entry is
  // never used. Both lcp and fqdn are set to the host.
  ASSERT_EQ(qv_db_lookup(&req, nullptr), 1);
  EXPECT_STREQ(req.lcp, "news.example.org");
  EXPECT_STREQ(req.fqdn, "news.example.org");
  EXPECT_EQ(cats_of(req.data), "3:90 score=77 flags=4");
  qv_url_request miss = request("other.example.org");
  EXPECT_EQ(qv_db_lookup(&miss, nullptr), 0);
}

TEST_F(DbTest, NothingAnswersBeforeALoad) {
  qv_url_request req = request("example.com");
  // Before any load, lookups miss, a null request returns 0 and no version is published.
  EXPECT_EQ(qv_db_lookup(&req, nullptr), 0);
  EXPECT_EQ(qv_db_lookup(nullptr, nullptr), 0);
  EXPECT_FALSE(has("example.com"));
  uint16_t major, minor;
  EXPECT_FALSE(qv_db_published_version(&major, &minor));
}

TEST(DbCopyData, WordsToAnswers) {
  struct Case {
    const char* name;
    std::vector<uint16_t> words;
    std::string want;
  };
  // Unlike the iterator, which always takes the first word as the flag word, qv_db_copy_data reads
  // a lone category word as a pair. A category-0 pair is replaced by the next pair, but a later
  // word of 1 stays as a 0:1 pair.
  const Case cases[] = {
      {"flag, pair, score", chained({1, w_pair(10, 80), w_score(70)}), "10:80 score=70 flags=1"},
      {"a single category word", {w_pair(10, 80)}, "10:80 score=0 flags=0"},
      {"flag 0 stores nothing", chained({0x8000, w_pair(2, 2)}), "2:2 score=0 flags=0"},
      {"a zero word ends the walk",
       {static_cast<uint16_t>(kMore | w_pair(2, 2)), 0, w_pair(3, 3)},
       "2:2 score=0 flags=0"},
      {"a category-0 pair is overwritten", chained({0, w_pair(2, 2), w_pair(0, 9), w_pair(3, 3)}),
       "2:2 3:3 score=0 flags=0"},
      {"five pairs at most",
       chained({0, w_pair(1, 1), w_pair(2, 2), w_pair(3, 3), w_pair(4, 4), w_pair(5, 5), w_pair(6, 6)}),
       "1:1 2:2 3:3 4:4 5:5 score=0 flags=0"},
      {"a later 1 is a pair", chained({0, w_pair(2, 2), 1}), "2:2 0:1 score=0 flags=0"},
      {"the walk ends at bit 15", {w_pair(2, 2), w_pair(3, 3)}, "2:2 score=0 flags=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qv_url_data d{};
    qv_db_copy_data(c.words.data(), static_cast<uint32_t>(c.words.size()), &d);
    std::string got = cats_of(d);
    // cats_of stops at category 0; show a trailing 0:conf pair explicitly.
    if (d.cc[1].category == 0 && d.cc[1].confidence != 0 && d.cc[0].category != 0) {
      got = std::to_string(d.cc[0].category) + ":" + std::to_string(d.cc[0].confidence) +
            " 0:" + std::to_string(d.cc[1].confidence) + " score=" + std::to_string(d.score) +
            " flags=" + std::to_string(d.flags);
    }
    EXPECT_EQ(got, c.want);
  }
  // Never past the words the entry kept, even when the last says "more".
  const uint16_t words[] = {0x8000, static_cast<uint16_t>(kMore | w_pair(2, 2)), w_pair(3, 3)};
  qv_url_data d{};
  // A word count of 2 stops the walk at the second word although it carries kMore, so 3:3 is never
  // read.
  qv_db_copy_data(words, 2, &d);
  EXPECT_EQ(cats_of(d), "2:2 score=0 flags=0");
}

// Lookups on several threads while loads replace the database: every answer
// is one of the two versions, whole.
TEST_F(DbTest, LookupsDuringLoadsSeeOneWholeDatabase) {
  const std::string v1 = db_image("url 1.0 d", {entry("example.com/a", {{1, 10}}, 11)});
  const std::string v2 = db_image("url 2.0 d", {entry("example.com/a", {{2, 20}}, 22)});
  ASSERT_EQ(load(put("db_1.0.dat", v1)), std::make_pair(0, 0));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        qv_url_request req = request("example.com/a");
        if (qv_db_lookup(&req, nullptr) != 1) {
          ++bad;
          continue;
        }
        const auto& d = req.data;
        // A miss also counts as bad, so there must never be a moment without a whole database
        // published.
        if (!((d.cc[0].category == 1 && d.score == 11) || (d.cc[0].category == 2 && d.score == 22))) ++bad;
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    // Even rounds write version 2 as db_2.0.dat and odd rounds write version 1, so the published
    // database changes on every round.
    ASSERT_EQ(load(put(i % 2 ? "db_1.0.dat" : "db_2.0.dat", i % 2 ? v1 : v2)), std::make_pair(0, 0));
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

// ---- checksums ---------------------------------------------------------------

std::string hex_digest(const char* algorithm, const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  size_t len = 0;
  // The default library context and the algorithm named by the string compute the digest in one
  // call. The hex then goes through qv_bintohexstr, so it must match the case the verifiers
  // accept.
  EXPECT_EQ(EVP_Q_digest(nullptr, algorithm, nullptr, data.data(), data.size(), md, &len), 1);
  char hex[2 * EVP_MAX_MD_SIZE + 1];
  qv_bintohexstr(md, len, hex);
  return hex;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(DbChecksum, FilesAgainstChecksums) {
  TempDir dir;
  const std::string abc = dir.file("abc");
  const std::string big = dir.file("big");
  // 10007 bytes make two full 4096-byte blocks and a remainder of 1815.
  const std::string big_data(10000 + 7, 'q');  // several 4096-byte blocks and a remainder
  ASSERT_TRUE(write_bytes(abc, "abc"));
  ASSERT_TRUE(write_bytes(big, big_data));
  const std::string md5_abc = "900150983cd24fb0d6963f7d28e17f72";
  const std::string sha_abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  using Verify = int (*)(const char*, const char*);
  struct Case {
    const char* name;
    Verify verify;
    std::string path;
    std::string checksum;
    int want;
  };
  // A match needs exactly the digits of the verifier's own digest, in lowercase: a different case,
  // a length off by one or the other algorithm's digest all fail. The same -1 is returned for
  // empty text and for a missing file.
  const Case cases[] = {
      {"md5 match", md5_verify_checksum, abc, md5_abc, 0},
      {"sha256 match", sha256_verify_checksum, abc, sha_abc, 0},
      {"md5 of many blocks", md5_verify_checksum, big, hex_digest("MD5", big_data), 0},
      {"sha256 of many blocks", sha256_verify_checksum, big, hex_digest("SHA256", big_data), 0},
      {"upper case does not match", md5_verify_checksum, abc, upper(md5_abc), -1},
      {"one digit short", md5_verify_checksum, abc, md5_abc.substr(1), -1},
      {"one digit more", sha256_verify_checksum, abc, sha_abc + "0", -1},
      {"the other digest", sha256_verify_checksum, abc, md5_abc, -1},
      {"empty", md5_verify_checksum, abc, "", -1},
      {"missing file", md5_verify_checksum, dir.file("missing"), md5_abc, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.verify(c.path.c_str(), c.checksum.c_str()), c.want);
  }
  // A null path or a null checksum also gives -1.
  EXPECT_EQ(md5_verify_checksum(nullptr, md5_abc.c_str()), -1);
  EXPECT_EQ(sha256_verify_checksum(abc.c_str(), nullptr), -1);
}

}  // namespace
