// The local database and real-time updates end to end, against the loopback
// service: version exchanges, downloads with their checksums, loads, update
// files, and the lookups they change. Cycles of the update thread are run
// by the test itself (qv_db_update_and_load, qv_rtu_start/next_update) in
// QV_SDK_MANUAL mode, except where the update thread itself is the subject.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/md5.h"
#include "base/qv_string.h"
#include "qvcsdk.h"
#include "store/qv_db.h"
#include "support/db_file.h"
#include "support/log_capture.h"
#include "support/service_suite.h"
#include "support/target_program.h"
#include "support/temp_dir.h"
#include "support/test_service.h"
#include "update/qv_db_update.h"
#include "update/qv_rtu.h"

namespace {

using namespace std::chrono_literals;
using Report = std::array<long, 3>;

std::string hex_key(const std::string& text) {
  char hex[33];
  md5_string(text.data(), hex, text.size());
  return hex;
}

std::string content_line(const std::string& text, int cat, int conf) {
  return hex_key(text) + " " + std::to_string(cat * 256 + conf) + "\n";
}

std::string show(const qv_url_data& d) {
  std::string out;
  for (const qv_cc& cc : d.cc) {
    if (cc.category == 0) break;
    out += std::to_string(cc.category) + ":" + std::to_string(cc.confidence) + " ";
  }
  return out + "score=" + std::to_string(d.score) + " flags=" + std::to_string(d.flags);
}

// What the local sources answer for url, or "miss".
std::string local(const char* url) {
  qv_url_request req;
  if (qv_cache_db_lookup(&req, url) != 1) return "miss";
  return std::string(req.lcp) + " " + show(req.data);
}

// Polls until pred holds; false after 30 s.
template <typename Pred>
bool eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

const std::string kDb52 = db_image("url 5.2 20240101", {
                                                           entry("db.example.com/page", {{10, 50}}, 60),
                                                           entry("whole.example.com", {{9, 90}}, 70, true),
                                                       });

class DbUpdateTest : public ServiceSuite<DbUpdateTest> {
 public:  // the suite's service reads it
  static std::string service_data() {
    return R"({"urls":{"cloud.example.net":{"cats":[[3,30]],"reputation":40,"a1cat":0}}})";
  }

 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(service_ready());
    ASSERT_TRUE(svc_->set_localdb("{}"));
    ASSERT_FALSE(dir_.path().empty());
  }
  void TearDown() override { qv_shutdown(); }

  qv_init_params params(int sdk = QV_SDK_MANUAL, int mode = QV_MODE_REP) const {
    qv_init_params p{};
    p.lookup_mode = mode;
    p.sdk_mode = sdk;
    p.lcp_loop_limit = 6;
    p.max_cache_mb = 2;
    p.timeout = 60;
    p.enable_db = 1;
    p.enable_rtu = 1;
    p.enable_rtu_score = 1;
    p.rtu_cache_max = 100;
    std::strcpy(p.server, "localhost");
    p.server_port = static_cast<uint16_t>(svc_->port());
    qv_cpystrn(p.cert, svc_->ca_path().c_str(), sizeof p.cert);
    qv_cpystrn(p.dbpath, dir_.path().c_str(), sizeof p.dbpath);
    std::strcpy(p.oem, "oem1");
    std::strcpy(p.device, "dev1");
    std::strcpy(p.uid, "uid1");
    return p;
  }

  // Offers kDb52 as version 5.2, plus extra /localdb members.
  void offer_db52(const std::string& extra = "") {
    ASSERT_TRUE(svc_->put_file("db_5.2.dat", kDb52));
    ASSERT_TRUE(svc_->set_localdb(R"({"major":5,"minor":2,"file":"db_5.2.dat")" + extra + "}"));
  }

  // One RTU poll sequence, as the update thread runs it.
  static void rtu_sequence() {
    int polls = 1;
    if (qv_rtu_start_update() != 0) {
      while (qv_rtu_next_update() != 0) ASSERT_LT(++polls, 20) << "the sequence never ends";
    }
  }

  TempDir dir_;
};

