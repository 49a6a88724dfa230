// The debug file (stamps, appending, the size cap, files removed or planted
// under the daemon, concurrent writers) and the event-log record and line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "debug.h"
#include "keslog.h"
#include "paths.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr char kBanner[] = "####### Debug file too large, overwrite it #######\n\r";

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void spit(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string stamp(time_t t) {
  char buf[64];
  size_t n = dns_filter_debug_stamp(t, buf, sizeof buf);
  return std::string(buf, n);
}

// The file's text with every "[<ctime>]" stamp taken out.
std::string without_stamps(const std::string& text) {
  static const std::regex kStamp(R"(\[(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) )"
                                 R"([ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}\])");
  return std::regex_replace(text, kStamp, "");
}

class UtcZone {
 public:
  explicit UtcZone(const char* tz = "UTC") {
    const char* old = std::getenv("TZ");
    if (old != nullptr) old_ = old;
    had_ = old != nullptr;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~UtcZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(DebugStamp, HasTheCtimeFormWithoutLineFeed) {
  UtcZone utc;
  struct Case {
    time_t t;
    const char* want;
  };
  const Case kCases[] = {
      {1767517503, "[Sun Jan  4 09:05:03 2026]"},  // day below 10: padded with a space
      {0, "[Thu Jan  1 00:00:00 1970]"},
      {1798761599, "[Thu Dec 31 23:59:59 2026]"},
      {253402300800, "[Sat Jan  1 00:00:00 10000]"},  // a year ctime cannot hold still gives a stamp
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(stamp(c.t), c.want);
  }
}

TEST(DebugStamp, AgreesWithCtimeInLocalTime) {
  for (const char* tz : {"UTC", "EST5EDT", "CET-1CEST"}) {
    UtcZone zone(tz);
    for (time_t t = 1700000000; t < 1700000000 + 400L * 86400; t += 86400 * 7 + 3607) {
      SCOPED_TRACE(std::string(tz) + " " + std::to_string(t));
      char buf[32];
      ASSERT_NE(ctime_r(&t, buf), nullptr);
      EXPECT_EQ(stamp(t), "[" + std::string(buf, 24) + "]");
    }
  }
}

class DebugFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    fs::create_directory(dir_.file("tmp"));
    dnsf_set_root(dir_.path());
    path_ = dnsf_path(DBG_FILE_NAME);
  }
  void TearDown() override { dnsf_set_root(""); }

  std::string text() const { return slurp(path_); }
  std::vector<std::string> folder() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.file("tmp"))) names.push_back(e.path().filename().string());
    return names;
  }

  UtcZone utc_;
  TempDir dir_;
  std::string path_;
};

TEST_F(DebugFileTest, EntryIsStampThenMessage) {
  time_t before = std::time(nullptr);
  dns_filter_debug("hello %d %s\n", 42, "there");
  time_t after = std::time(nullptr);
  std::string got = text();
  bool stamped_now = false;
  for (time_t t = before; t <= after; ++t) stamped_now |= got == stamp(t) + "hello 42 there\n";
  EXPECT_TRUE(stamped_now) << got;
}

TEST_F(DebugFileTest, AppendsAndMessagesWithoutLineFeedRunOn) {
  spit(path_, "earlier\n");
  dns_filter_debug("one\n");
  dns_filter_debug("Error opening %s for reading: %s", "x", "y");
  dns_filter_debug("two\n");
  EXPECT_EQ(without_stamps(text()), "earlier\none\nError opening x for reading: ytwo\n");
}

TEST_F(DebugFileTest, BatchWritesItsEntriesInOrderWhenItEnds) {
  {
    DebugBatch outer;
    dns_filter_debug("one\n");
    {
      DebugBatch inner;
      dns_filter_debug("two\n");
    }
    EXPECT_EQ(text(), "") << "nothing is written before the outermost batch ends";
    dns_filter_debug("three\n");
  }
  EXPECT_EQ(without_stamps(text()), "one\ntwo\nthree\n");
  dns_filter_debug("four\n");
  EXPECT_EQ(without_stamps(text()), "one\ntwo\nthree\nfour\n");
}

TEST_F(DebugFileTest, LongMessageIsWrittenWhole) {
  std::string big(10000, 'q');
  dns_filter_debug("%s\n", big.c_str());
  EXPECT_EQ(without_stamps(text()), big + "\n");
}

