// Real-time update files: the line parser, and applying content and score
// files to the RTU cache (keys in the database) and the result cache (all
// other keys), as a download does once the file's checksum matched.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/md5.h"
#include "base/qv_string.h"
#include "store/qv_cache.h"
#include "store/qv_db.h"
#include "support/db_file.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "update/qv_rtu.h"
#include "update/qv_stats.h"
#include "url/qv_lcp.h"
#include "url/qv_url.h"

namespace {

// Returns the 32 hex digits of the text's MD5, the key form an update line starts with; the
// 33-byte buffer holds the digits and the terminator. rtu() finds the record that
// hex_key("example.com/a") updated when it looks up the text "example.com/a".
std::string hex_key(const std::string& text) {
  char hex[33];
  md5_string(text.data(), hex, text.size());
  return hex;
}

// Prints each category:confidence pair up to the first slot with category 0, which ends the list.
// It then prints score and flags, so an answer with no categories prints just "score=0 flags=0".
std::string show(const qv_url_data& d) {
  std::string out;
  for (const qv_cc& cc : d.cc) {
    if (cc.category == 0) break;
    out += std::to_string(cc.category) + ":" + std::to_string(cc.confidence) + " ";
  }
  return out + "score=" + std::to_string(d.score) + " flags=" + std::to_string(d.flags);
}

// ---- parsing -----------------------------------------------------------------

TEST(RtuLine, ContentAndScoreLines) {
  // Upper- and lower-case digits are both accepted; the first 16 digits become k[0] and the last
  // 16 become k[1].
  const std::string key = "0123456789abcdefFEDCBA9876543210";
  struct Case {
    const char* name;
    qv_db_rtu_mode mode;
    std::string line;
    bool ok;
    std::string want;
  };
  // A content value splits into a category (bits 15..8) and a confidence (bits 7..0). For example,
  // 2650 = 0x0A5A gives 10:90, and 70000 = 0x11170 gives 17:112, with bits above 15 dropped. A
  // value that is not a plain 32-bit number ends the values but keeps the line.
  const Case cases[] = {
      {"pairs and a score", RTUM_content, key + " 2650 21574", true, "10:90 score=70 flags=0"},
      {"any blanks", RTUM_content, key + "\t2650 \v 21574\r", true, "10:90 score=70 flags=0"},
      {"no values", RTUM_content, key, true, "score=0 flags=0"},
      {"six pairs", RTUM_content, key + " 257 514 771 1028 1285 1542", true, "1:1 2:2 3:3 4:4 5:5 score=0 flags=0"},
      {"category taken from bits 15..8", RTUM_content, key + " 65535 70000", true, "255:255 17:112 score=0 flags=0"},
      {"a number beyond 32 bits ends the values", RTUM_content, key + " 2650 4294967296 257", true,
       "10:90 score=0 flags=0"},
      {"the largest 32-bit number", RTUM_content, key + " 4294967295", true, "255:255 score=0 flags=0"},
      {"huge digits end the values", RTUM_content, key + " 99999999999999999999999 257", true, "score=0 flags=0"},
      {"a sign ends the values", RTUM_content, key + " 257 -5 514", true, "1:1 score=0 flags=0"},
      {"a word ends the values", RTUM_content, key + " 257 12abc 514", true, "1:1 score=0 flags=0"},
      {"score", RTUM_score, key + " 70", true, "score=70 flags=0"},
      {"score keeps the low 8 bits", RTUM_score, key + " 300", true, "score=44 flags=0"},
      {"score: only the first value", RTUM_score, key + " 70 80", true, "score=70 flags=0"},
      {"score without a value", RTUM_score, key + "  ", false, ""},
      {"score with a word", RTUM_score, key + " x", false, ""},
      {"a header line", RTUM_content, "[content 5.1.4]", false, ""},
      {"an empty line", RTUM_content, "", false, ""},
      {"a leading blank", RTUM_content, " " + key + " 257", false, ""},
      {"not hex", RTUM_content, "g" + key.substr(1) + " 257", false, ""},
      {"a short key", RTUM_content, key.substr(1) + " 257", false, ""},
      {"a long key", RTUM_content, key + "0 257", false, ""},
      {"a key with a non-hex digit", RTUM_content, key.substr(0, 20) + "x" + key.substr(21) + " 257", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both halves start at 1, so an accepted line that left the key unwritten would fail the
    // checks below.
    uint64_t k[2] = {1, 1};
    qv_url_data d;
    ASSERT_EQ(qv_rtu_parse_line(c.line, c.mode, k, &d), c.ok);
    // A rejected line is not checked further; its key and data are not compared.
    if (!c.ok) continue;
    EXPECT_EQ(k[0], 0x0123456789abcdefull);
    EXPECT_EQ(k[1], 0xfedcba9876543210ull);
    EXPECT_EQ(show(d), c.want);
  }
}

// ---- applying files ----------------------------------------------------------

struct Heard {
  // Guards lines: the subscriber appends under this lock and the tests read under it.
  std::mutex mtx;
  std::vector<std::string> lines;
};
// Global because the subscriber is a plain function with no context argument.
Heard heard;

void subscriber(const uint64_t key[2], const qv_url_data* data) {
  char k[40];
  // Each half is printed as 16 zero-padded hex digits, so the 32 digits compare directly with
  // hex_key's output.
  std::snprintf(k, sizeof k, "%016" PRIx64 "%016" PRIx64, key[0], key[1]);
  std::lock_guard lock(heard.mtx);
  heard.lines.push_back(std::string(k) + " " + show(*data));
}

class RtuTest : public testing::Test {
 protected:
  // Each test starts in REP mode with the database on and room for 100 RTU records. Lines heard
  // during start are cleared afterwards.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    start(QV_MODE_REP, 1, 100);
    std::lock_guard lock(heard.mtx);
    heard.lines.clear();
  }
  void TearDown() override {
    // The subscriber is global state, so it is removed before the shutdown, and the next test
    // starts with none installed.
    qv_rtu_set_subscriber(nullptr);
    stop();
  }

  // The order matters: the URL normalizer, then the lifetime reset, then the result cache,
  // database and RTU part. The result cache is given to qv_rtu_init so that non-database keys can
  // be applied to it. Last, a four-entry database file is written and loaded.
  void start(int mode, int enable_db, uint32_t rtu_cache_max) {
    qv_init_params p{};
    p.lookup_mode = mode;
    p.enable_db = enable_db;
    p.rtu_cache_max = rtu_cache_max;
    p.max_cache_mb = 1;
    p.lcp_loop_limit = 6;
    qv_cpystrn(p.dbpath, dir_.path().c_str(), sizeof p.dbpath);
    ASSERT_EQ(qv_lcp_init(&p), 0);
    qv_ttl_reset();  // as building the client's statistics part does
    cache_ = Cache::start(mode, p.max_cache_mb);
    ASSERT_TRUE(cache_);
    ASSERT_EQ(qv_db_init(&p), 0);
    ASSERT_EQ(qv_rtu_init(&p, nullptr, nullptr, cache_.get()), 0);
    const std::string path = dir_.file("db_5.1.dat");
    // Entry a carries the extra true argument; the lookups below show it with flags 9, while the
    // others show 8.
    ASSERT_TRUE(write_bytes(path, db_image("url 5.1 d", {
                                                            entry("example.com/a", {{1, 10}}, 55, true),
                                                            entry("example.com/b", {{2, 20}}, 66),
                                                            entry("example.com/c", {{3, 30}}, 77),
                                                            entry("news.example.org", {{4, 40}}, 88),
                                                        })));
    qv_db_context ctx;
    ASSERT_EQ(qv_db_open(&ctx, path.c_str()), 0);
    ASSERT_EQ(qv_db_load(&ctx), 0);
    // The version matches the file's name and header.
    qv_rtu_set_db_version(5, 1);  // as the updater does after a load
  }
  void stop() {
    // Teardown runs in the reverse order of start, so the RTU part goes before the database and
    // the cache it was handed.
    qv_rtu_shutdown();
    qv_db_shutdown();
    cache_.reset();
    qv_lcp_shutdown();
  }

  // What the RTU cache answers for a normalized text, or "miss".
  static std::string rtu(const char* text) {
    qv_url_request req{};
    qv_cpystrn(req.lcp, text, sizeof req.lcp);
    // A hit always carries status 1. In domain mode the fqdn is filled and printed as well.
    if (qv_rtu_lookup(&req) != 1) return "miss";
    EXPECT_EQ(req.status, 1);
    return std::string(req.lcp) + (req.fqdn[0] ? std::string(" fqdn=") + req.fqdn : "") + " " + show(req.data);
  }

  // What the result cache answers for a URL, or "miss".
  std::string cached(const char* url) {
    qv_url_request req{};
    // The URL is normalized into req.lcp first, because the result cache is keyed by that text and
    // not by the raw URL.
    EXPECT_EQ(qv_extract_url(req.lcp, url, sizeof req.lcp), 0);
    if (cache_->lookup(&req, nullptr) != 1) return "miss";
    return show(req.data);
  }

  void cache_answer(const char* url, std::initializer_list<qv_cc> cats, uint8_t score) {
    qv_url_request req{};
    qv_cpystrn(req.url, url, sizeof req.url);
    ASSERT_EQ(qv_extract_url(req.lcp, url, sizeof req.lcp), 0);
    int i = 0;
    // Slots after the listed categories stay zero from req{}, which ends the category list.
    for (const qv_cc& cc : cats) req.data.cc[i++] = cc;
    req.data.score = score;
    // Status 1 marks the answer as found, which the cache needs before it will store it.
    req.status = 1;
    ASSERT_EQ(cache_->add(&req), 1);
  }

  TempDir dir_;
  std::shared_ptr<Cache> cache_;
};

TEST_F(RtuTest, ContentLineForADatabaseKeyAddsARecord) {
  qv_rtu_set_subscriber(subscriber);
  LogCapture log;
  EXPECT_EQ(qv_rtu_apply_file(hex_key("example.com/a") + " 2650 21574\n", RTUM_content), 1);
  // The parenthesized figure follows the record total: it reads 2 and then 3 in the next test.
  EXPECT_EQ(log.take(), std::vector<std::string>{"Added 1 content RTU record (1)"});
  // The database's score and one-category flag, the update's categories.
  EXPECT_EQ(rtu("example.com/a"), "example.com/a 10:90 score=55 flags=9");
  std::lock_guard lock(heard.mtx);
  // The subscriber hears the parsed line itself, with its own score 70 and no flags, not the
  // merged record.
  EXPECT_EQ(heard.lines, std::vector<std::string>{hex_key("example.com/a") + " 10:90 score=70 flags=0"});
}

TEST_F(RtuTest, LaterLinesUpdateExistingRecords) {
  const std::string a = hex_key("example.com/a");
  const std::string b = hex_key("example.com/b");
  const std::string c = hex_key("example.com/c");
  LogCapture log;
  // The return value counts newly created records only.
  EXPECT_EQ(qv_rtu_apply_file(a + " 2650\n" + b + " 1285\n", RTUM_content), 2);
  EXPECT_EQ(log.take(), std::vector<std::string>{"Added 2 content RTU records (2)"});
  // Key a already has a record and is only updated, so only c counts: 1 added, 3 in total.
  EXPECT_EQ(qv_rtu_apply_file(a + " 771 1028\n" + c + " 257\n", RTUM_content), 1);
  EXPECT_EQ(log.take(), std::vector<std::string>{"Added 1 content RTU record (3)"});
  EXPECT_EQ(rtu("example.com/a"), "example.com/a 3:3 4:4 score=55 flags=9") << "categories replaced, score kept";
  // Both keys already have records, so nothing is created and 0 is returned.
  EXPECT_EQ(qv_rtu_apply_file(a + " 12\n" + b + " 300\n", RTUM_score), 0);
  EXPECT_TRUE(log.take().empty()) << "nothing added, nothing logged";
  EXPECT_EQ(rtu("example.com/a"), "example.com/a 3:3 4:4 score=12 flags=9") << "only the score replaced";
  // 300 keeps its low 8 bits, 300 - 256 = 44; b's categories from the first file stay.
  EXPECT_EQ(rtu("example.com/b"), "example.com/b 5:5 score=44 flags=8");
  // c was untouched by the score file, so it keeps the database score 77.
  EXPECT_EQ(rtu("example.com/c"), "example.com/c 1:1 score=77 flags=8");
  EXPECT_EQ(qv_rtu_cache_count(), 3u);
}

TEST_F(RtuTest, ScoreLineForANewKeyKeepsTheDatabaseCategories) {
  LogCapture log;
  // A score line for a key without a record creates one, filling the categories from the database
  // entry (2:20).
  EXPECT_EQ(qv_rtu_apply_file(hex_key("example.com/b") + " 5\n", RTUM_score), 1);
  EXPECT_EQ(log.take(), std::vector<std::string>{"Added 1 score RTU record (1)"});
  EXPECT_EQ(rtu("example.com/b"), "example.com/b 2:20 score=5 flags=8");
}

// A key named twice in one file is appended twice; the later line wins, and
// keeps winning after later files have re-sorted the cache.
TEST_F(RtuTest, TheLastLineOfAFileForAKeyWins) {
  const std::string a = hex_key("example.com/a");
  // Both lines count as added, yet the cache holds one record for a, with the later value 514 =
  // 0x0202, that is 2:2.
  EXPECT_EQ(qv_rtu_apply_file(a + " 257\n" + a + " 514\n", RTUM_content), 2);
  EXPECT_EQ(rtu("example.com/a"), "example.com/a 2:2 score=55 flags=9");
  EXPECT_EQ(qv_rtu_cache_count(), 1u);
  EXPECT_EQ(qv_rtu_apply_file(a + " 771\n", RTUM_content), 0);
  // Two new records change the cache's order; a must still show 3:3 from the file before.
  EXPECT_EQ(qv_rtu_apply_file(hex_key("example.com/b") + " 1\n" + hex_key("example.com/c") + " 1\n", RTUM_content), 2);
  EXPECT_EQ(rtu("example.com/a"), "example.com/a 3:3 score=55 flags=9");
}

TEST_F(RtuTest, OtherKeysGoToTheResultCache) {
  qv_rtu_set_subscriber(subscriber);
  cache_answer("cached.example.net", {{5, 50}}, 40);
  const std::string key = hex_key("cached.example.net");
  LogCapture log;
  // Neither key is in the database, so nothing is counted or logged.
  EXPECT_EQ(qv_rtu_apply_file(key + " 1802 1547\n" + hex_key("never.example.net") + " 257\n", RTUM_content), 0);
  EXPECT_TRUE(log.take().empty());
  // 1802 = 0x070A gives 7:10 and 1547 = 0x060B gives 6:11; they replace the cached 5:50, while the
  // cached score 40 stays.
  EXPECT_EQ(cached("cached.example.net"), "7:10 6:11 score=40 flags=2");
  EXPECT_EQ(cached("never.example.net"), "miss") << "nothing is created in the result cache";
  EXPECT_EQ(qv_rtu_apply_file(key + " 9\n", RTUM_score), 0);
  EXPECT_EQ(cached("cached.example.net"), "7:10 6:11 score=9 flags=2");
  // A key absent from the database never gets an RTU record, even when the result cache held it.
  EXPECT_EQ(rtu("cached.example.net"), "miss");
  std::lock_guard lock(heard.mtx);
  // Both content lines are heard, including the one for the key found nowhere.
  EXPECT_EQ(heard.lines.size(), 2u) << "the subscriber hears every content line, and no score line";
}

TEST_F(RtuTest, AFullCacheDropsNewRecordsOnly) {
  stop();
  // The limit is lowered to two records for this test.
  start(QV_MODE_REP, 1, 2);
  const std::string a = hex_key("example.com/a");
  // a and b fill the two places, and c is dropped, so 2 is returned.
  EXPECT_EQ(qv_rtu_apply_file(a + " 257\n" + hex_key("example.com/b") + " 257\n" + hex_key("example.com/c") + " 257\n",
                              RTUM_content),
            2);
  EXPECT_EQ(rtu("example.com/c"), "miss");
  // An existing record is still updated when the cache is full.
  EXPECT_EQ(qv_rtu_apply_file(a + " 9\n", RTUM_score), 0);
  EXPECT_EQ(rtu("example.com/a"), "example.com/a 1:1 score=9 flags=9");
}

TEST_F(RtuTest, WithoutACacheDatabaseKeysChangeNothing) {
  // Two setups without an RTU cache: a zero record limit, or the database turned off.
  for (const auto& [enable_db, max] : {std::pair{1, 0u}, std::pair{0, 100u}}) {
    SCOPED_TRACE(enable_db);
    stop();
    start(QV_MODE_REP, enable_db, max);
    cache_answer("cached.example.net", {{5, 50}}, 40);
    EXPECT_EQ(
        qv_rtu_apply_file(hex_key("example.com/a") + " 257\n" + hex_key("cached.example.net") + " 514\n", RTUM_content),
        0);
    EXPECT_EQ(rtu("example.com/a"), "miss");
    EXPECT_EQ(qv_rtu_cache_count(), 0u);
    // Non-database keys still reach the result cache either way: 514 = 0x0202 replaces the
    // categories with 2:2.
    EXPECT_EQ(cached("cached.example.net"), "2:2 score=40 flags=2");
  }
}

TEST_F(RtuTest, DomainLookupsUseTheHost) {
  stop();
  start(QV_MODE_DSS, 1, 100);
  EXPECT_EQ(qv_rtu_apply_file(hex_key("news.example.org") + " 1300\n", RTUM_content), 1);
  // In DSS mode a URL with a path finds the record stored under its host. 1300 = 0x0514 gives
  // 5:20, and the database score 88 is kept.
  EXPECT_EQ(rtu("news.example.org/sport/today"), "news.example.org fqdn=news.example.org 5:20 score=88 flags=8");
  // Key a has a database entry but no RTU record in this run.
  EXPECT_EQ(rtu("example.com/a"), "miss");
}

// Lines split across reads at any point are the same lines; an over-long
// line is cut, and its tail never becomes a line of its own.
TEST_F(RtuTest, LinesAcrossReadsAndOverlongLines) {
  // The header and blank lines are rejected, and CRLF endings are accepted. The 40000 blanks make
  // b's line over-long, so the c key hidden in its tail is never applied. The final c line,
  // without a newline, still counts, so 1028 = 0x0404 gives 4:4.
  const std::string text = "[content]\r\n" + hex_key("example.com/a") + " 257\r\n\n" + hex_key("example.com/b") +
                           " 514 " + std::string(40000, ' ') + hex_key("example.com/c") + " 771\n" +
                           hex_key("example.com/c") + " 1028";  // no newline at the end
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, size_t{0}}) {
    SCOPED_TRACE(chunk);
    stop();
    // Each chunk size starts from an empty RTU cache, so every round again reports 3 new records.
    start(QV_MODE_REP, 1, 100);
    EXPECT_EQ(qv_rtu_apply_file(text, RTUM_content, chunk), 3);
    EXPECT_EQ(rtu("example.com/a"), "example.com/a 1:1 score=55 flags=9");
    EXPECT_EQ(rtu("example.com/b"), "example.com/b 2:2 score=66 flags=8");
    EXPECT_EQ(rtu("example.com/c"), "example.com/c 4:4 score=77 flags=8");
  }
}

TEST_F(RtuTest, LookupsMissWithoutRecords) {
  EXPECT_EQ(rtu("example.com/a"), "miss");
  // A null request is answered with 0, the same as a miss.
  EXPECT_EQ(qv_rtu_lookup(nullptr), 0);
  EXPECT_EQ(qv_rtu_is_updating(), 0);
}

}  // namespace