// The update thread's first cycle, at start: the offered database is
// downloaded, verified, loaded, and the workers answer from it.
TEST_F(DbUpdateTest, NewDatabaseIsDownloadedLoadedAndAnswers) {
  offer_db52();
  LogCapture log;
  const uint32_t cycles = qv_db_update_cycles();
  const qv_init_params p = params(QV_SDK_AUTO);
  ASSERT_EQ(qv_initialize(&p), 0);
  ASSERT_TRUE(eventually([&] { return qv_db_update_cycles() > cycles; }));
  EXPECT_EQ(log.count("Loaded database version 5.2"), 1u);
  EXPECT_EQ(svc_->requests("GET /files/db_5.2.dat"), 1);
  EXPECT_EQ(svc_->localdb_reports().front(), (Report{0, 0, 0}));

  struct Done {
    std::atomic<int> rc{99};
  };
  static Done done;
  static qv_url_request req;
  ASSERT_EQ(qv_lookup(&req, "http://www.whole.example.com/any/path", 1, [](qv_url_request*, int rc) { done.rc = rc; }),
            0);
  ASSERT_TRUE(eventually([] { return done.rc.load() != 99; }));
  EXPECT_EQ(done.rc.load(), 0);
  EXPECT_STREQ(req.lcp, "whole.example.com");
  EXPECT_EQ(show(req.data), "9:90 score=70 flags=5");
  EXPECT_EQ(svc_->requests("/1.0/url getinfo"), 0) << "answered locally";
  EXPECT_TRUE(file_present(dir_.file("db_5.2.dat")));
}

TEST_F(DbUpdateTest, DomainModeUsesSha256) {
  const std::string db = db_image("dss 7.1 d", {entry("news.example.org", {{3, 90}}, 77)});
  ASSERT_TRUE(svc_->put_file("dss_7.1.dat", db));
  ASSERT_TRUE(svc_->set_localdb(R"({"major":7,"minor":1,"file":"dss_7.1.dat"})"));
  const qv_init_params p = params(QV_SDK_MANUAL, QV_MODE_DSS);
  ASSERT_EQ(qv_initialize(&p), 0);
  EXPECT_EQ(qv_db_update_and_load(), 0);
  EXPECT_EQ(svc_->requests("/1.0/localdbex get1mdssfile"), 1);
  qv_url_request req;
  ASSERT_EQ(qv_cache_db_lookup(&req, "news.example.org/sport"), 1);
  EXPECT_STREQ(req.fqdn, "news.example.org");
  EXPECT_EQ(show(req.data), "3:90 score=77 flags=4");
}

// A wrong checksum deletes the file; the next cycle fetches it again.
TEST_F(DbUpdateTest, WrongChecksumIsFetchedAgainNextCycle) {
  const std::string zeros(32, '0');
  offer_db52(R"(,"hash":")" + zeros + R"(")");
  const qv_init_params p = params();
  ASSERT_EQ(qv_initialize(&p), 0);
  {
    LogCapture log;
    EXPECT_EQ(qv_db_update_and_load(), -1);
    EXPECT_EQ(log.count("Hash does not match for " + dir_.file("db_5.2.dat") + ": " + zeros), 1u);
    EXPECT_EQ(log.count("Error updating database file"), 1u);
  }
  EXPECT_FALSE(file_present(dir_.file("db_5.2.dat")));
  EXPECT_EQ(local("db.example.com/page"), "miss");

  offer_db52(R"(,"upper_hash":true)");  // upper case in the reply still matches
  EXPECT_EQ(qv_db_update_and_load(), 0);
  EXPECT_EQ(svc_->requests("GET /files/db_5.2.dat"), 2);
  EXPECT_EQ(local("db.example.com/page"), "db.example.com/page 10:50 score=60 flags=4");
}