TEST_F(DebugFileTest, FileIsReplacedOnceItHoldsTheCap) {
  struct Case {
    off_t size;
    bool replaced;
  };
  const Case kCases[] = {{DBG_FILE_SIZE - 1, false}, {DBG_FILE_SIZE, true}, {DBG_FILE_SIZE + 4096, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.size);
    {
      int fd = ::open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, "old", 3, 0), 3);
      ASSERT_EQ(::ftruncate(fd, c.size), 0);
      ::close(fd);
    }
    dns_filter_debug("entry\n");
    std::string got = text();
    if (c.replaced) {
      EXPECT_EQ(without_stamps(got), std::string(kBanner) + "entry\n");
    } else {
      ASSERT_EQ(got.size(), static_cast<size_t>(c.size) + stamp(0).size() + 6);
      EXPECT_EQ(got.substr(0, 3), "old");
      EXPECT_EQ(without_stamps(got.substr(static_cast<size_t>(c.size))), "entry\n");
    }
    EXPECT_EQ(folder(), std::vector<std::string>{"dns_filter.log"});  // nothing left aside
    EXPECT_EQ(fs::status(path_).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST_F(DebugFileTest, RemovedFileIsCreatedAgainWithOwnerOnlyMode) {
  mode_t old_mask = ::umask(0);  // the mode must come from the daemon, not the mask
  dns_filter_debug("first\n");
  ASSERT_TRUE(fs::remove(path_));
  dns_filter_debug("second\n");
  ::umask(old_mask);
  EXPECT_EQ(without_stamps(text()), "second\n");
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Someone who can write the folder plants a name at the debug path that
// leads to another file: that file must stay untouched.
TEST_F(DebugFileTest, PlantedLinksAreNotWrittenThrough) {
  const std::string target = dir_.file("precious");
  for (bool symbolic : {true, false}) {
    SCOPED_TRACE(symbolic ? "symbolic link" : "hard link");
    spit(target, "keep");
    fs::remove(path_);
    if (symbolic) {
      fs::create_symlink(target, path_);
    } else {
      fs::create_hard_link(target, path_);
    }
    dns_filter_debug("entry\n");
    EXPECT_EQ(slurp(target), "keep");
    EXPECT_EQ(fs::is_symlink(path_), symbolic);
  }
}

// Entries from several threads at once: every line whole and none lost. Across
// the cap, the one entry that still fits the full file goes with it; every
// later entry lands in the new file, after a single banner, even for writers
// that were waiting for the old file's lock when it was replaced.
TEST_F(DebugFileTest, ConcurrentWritersLoseNoEntryAcrossTheCap) {
  constexpr int kThreads = 4;
  constexpr int kEntries = 200;
  for (int round = 0; round < 6; ++round) {
    const bool cross_cap = round > 0;
    SCOPED_TRACE(round);
    fs::remove(path_);
    if (cross_cap) {
      int fd = ::open(path_.c_str(), O_CREAT | O_WRONLY, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, DBG_FILE_SIZE - 1), 0);
      ::close(fd);
    }
    std::vector<std::thread> writers;
    for (int w = 0; w < kThreads; ++w) {
      writers.emplace_back([w] {
        for (int i = 0; i < kEntries; ++i) dns_filter_debug("writer %d entry %d\n", w, i);
      });
    }
    for (auto& t : writers) t.join();

    std::string got = without_stamps(text());
    if (cross_cap) {
      ASSERT_EQ(got.rfind(kBanner, 0), 0u);
      got.erase(0, sizeof kBanner - 1);
      EXPECT_EQ(got.find(kBanner), std::string::npos);
    }
    std::map<int, std::vector<int>> seen;
    size_t total = 0;
    std::istringstream lines(got);
    std::string line;
    static const std::regex kLine(R"(writer ([0-9]) entry ([0-9]+))");
    while (std::getline(lines, line)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
      seen[std::stoi(m[1])].push_back(std::stoi(m[2]));
      ++total;
    }
    EXPECT_EQ(total, static_cast<size_t>(kThreads * kEntries - (cross_cap ? 1 : 0)));
    for (const auto& [w, entries] : seen) {
      SCOPED_TRACE(w);
      for (size_t i = 1; i < entries.size(); ++i) EXPECT_EQ(entries[i], entries[i - 1] + 1);
    }
  }
}

TEST_F(DebugFileTest, FlushWritesTheBatchSoFarAndTheBatchGoesOn) {
  {
    DebugBatch outer;
    dns_filter_debug("one\n");
    {
      DebugBatch inner;
      dns_filter_debug("two\n");
      dns_filter_debug_flush();
      EXPECT_EQ(without_stamps(text()), "one\ntwo\n");
      dns_filter_debug("three\n");
    }
    EXPECT_EQ(without_stamps(text()), "one\ntwo\n");
  }
  EXPECT_EQ(without_stamps(text()), "one\ntwo\nthree\n");
  dns_filter_debug_flush();  // nothing waiting: nothing written
  EXPECT_EQ(without_stamps(text()), "one\ntwo\nthree\n");
}

// Someone holds the advisory lock on a file at the debug path for good: on a
// file of someone else's the daemon must not even try to lock, on a file of
// its own it waits a moment at most and drops the entry.
TEST_F(DebugFileTest, LockHeldForGoodDoesNotBlockTheWriter) {
  struct Case {
    const char* name;
    bool foreign;  // owned by another user (needs the privilege to give it away)
  };
  for (const Case& c : {Case{"our own file", false}, Case{"a file of another user", true}}) {
    SCOPED_TRACE(c.name);
    if (c.foreign && ::geteuid() != 0) {
      std::printf("skipped: %s needs root to plant\n", c.name);
      continue;
    }
    fs::remove(path_);
    spit(path_, "planted\n");
    if (c.foreign) {
      ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
    }
    const int holder = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    auto writer = std::async(std::launch::async, [] { dns_filter_debug("while locked\n"); });
    const bool returned = writer.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    ::close(holder);  // lets a blocked writer finish before the test ends
    writer.wait();
    EXPECT_TRUE(returned) << "the writer waited on someone else's lock";
    EXPECT_EQ(text(), "planted\n") << "the entry is dropped, the file untouched";
    if (!c.foreign) {
      dns_filter_debug("after\n");
      EXPECT_EQ(without_stamps(text()), "planted\nafter\n") << "once the lock is free, entries are written again";
    }
  }
}

// The path is looked up again at most every 100 ms: a file renamed away
// (rotated) is honoured once that time has passed, on a clock the test moves.
class DebugFileClockTest : public DebugFileTest {
 protected:
  void SetUp() override {
    DebugFileTest::SetUp();
    offset_ = 0;
    daemon_set_clock(nullptr,
                     [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(offset_.load()); });
  }
  void TearDown() override {
    daemon_set_clock(nullptr, nullptr);
    DebugFileTest::TearDown();
  }
  static void advance(std::chrono::milliseconds ms) { offset_ += ms.count(); }
  static std::atomic<long long> offset_;
};
std::atomic<long long> DebugFileClockTest::offset_{0};

TEST_F(DebugFileClockTest, EntriesAreStampedByTheDaemonClock) {
  daemon_set_clock([] { return static_cast<time_t>(1767517503); }, nullptr);
  dns_filter_debug("then\n");
  daemon_set_clock([] { return static_cast<time_t>(1767517504); }, nullptr);
  dns_filter_debug("a second later\n");
  EXPECT_EQ(text(), "[Sun Jan  4 09:05:03 2026]then\n[Sun Jan  4 09:05:04 2026]a second later\n");
}

TEST_F(DebugFileClockTest, RotatedFileIsLeftWithinTheCheckInterval) {
  dns_filter_debug("first\n");
  advance(std::chrono::milliseconds(150));  // the file was just found by its path
  dns_filter_debug("second\n");
  fs::rename(path_, path_ + ".1");
  dns_filter_debug("third\n");
  advance(std::chrono::milliseconds(100));
  dns_filter_debug("fourth\n");
  EXPECT_EQ(without_stamps(slurp(path_ + ".1")), "first\nsecond\nthird\n") << "within the interval, the open file";
  EXPECT_EQ(without_stamps(text()), "fourth\n");
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A full file whose replacement cannot be made (no descriptor for the new
// file here, as when /tmp is full) drops entries without trying again for a
// second: one complaint on stderr, not one per entry.
TEST_F(DebugFileClockTest, FailedReplacementIsRetriedOnlyAfterAPause) {
  dns_filter_debug("open\n");  // the writer now holds the file open
  ASSERT_EQ(::truncate(path_.c_str(), DBG_FILE_SIZE), 0);
  int err[2];
  ASSERT_EQ(pipe2(err, O_CLOEXEC | O_NONBLOCK), 0);
  const int saved_stderr = dup(2);
  ASSERT_GE(saved_stderr, 0);
  ASSERT_EQ(dup2(err[1], 2), 2);
  const int lowest_free = dup(0);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old_limit), 0);
  struct rlimit tight = old_limit;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);  // no new descriptor can be had
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  for (int i = 0; i < 50; ++i) dns_filter_debug("dropped\n");
  advance(std::chrono::milliseconds(1000));
  dns_filter_debug("dropped after the pause\n");
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old_limit), 0);
  dup2(saved_stderr, 2);
  close(saved_stderr);
  close(err[1]);
  std::string complaints(4096, '\0');
  const ssize_t n = read(err[0], complaints.data(), complaints.size());
  close(err[0]);
  complaints.resize(n > 0 ? static_cast<size_t>(n) : 0);
  const std::string line = "Error opening log file " + path_ + "\n";
  EXPECT_EQ(complaints, line + line) << "one at the first failure, one at the retry after the pause";

  advance(std::chrono::milliseconds(1000));
  dns_filter_debug("room again\n");
  EXPECT_EQ(without_stamps(text()), std::string(kBanner) + "room again\n") << "replaced once it can be";
}

// ---- event log ---------------------------------------------------------------

class KeslogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    keslog_set_root(dir_.path().c_str());
    log_ = dir_.file("var/log/keslog.log");
  }
  void TearDown() override {
    keslog_set_observer(nullptr);
    keslog_set_root(nullptr);
  }

  static void capture(const keslog_entry* entry) { std::memcpy(last_.data(), entry, sizeof *entry); }

  TempDir dir_;
  std::string log_;
  static std::array<unsigned char, 1424> last_;
};
std::array<unsigned char, 1424> KeslogTest::last_;

TEST_F(KeslogTest, DaemonRecordIsZeroButSourceFacilityPriorityAndMessage) {
  keslog_set_observer(&KeslogTest::capture);
  last_.fill(0xAA);
  DNS_FILTER_KESLOG("ZOZO %s", "connected");

  std::array<unsigned char, 1424> want{};
  std::memcpy(want.data() + 44, "ZOZO connected", 14);
  want[1360] = 79;  // source
  want[1361] = 79;  // facility
  want[1362] = 6;   // priority: informational
  EXPECT_EQ(last_, want);
}

TEST_F(KeslogTest, OneLinePerRecordInAFolderItCreates) {
  DNS_FILTER_KESLOG("ZOZO connected");
  DNS_FILTER_KESLOG("ZOZO disconnected");
  EXPECT_EQ(slurp(log_), "6 ZOZO connected\n6 ZOZO disconnected\n");
}