// A download that fails leaves nothing behind, neither under the file's
// name nor as a partial file; the next cycle downloads it again. An
// announced size beyond any real database is refused before a byte is
// written.
TEST_F(DbUpdateTest, FailedDownloadLeavesNoFileAndIsFetchedAgain) {
  const std::string too_large = std::to_string(int64_t{QV_DB_MAX_FILE} + 1);
  struct Case {
    const char* name;
    std::string fault;
    std::string line;  // logged by the failed cycle, when not empty
  };
  const Case cases[] = {
      {"short body", R"({"path":"/files/db_5.2.dat","truncate":40})", ""},
      {"connection dropped", R"({"path":"/files/db_5.2.dat","drop":true})", ""},
      {"size beyond the limit", R"({"path":"/files/db_5.2.dat","content_length":)" + too_large + "}",
       "Database file " + dir_.file("db_5.2.dat") + " too large: " + too_large + " bytes"},
  };
  const qv_init_params p = params();
  ASSERT_EQ(qv_initialize(&p), 0);
  long gets = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(offer_db52());
    ASSERT_TRUE(svc_->fault(c.fault));
    LogCapture log;
    EXPECT_EQ(qv_db_update_and_load(), -1);
    if (!c.line.empty()) {
      EXPECT_EQ(log.count(c.line), 1u);
    }
    EXPECT_EQ(svc_->requests("GET /files/db_5.2.dat"), ++gets);
    EXPECT_FALSE(file_present(dir_.file("db_5.2.dat")));
    EXPECT_FALSE(file_present(dir_.file("db_5.2.dat.download")));
  }
  LogCapture log;
  EXPECT_EQ(qv_db_update_and_load(), 0);
  EXPECT_EQ(svc_->requests("GET /files/db_5.2.dat"), ++gets);
  EXPECT_EQ(log.count("Loaded database version 5.2"), 1u);
  EXPECT_EQ(local("db.example.com/page"), "db.example.com/page 10:50 score=60 flags=4");
}

// Names planted in the database directory, at the file's name or at the
// name it is downloaded under, are replaced as names: nothing is written
// through a link into the file it points to.
TEST_F(DbUpdateTest, DownloadNeverWritesThroughPlantedLinks) {
  struct Case {
    const char* name;
    const char* at;  // where the link is planted
    bool hard;
    bool dangling;
  };
  const Case cases[] = {
      {"symbolic link at the file's name", "db_5.2.dat", false, false},
      {"dangling symbolic link at the file's name", "db_5.2.dat", false, true},
      {"hard link at the file's name", "db_5.2.dat", true, false},
      {"symbolic link at the download name", "db_5.2.dat.download", false, false},
      {"dangling symbolic link at the download name", "db_5.2.dat.download", false, true},
      {"hard link at the download name", "db_5.2.dat.download", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir elsewhere;
    const std::string victim = elsewhere.file("victim");
    if (!c.dangling) {
      ASSERT_TRUE(write_bytes(victim, "victim"));
    }
    const std::string planted = dir_.file(c.at);
    ASSERT_EQ(c.hard ? ::link(victim.c_str(), planted.c_str()) : ::symlink(victim.c_str(), planted.c_str()), 0)
        << std::strerror(errno);

    qv_init_params p = params();
    p.unlink_db = 0;
    ASSERT_EQ(qv_initialize(&p), 0);
    ASSERT_NO_FATAL_FAILURE(offer_db52());
    EXPECT_EQ(qv_db_update_and_load(), 0);
    EXPECT_EQ(local("db.example.com/page"), "db.example.com/page 10:50 score=60 flags=4");
    if (c.dangling) {
      EXPECT_FALSE(file_present(victim)) << "created through the link";
    } else {
      EXPECT_EQ(test_service_detail::read_file(victim), "victim") << "written through the link";
    }
    struct stat st {};
    ASSERT_EQ(::lstat(dir_.file("db_5.2.dat").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_FALSE(file_present(dir_.file("db_5.2.dat.download")));
    qv_shutdown();
    ASSERT_EQ(::unlink(dir_.file("db_5.2.dat").c_str()), 0);
    (void)::unlink(planted.c_str());
  }
}

// A file that downloads and verifies but does not load is loaded again at
// the next cycle, from the file on disk: its version is not taken as the
// one in service before it loaded.
TEST_F(DbUpdateTest, VerifiedFileThatFailsToLoadIsLoadedAgain) {
  // The header promises two records; the file holds one.
  const std::string broken = db_image_raw("url 5.2 20240101", {entry("db.example.com/page", {{10, 50}}, 60)}, 2);
  ASSERT_TRUE(svc_->put_file("db_5.2.dat", broken));
  ASSERT_TRUE(svc_->set_localdb(R"({"major":5,"minor":2,"file":"db_5.2.dat"})"));
  const qv_init_params p = params();
  ASSERT_EQ(qv_initialize(&p), 0);
  for (int cycle = 1; cycle <= 2; ++cycle) {
    SCOPED_TRACE(cycle);
    LogCapture log;
    EXPECT_EQ(qv_db_update_and_load(), -1);
    EXPECT_EQ(log.count("Error loading database " + dir_.file("db_5.2.dat")), 1u);
    EXPECT_EQ(svc_->localdb_reports().back(), (Report{0, 0, 0}));
  }
  EXPECT_EQ(svc_->requests("GET /files/db_5.2.dat"), 1) << "the second load used the verified file on disk";
  EXPECT_EQ(local("db.example.com/page"), "miss");

  // The service mends its file under the same version: the next cycle
  // fetches and loads it.
  ASSERT_NO_FATAL_FAILURE(offer_db52());
  EXPECT_EQ(qv_db_update_and_load(), 0);
  EXPECT_EQ(local("db.example.com/page"), "db.example.com/page 10:50 score=60 flags=4");
  EXPECT_EQ(qv_db_update_and_load(), 0);
  EXPECT_EQ(svc_->localdb_reports().back(), (Report{5, 2, 0}));
  EXPECT_EQ(svc_->requests("GET /files/db_5.2.dat"), 2);
}

// A download link goes into the request line: one holding a space or a
// control character is refused before anything is sent, for the database
// and for real-time updates (which then move past that update: its link
// will not change).
TEST_F(DbUpdateTest, DownloadLinksWithControlCharactersAreRefused) {
  const auto quoted = [](const std::string& text) {
    std::string out = "\"";
    for (const char ch : text) {
      char esc[8];
      if (static_cast<unsigned char>(ch) < 0x20 || ch == '"' || ch == '\\') {
        std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned char>(ch));
        out += esc;
      } else {
        out += ch;
      }
    }
    return out + "\"";
  };
  const qv_init_params p = params();
  ASSERT_EQ(qv_initialize(&p), 0);
  ASSERT_TRUE(svc_->put_file("db_5.2.dat", kDb52));
  ASSERT_TRUE(svc_->put_file("c1.txt", content_line("db.example.com/page", 11, 34)));
  const std::string db_link = svc_->file_link("db_5.2.dat");
  const std::string tails[] = {" HTTP/1.1\r\nX-Injected: 1\r\nX-Tail: x", "\nX-Injected: 1", "\r", " x", "\tx",
                               "\x7f", "\x01"};
  for (const std::string& tail : tails) {
    SCOPED_TRACE(testing::PrintToString(tail));
    ASSERT_TRUE(
        svc_->set_localdb(R"({"major":5,"minor":2,"file":"db_5.2.dat","location":)" + quoted(db_link + tail) + "}"));
    LogCapture log;
    EXPECT_EQ(qv_db_update_and_load(), -1);
    EXPECT_EQ(log.count("Invalid download link for " + dir_.file("db_5.2.dat")), 1u);
  }
  EXPECT_EQ(svc_->requests("GET /files/db_5.2.dat"), 0);
  EXPECT_EQ(svc_->last("last_head").find("X-Injected"), std::string::npos);

  ASSERT_NO_FATAL_FAILURE(offer_db52());
  ASSERT_EQ(qv_db_update_and_load(), 0);
  ASSERT_NO_FATAL_FAILURE(offer_db52(R"(,"updates":[{"order":1,"content":"c1.txt","content_location":)" +
                                     quoted(svc_->file_link("c1.txt") + tails[0]) + "}]"));
  LogCapture log;
  rtu_sequence();
  EXPECT_EQ(log.count("Invalid content RTU download link"), 1u);
  EXPECT_EQ(svc_->requests("GET /files/c1.txt"), 0);
  EXPECT_EQ(local("db.example.com/page"), "db.example.com/page 10:50 score=60 flags=4");
  rtu_sequence();
  EXPECT_EQ(svc_->localdb_reports().back(), (Report{5, 2, 1})) << "the refused update counts as done";
}

TEST_F(DbUpdateTest, VerifiedFileOnDiskIsNotFetched) {
  offer_db52();
  ASSERT_TRUE(write_bytes(dir_.file("db_5.2.dat"), kDb52));
  const qv_init_params p = params();
  ASSERT_EQ(qv_initialize(&p), 0);
  EXPECT_EQ(qv_db_update_and_load(), 0);
  EXPECT_EQ(svc_->requests("GET /files/db_5.2.dat"), 0);
  EXPECT_EQ(local("db.example.com/page"), "db.example.com/page 10:50 score=60 flags=4");
  // The published version is reported from now on: no new download.
  EXPECT_EQ(qv_db_update_and_load(), 0);
  EXPECT_EQ(svc_->localdb_reports().back(), (Report{5, 2, 0}));
  EXPECT_EQ(svc_->requests("GET /files/db_5.2.dat"), 0);
}

// The announced name is where the file goes: it must stay in the database
// directory.
TEST_F(DbUpdateTest, FileNamesThatLeaveTheDirectoryAreRefused) {
  const qv_init_params p = params();
  ASSERT_EQ(qv_initialize(&p), 0);
  for (const char* name : {"../escape.dat", "sub/db_5.2.dat", "..", ""}) {
    SCOPED_TRACE(name);
    offer_db52(std::string(R"(,"name":")") + name + "\"");
    LogCapture log;
    EXPECT_EQ(qv_db_update_and_load(), -1);
    EXPECT_EQ(log.count(std::string("Invalid database file name: ") + name), 1u);
  }
  EXPECT_EQ(svc_->requests("GET /files/db_5.2.dat"), 0);
  EXPECT_FALSE(file_present(dir_.path() + "/../escape.dat"));
}

// A refused or failed exchange: the callback hears -1 once; a second
// exchange while one runs is refused without a callback.
TEST_F(DbUpdateTest, ExchangeOutcomesAndOneExchangeAtATime) {
  const qv_init_params p = params();
  ASSERT_EQ(qv_initialize(&p), 0);
  static std::atomic<int> calls{0};
  static std::atomic<int> last{99};
  const auto callback = [](qv_db_request*, int rc) {
    ++calls;
    last = rc;
  };

  ASSERT_TRUE(svc_->fault(R"({"path":"/1.0/localdb","json_status":500})"));
  qv_db_request req{};
  req.callback = callback;
  EXPECT_EQ(qv_db_update(&req), 0) << "a reply that cannot be used, told to the callback";
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(last.load(), -1);

  ASSERT_TRUE(svc_->fault(R"({"path":"/1.0/localdb","delay_ms":1500})"));
  calls = 0;
  std::thread first([&] {
    qv_db_request r{};
    r.callback = callback;
    EXPECT_EQ(qv_db_update(&r), 0);
    EXPECT_EQ(r.type, DBRT_none);
  });
  ASSERT_TRUE(eventually([] { return qv_db_query_active() != 0; }));
  qv_db_request second{};
  second.callback = callback;
  EXPECT_EQ(qv_db_update(&second), -1);
  first.join();
  EXPECT_EQ(calls.load(), 1) << "only the exchange that ran was told";
  EXPECT_EQ(last.load(), 0);
  EXPECT_EQ(qv_db_query_active(), 0);
}

// Content and score updates reach database answers through the RTU cache
// and cached cloud answers through the result cache; the polls walk the
// updates by order.
TEST_F(DbUpdateTest, RealTimeUpdatesChangeAnswers) {
  ASSERT_TRUE(svc_->put_file("c1.txt", "[content]\n" + content_line("db.example.com/page", 11, 34) +
                                           content_line("cloud.example.net", 12, 56)));
  ASSERT_TRUE(
      svc_->put_file("s1.txt", hex_key("db.example.com/page") + " 21\n" + hex_key("cloud.example.net") + " 22\n"));
  ASSERT_TRUE(svc_->put_file("c2.txt", content_line("db.example.com/page", 13, 1)));
  offer_db52(R"(,"updates":[{"order":1,"content":"c1.txt","score":"s1.txt"},{"order":2,"content":"c2.txt"}])");
  const qv_init_params p = params();
  ASSERT_EQ(qv_initialize(&p), 0);
  ASSERT_EQ(qv_db_update_and_load(), 0);
  qv_url_request req;
  ASSERT_EQ(qv_lookup_direct(&req, "cloud.example.net", 0), 1);
  EXPECT_EQ(local("cloud.example.net"), "cloud.example.net 3:30 score=40 flags=2");

  LogCapture log;
  rtu_sequence();
  EXPECT_EQ(local("db.example.com/page"), "db.example.com/page 13:1 score=21 flags=8");
  EXPECT_EQ(local("cloud.example.net"), "cloud.example.net 12:56 score=22 flags=2");
  EXPECT_EQ(local("whole.example.com/x"), "whole.example.com 9:90 score=70 flags=5") << "untouched";
  const std::vector<Report> reports = svc_->localdb_reports();
  EXPECT_EQ(reports, (std::vector<Report>{{0, 0, 0}, {5, 2, 0}, {5, 2, 1}, {5, 2, 2}}));
  for (const char* line : {"Added 1 content RTU record (1)", "Update to content RTU version 5.2.1",
                           "Update to score RTU version 5.2.1", "Update to content RTU version 5.2.2"}) {
    EXPECT_EQ(log.count(line), 1u) << line;
  }
  EXPECT_EQ(log.count("Update to score RTU version 5.2.2"), 0u) << "update 2 has no score file";

  // An order already applied is not fetched again, and ends the sequence.
  offer_db52(R"(,"announce":"last","updates":[{"order":2,"content":"c2.txt"}])");
  rtu_sequence();
  EXPECT_EQ(svc_->requests("GET /files/c2.txt"), 1);
  EXPECT_EQ(svc_->localdb_reports().back(), (Report{5, 2, 2}));

  // A newer database announced to a poll empties the RTU cache.
  ASSERT_TRUE(svc_->set_localdb(R"({"major":6,"minor":0,"file":"db_5.2.dat"})"));
  rtu_sequence();
  EXPECT_EQ(log.count("RTU database version: 6.0.0\n"), 1u);
  EXPECT_EQ(local("db.example.com/page"), "db.example.com/page 10:50 score=60 flags=4");
  EXPECT_EQ(svc_->localdb_reports().back(), (Report{6, 0, 0}));
}

// An update file whose checksum does not match is not applied; its order
// still counts as done.
TEST_F(DbUpdateTest, UpdateWithWrongChecksumIsSkipped) {
  ASSERT_TRUE(svc_->put_file("c1.txt", content_line("db.example.com/page", 11, 34)));
  const std::string zeros(32, '0');
  offer_db52(R"(,"updates":[{"order":1,"content":"c1.txt","content_hash":")" + zeros + R"("}])");
  const qv_init_params p = params();
  ASSERT_EQ(qv_initialize(&p), 0);
  ASSERT_EQ(qv_db_update_and_load(), 0);
  LogCapture log;
  rtu_sequence();
  EXPECT_EQ(log.count("Hash does not match for " + svc_->file_link("c1.txt") + ": " + zeros), 1u);
  EXPECT_EQ(local("db.example.com/page"), "db.example.com/page 10:50 score=60 flags=4");
  rtu_sequence();
  EXPECT_EQ(svc_->localdb_reports().back(), (Report{5, 2, 1}));
  EXPECT_EQ(svc_->requests("GET /files/c1.txt"), 1);
}

// An update whose file does not arrive is asked for again by the next
// sequence: the version moves past an update only once it was applied (or
// refused for its checksum, above).
TEST_F(DbUpdateTest, UpdateThatFailsInTransportIsFetchedAgain) {
  ASSERT_TRUE(svc_->put_file("c1.txt", content_line("db.example.com/page", 11, 34)));
  ASSERT_TRUE(svc_->put_file("s1.txt", hex_key("db.example.com/page") + " 21\n"));
  offer_db52(R"(,"updates":[{"order":1,"content":"c1.txt","score":"s1.txt"}])");
  const qv_init_params p = params();
  ASSERT_EQ(qv_initialize(&p), 0);
  ASSERT_EQ(qv_db_update_and_load(), 0);
  const char* faults[] = {
      R"({"path":"/files/c1.txt","drop":true})",
      R"({"path":"/files/c1.txt","truncate":10})",
      R"({"path":"/files/c1.txt","http_status":503})",
      R"({"path":"/files/s1.txt","reset":true})",
  };
  for (const char* fault : faults) {
    SCOPED_TRACE(fault);
    ASSERT_TRUE(svc_->fault(fault));
    rtu_sequence();
    EXPECT_EQ(svc_->localdb_reports().back(), (Report{5, 2, 0}));
    EXPECT_EQ(qv_rtu_is_updating(), 0) << "the sequence ended";
  }
  rtu_sequence();
  EXPECT_EQ(local("db.example.com/page"), "db.example.com/page 11:34 score=21 flags=8");
  EXPECT_EQ(svc_->localdb_reports().back(), (Report{5, 2, 1}));
  EXPECT_EQ(svc_->requests("GET /files/c1.txt"), 5);
  EXPECT_EQ(svc_->requests("GET /files/s1.txt"), 2);
}

// qv_rtu_update_loop while another thread's poll holds the connection: the
// loop returns, and ends the sequence it started; a sequence that was
// already running stays that thread's.
TEST_F(DbUpdateTest, RefusedUpdateLoopLeavesNoSequenceBehind) {
  ASSERT_NO_FATAL_FAILURE(offer_db52());
  const qv_init_params p = params();
  ASSERT_EQ(qv_initialize(&p), 0);
  for (const bool sequence : {false, true}) {
    SCOPED_TRACE(sequence ? "during a sequence" : "during a single poll");
    ASSERT_TRUE(svc_->reset());
    ASSERT_NO_FATAL_FAILURE(offer_db52());
    ASSERT_TRUE(svc_->fault(R"({"path":"/1.0/localdb","delay_ms":1500})"));
    std::thread first([sequence] { (void)(sequence ? qv_rtu_start_update() : qv_rtu_update()); });
    ASSERT_TRUE(eventually([] { return svc_->requests("/1.0/localdb geturlfile") == 1; }));
    qv_rtu_update_loop();
    EXPECT_EQ(qv_rtu_is_updating(), sequence ? 1 : 0);
    first.join();
    while (qv_rtu_next_update() != 0) {
    }
    EXPECT_EQ(svc_->requests("/1.0/localdb geturlfile"), 1) << "the refused loop sent nothing";
  }
}

// The update thread waits on a download that the service delays; the
// shutdown does not wait for the network time-out (60 s here).
TEST_F(DbUpdateTest, ShutdownDuringADownloadEndsPromptly) {
  offer_db52();
  ASSERT_TRUE(svc_->fault(R"({"path":"/files/db_5.2.dat","delay_ms":30000})"));
  const qv_init_params p = params(QV_SDK_AUTO);
  ASSERT_EQ(qv_initialize(&p), 0);
  ASSERT_TRUE(eventually([] { return svc_->requests("GET /files/db_5.2.dat") == 1; }));
  const auto start = std::chrono::steady_clock::now();
  qv_shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(qv_db_record_count(), 0u);
}

// qv_tool lookup in automatic mode waits for the first cycle, so its
// answers come from the database and the real-time updates it fetched.
TEST_F(DbUpdateTest, ToolLookupWithTheUpdateThread) {
  ASSERT_TRUE(svc_->put_file("c1.txt", content_line("db.example.com/page", 11, 34)));
  offer_db52(R"(,"updates":[{"order":1,"content":"c1.txt"}])");
  const std::string cmd = target_command(std::string(DNSF_BIN_DIR) + "/qv_tool lookup --sdk auto --enable-db --enable-rtu --dbpath " +
                          dir_.path() + " --server localhost --port " + std::to_string(svc_->port()) + " --cert " +
                          svc_->ca_path() +
                          " --oem o --device d --uid u db.example.com/page whole.example.com/x 2>/dev/null");
  FILE* out = popen(cmd.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buf[512];
  while (fgets(buf, sizeof buf, out) != nullptr) text += buf;
  const int status = pclose(out);
  EXPECT_EQ(text,
            "db.example.com/page db.example.com/page RTU 60 0 11:34\n"
            "whole.example.com/x whole.example.com DB 70 1 9:90\n");
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