TEST_F(KeslogTest, MessagesAreBoundedAndStayOnOneLine) {
  std::string long_text(2000, 'x');
  DNS_FILTER_KESLOG("%s", long_text.c_str());
  std::string want = "6 " + std::string(1023, 'x') + "\n";

  // A record from elsewhere whose message fills its field without a NUL.
  keslog_entry entry;
  std::memset(&entry, 'z', sizeof entry);
  std::memset(entry.message, 'y', sizeof entry.message);
  entry.priority = 3;
  EXPECT_EQ(keslog2(&entry, 0), 0);
  want += "3 " + std::string(1024, 'y') + "\n";

  std::memset(&entry, 0, sizeof entry);
  entry.priority = 6;
  std::strcpy(entry.message, "two\nlines\r");
  EXPECT_EQ(keslog2(&entry, 0), 0);
  want += "6 two lines \n";

  EXPECT_EQ(slurp(log_), want);
  EXPECT_EQ(keslog2(nullptr, 0), -1);
}

TEST_F(KeslogTest, RootFallsBackToEnvironmentAndReportsUnwritableFolders) {
  TempDir env_root;
  keslog_set_root(nullptr);
  setenv("KESLOG_ROOT", env_root.path().c_str(), 1);
  DNS_FILTER_KESLOG("from the environment");
  unsetenv("KESLOG_ROOT");
  EXPECT_EQ(slurp(env_root.file("var/log/keslog.log")), "6 from the environment\n");

  spit(dir_.file("plain-file"), "");
  keslog_set_root(dir_.file("plain-file").c_str());  // no folder can be made under a file
  keslog_entry entry;
  std::memset(&entry, 0, sizeof entry);
  EXPECT_EQ(keslog2(&entry, 0), -1);
}

}  // namespace
