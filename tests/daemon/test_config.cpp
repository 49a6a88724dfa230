// The configuration loader: line splitting, every key, the kernel settings
// records, the category selection, the crontab line and the summary, in a
// scratch root with the settings channel played by a pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "control.h"
#include "daemon_state.h"
#include "debug.h"
#include "lists.h"
#include "paths.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The line update_check_category_idx logs once for each rejected entry of a value; the category
// test counts it through logged().
constexpr char kRangeMessage[] = "The input value must be 1 <= x <= 200 and format is 1,20,109,...\n";
// The crontab line that Flush_proceed_time=3:30 with Proceed on must produce: cron puts the minute
// before the hour, so 3:30 reads "30 3".
constexpr char kFlushLine[] = "30 3 * * * root /usr/local/bin/dns_filter.sh flush_proceed\n";

class ConfigTest : public ::testing::Test {
 protected:
  // The scratch root needs /tmp and /var/kestrin before dnsf_set_root points the daemon's paths
  // there; the pipe's write end then stands in for the settings channel, so the records the loader
  // writes can be read back.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    fs::create_directories(dir_.path() + "/tmp");
    fs::create_directories(dir_.path() + "/var/kestrin");
    dnsf_set_root(dir_.path());
    daemon_state_reset();
    // Non-blocking on both ends: records() reads until read fails on the empty pipe instead of
    // hanging, and a write to a full pipe fails instead of holding the test.
    ASSERT_EQ(pipe2(channel_, O_NONBLOCK | O_CLOEXEC), 0);
    daemon_state().channels.config_fd = channel_[1];
  }
  void TearDown() override {
    // config_fd is reset before the pipe ends are closed, and the root cleared, so nothing run
    // later writes through a closed descriptor or into the removed scratch folder.
    daemon_state().channels.config_fd = 0;
    close(channel_[0]);
    close(channel_[1]);
    dnsf_set_root("");
  }

  // Maps a daemon path such as CONFIG_FILE to its place under the scratch root, where the tests
  // expect the daemon to read and write it.
  std::string path(const std::string& abs) const { return dir_.path() + abs; }
  void write_file(const std::string& abs, const std::string& text) const {
    std::ofstream(path(abs), std::ios::binary | std::ios::trunc) << text;
  }
  std::string read_file(const std::string& abs) const {
    std::ifstream in(path(abs), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Replaces the whole config file with text and runs the loader; the tests read 1 as a load that
  // reached its end and 0 as one that was stopped or refused.
  int load(const std::string& text) {
    write_file(CONFIG_FILE, text);
    return load_config();
  }

  // Debug-file entries whose message is exactly msg.
  size_t logged(std::string_view msg) const {
    // Each entry is a bracketed time stamp followed by its message, so "]" anchors msg to the
    // start of a message; only a trailing line feed in msg anchors its end, and without one a
    // longer message starting with msg also counts.
    const std::string log = read_file(DBG_FILE_NAME);
    const std::string needle = "]" + std::string(msg);
    size_t n = 0;
    // The search resumes one character after each hit, so the same message logged twice is counted
    // twice.
    for (size_t pos = log.find(needle); pos != std::string::npos; pos = log.find(needle, pos + 1)) ++n;
    return n;
  }
  // The messages of the debug file, each without its time stamp.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    const std::string log = read_file(DBG_FILE_NAME);
    for (size_t pos = 0; pos < log.size();) {
      // The message starts after the first "]" from pos, which skips the entry's time stamp.
      const size_t start = log.find(']', pos) + 1;
      // An entry ends where a line feed is followed by "[", the next time stamp; next + 1 keeps
      // that line feed with the message, so "[t]a\n[t]b\n" gives "a\n" and "b\n".
      size_t next = log.find("\n[", start);
      next = next == std::string::npos ? log.size() : next + 1;
      out.push_back(log.substr(start, next - start));
      pos = next;
    }
    return out;
  }
  // Removing the file makes the following counts start from zero; the logger is left to create it
  // again on its next entry.
  void clear_log() const { fs::remove(path(DBG_FILE_NAME)); }

  // The settings records written so far, as their texts; each must be
  // exactly one 16-byte record.
  std::vector<std::string> records() const {
    std::vector<std::string> out;
    dns_filter_config_t rec;
    ssize_t n;
    // Each read takes at most one record; the loop ends when the empty non-blocking pipe makes
    // read return -1.
    while ((n = read(channel_[0], &rec, sizeof rec)) > 0) {
      EXPECT_EQ(n, static_cast<ssize_t>(sizeof rec));
      // The text runs to its first NUL, or over the whole field when it has none.
      out.emplace_back(rec.text, strnlen(rec.text, sizeof rec.text));
    }
    return out;
  }

  static std::vector<int> selected() {
    std::vector<int> out;
    // Slot i of check_category_idx belongs to category i + 1, so the result uses the 1-based
    // numbers of the cases.
    for (int i = 0; i < CATEGORY_MAX; ++i) {
      if (daemon_state().settings.check_category_idx[i] != 0) out.push_back(i + 1);
    }
    return out;
  }

  TempDir dir_;
  int channel_[2] = {-1, -1};
};

// Every category from 1 to CATEGORY_MAX, the selection "all" must give.
std::vector<int> all_categories() {
  std::vector<int> out;
  for (int i = 1; i <= CATEGORY_MAX; ++i) out.push_back(i);
  return out;
}

TEST_F(ConfigTest, CategoryValueReplacesTheSelection) {
  struct Case {
    const char* value;
    std::vector<int> want;
    size_t range_messages;
  };
  // Each entry outside 1..200 or not a number logs one range line: "-3,200" keeps only 200,
  // "0,0,0" logs three times and "all\r" is not the word all, while a lone "0" empties the
  // selection without a line, an empty entry as in "1,,2" is skipped silently and "3,3" selects 3
  // once.
  const Case cases[] = {
      {"all", all_categories(), 0},
      {"0", {}, 0},
      {"1,20,109", {1, 20, 109}, 0},
      {"0,5", {5}, 1},
      {"201", {}, 1},
      {"-3,200", {200}, 1},
      {" 7,8x", {7, 8}, 0},  // integers as atoi reads them
      {"1,,2", {1, 2}, 0},
      {"3,3", {3}, 0},
      {"all\r", {}, 1},
      {"0,0,0", {}, 3},
      {"x", {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Starting every case from "all" shows that a value clears the categories it does not name
    // rather than adding to them.
    update_check_category_idx("all");
    clear_log();
    update_check_category_idx(c.value);
    EXPECT_EQ(selected(), c.want);
    EXPECT_EQ(logged(kRangeMessage), c.range_messages);
  }
}

TEST_F(ConfigTest, EachKeySetsItsValue) {
  using Get = int (*)();
  // Captureless lambdas convert to the plain function pointer Get, so one case table can read
  // settings of different fields.
  const Get get_logging = [] { return daemon_state().settings.logging.load(); };
  const Get get_block = [] { return daemon_state().settings.block.load(); };
  const Get get_risk = [] { return daemon_state().settings.category_risk.load(); };
  // Hour and minute packed as hour * 100 + minute, so 3:30 reads 330 and 23:59 reads 2359.
  const Get get_flush_time = [] {
    const FilterSettings& s = daemon_state().settings;
    return s.flush_proceed_hour * 100 + s.flush_proceed_min;
  };
  struct Case {
    const char* file;
    Get get;
    int want;
  };
  // Words are compared exactly: "yes " and "yes\r" leave Logging and Proceed off, and Action
  // blocks unless its value is exactly "pass". Numbers stop at the first non-digit and saturate,
  // so "12abc" gives 12 and 99999999999 gives INT_MAX; runs of "=" around the key are skipped and
  // the value ends at the next "=". An unmatched key leaves Category_risk at its default 40, and
  // the TTL is clamped to 0..604800.
  const Case cases[] = {
      {"Logging=yes\n", get_logging, 1},
      {"Logging=yes", get_logging, 1},  // last line without its line feed
      {"Logging=yes \n", get_logging, 0},
      {"Logging=yes\r\n", get_logging, 0},
      {"Logging=YES\n", get_logging, 0},
      {"Action=pass\n", get_block, 0},
      {"Action=block\n", get_block, 1},
      {"Action=PASS\n", get_block, 1},
      {"Action=pass\r\n", get_block, 1},
      {"Category_risk=42\n", get_risk, 42},
      {"Category_risk= 42\n", get_risk, 42},
      {"Category_risk=-5\n", get_risk, -5},
      {"Category_risk=12abc\n", get_risk, 12},
      {"Category_risk=abc\n", get_risk, 0},
      {"Category_risk=99999999999\n", get_risk, INT_MAX},
      {"Category_risk=-99999999999\n", get_risk, INT_MIN},
      {"Category_risk=7=8\n", get_risk, 7},
      {"Category_risk==7\n", get_risk, 7},
      {"=Category_risk=7\n", get_risk, 7},
      {"category_risk=7\n", get_risk, 40},   // keys are case-sensitive
      {"Category_risk =7\n", get_risk, 40},  // and not trimmed
      {"Fake_dns_response_ttl=60\n", [] { return daemon_state().settings.fake_ttl.load(); }, 60},
      {"Query_failed_max=3\n", [] { return daemon_state().settings.query_failed_max.load(); }, 3},
      {"Bypass_time=0\n", [] { return daemon_state().settings.bypass_time.load(); }, 0},
      {"Proceed=yes\n", [] { return daemon_state().settings.proceed.load(); }, 1},
      {"Proceed=yes\r\n", [] { return daemon_state().settings.proceed.load(); }, 0},
      {"Flush_proceed_time=3:30\n", get_flush_time, 330},
      {"Flush_proceed_time= 4: 5x\n", get_flush_time, 405},
      {"Flush_proceed_time=23:59\n", get_flush_time, 2359},
      // Out of range: refused, the previous time (here the initial 0:00) kept.
      {"Flush_proceed_time=-1:75\n", get_flush_time, 0},
      {"Flush_proceed_time=24:00\n", get_flush_time, 0},
      {"Flush_proceed_time=3:30\nFlush_proceed_time=3:60\n", get_flush_time, 330},
      {"Fake_dns_response_ttl=604800\n", [] { return daemon_state().settings.fake_ttl.load(); }, 604800},
      {"Fake_dns_response_ttl=604801\n", [] { return daemon_state().settings.fake_ttl.load(); }, 604800},
      {"Fake_dns_response_ttl=-1\n", [] { return daemon_state().settings.fake_ttl.load(); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Each case starts from the defaults, with the reset state pointed at the pipe again as in
    // SetUp.
    daemon_state_reset();
    daemon_state().channels.config_fd = channel_[1];
    EXPECT_EQ(load(c.file), 1);
    EXPECT_EQ(c.get(), c.want);
  }
}

TEST_F(ConfigTest, ActionKeepsFifteenCharacters) {
  // Twenty letters go in and the setting keeps the first 15; since the value is not "pass", block
  // becomes 1.
  EXPECT_EQ(load("Action=" + std::string(20, 'a') + "\n"), 1);
  EXPECT_STREQ(daemon_state().settings.action, std::string(15, 'a').c_str());
  EXPECT_EQ(daemon_state().settings.block, 1);
}

TEST_F(ConfigTest, KernelSettingsFollowEachOfTheirKeys) {
  // Action, Fake_dns_response_ttl and Logging each write one record in the order of their lines,
  // and Category_risk writes none. A record reads TTL, logging, block and debug level: after
  // Action=block it is "3600 0 1 0" with the default TTL, then the TTL becomes 60, then logging 1.
  EXPECT_EQ(load("Action=block\nFake_dns_response_ttl=60\nLogging=yes\nCategory_risk=1\n"), 1);
  EXPECT_EQ(records(), (std::vector<std::string>{"3600 0 1 0", "60 0 1 0", "60 1 1 0"}));

  // Every value is clamped so the whole text fits: a cut record would be
  // refused by the module, and every later one with it.
  daemon_state().settings.kernel_dbg_lvl = DNS_FILTER_DBG_LEVEL_INFO;
  clear_log();
  // Unclamped, "-2147483648 1 1 3" would be 17 characters, more than the 16-byte record holds;
  // clamped to 0..604800 each text fits, and each clamp logs one line naming the value used.
  EXPECT_EQ(load("Fake_dns_response_ttl=2147483647\nFake_dns_response_ttl=-2147483648\n"), 1);
  EXPECT_EQ(records(), (std::vector<std::string>{"604800 1 1 3", "0 1 1 3"}));
  EXPECT_EQ(logged("Fake_dns_response_ttl 2147483647 is out of 0..604800, use 604800\n"), 1u);
  EXPECT_EQ(logged("Fake_dns_response_ttl -2147483648 is out of 0..604800, use 0\n"), 1u);
  // Whoever set them, values out of range never reach the record as they are.
  daemon_state().settings.logging = 7;
  daemon_state().settings.kernel_dbg_lvl = 99;
  write_kernel_settings();
  EXPECT_EQ(records(), (std::vector<std::string>{"0 1 1 3"}));
}

TEST_F(ConfigTest, FlushTimeOutOfRangeIsRefusedWithALine) {
  // 25:10 is refused with one line and 3:30 kept; since Proceed is on, the crontab is written from
  // the kept time.
  EXPECT_EQ(load("Proceed=yes\nFlush_proceed_time=3:30\nFlush_proceed_time=25:10\n"), 1);
  EXPECT_EQ(logged("Flush_proceed_time 25:10 is out of 0..23:0..59, keep 3:30\n"), 1u);
  EXPECT_EQ(read_file(CRONTAB_FILE), kFlushLine);
}

// A line the loader cannot read stops the load there: earlier lines stay applied, the Bypass_time
// line after it is never reached, the crontab is not rewritten and the load returns 0.
TEST_F(ConfigTest, StoppingLineKeepsEarlierValuesAndSkipsTheCrontab) {
  struct Case {
    const char* bad_line;
    const char* message;
  };
  // An empty name, a key without a value and a flush time that is not number, colon, number all
  // stop the load; a space before the colon fails although spaces after "=" and after the colon
  // are accepted.
  const Case cases[] = {
      {"\n", "Can not get setting's name\n"},
      {"=\n", "Can not get setting's name\n"},
      {"==\n", "Can not get setting's name\n"},
      {"Logging=\n", "Can not get Logging's value\n"},
      {"Action\n", "Can not get Action's value\n"},
      {"Category=\n", "Can not get Category's value\n"},
      {"Flush_proceed_time=3\n", "Get Flush_proceed_time's hour/min failed\n"},
      {"Flush_proceed_time=3-30\n", "Get Flush_proceed_time's hour/min failed\n"},
      {"Flush_proceed_time=:30\n", "Get Flush_proceed_time's hour/min failed\n"},
      {"Flush_proceed_time=3 :30\n", "Get Flush_proceed_time's hour/min failed\n"},
  };
  // Differs from any line the load would write, so a crontab update would show as a changed file.
  const std::string crontab = "1 1 * * * root /usr/local/bin/dns_filter.sh flush_proceed\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bad_line);
    daemon_state_reset();
    daemon_state().channels.config_fd = channel_[1];
    write_file(CRONTAB_FILE, crontab);
    clear_log();
    // Proceed=yes comes first, so a load that went on to its end would replace this crontab line.
    EXPECT_EQ(load(std::string("Proceed=yes\nCategory_risk=7\n") + c.bad_line + "Bypass_time=3\n"), 0);
    EXPECT_EQ(logged(c.message), 1u);
    // 7 shows the line before the stop applied; 10 is Bypass_time's default, the value the line
    // after the stop would have changed.
    EXPECT_EQ(daemon_state().settings.category_risk, 7);
    EXPECT_EQ(daemon_state().settings.bypass_time, 10);
    EXPECT_EQ(read_file(CRONTAB_FILE), crontab);
  }
}

TEST_F(ConfigTest, FileThatCannotBeReadFailsTheLoad) {
  const std::string config = path(CONFIG_FILE);
  // With no config file the load returns 0, logs the full path it tried and never creates the
  // crontab.
  EXPECT_EQ(load_config(), 0);
  EXPECT_EQ(logged("Can not open config file(" + config + ")\n"), 1u);

  EXPECT_FALSE(fs::exists(path(CRONTAB_FILE)));
}

// The file lives in a world-writable folder: only a regular file reached
// without a link is read, and nothing planted there makes the load wait.
TEST_F(ConfigTest, OnlyARegularFileIsReadAndNothingIsWaitedFor) {
  const std::string config = path(CONFIG_FILE);
  // A value unlike the default 40, so a loader that followed the link would leave Category_risk at
  // 9.
  write_file("/tmp/elsewhere.conf", "Category_risk=9\n");
  struct Case {
    const char* name;
    void (*plant)(const std::string& at, const std::string& target);
  };
  const Case cases[] = {
      {"FIFO", [](const std::string& at, const std::string&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"directory", [](const std::string& at, const std::string&) { fs::create_directory(at); }},
      {"symbolic link", [](const std::string& at, const std::string& target) { fs::create_symlink(target, at); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all also clears a directory planted by the previous case.
    fs::remove_all(config);
    clear_log();
    c.plant(config, path("/tmp/elsewhere.conf"));
    // Loading on another thread lets a blocking open of the FIFO be seen after 5 seconds instead
    // of hanging the whole test.
    auto loading = std::async(std::launch::async, [] { return load_config(); });
    const bool returned = loading.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!returned) {
      // A loader stuck on the FIFO: give it a writer that leaves, so it ends.
      const int writer = ::open(config.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
    }
    EXPECT_TRUE(returned) << "the load waited";
    EXPECT_EQ(loading.get(), 0);
    EXPECT_EQ(logged("Can not open config file(" + config + ")\n"), 1u);
    // Category_risk is not reset between cases, so 40 after each one shows no planted file was
    // read.
    EXPECT_EQ(daemon_state().settings.category_risk, 40);
  }
  fs::remove_all(config);
  EXPECT_FALSE(fs::exists(path(CRONTAB_FILE)));
}

TEST_F(ConfigTest, CrontabKeepsOtherLinesAndHoldsTheFlushLineWhileProceedIsOn) {
  const std::string others = "SHELL=/bin/sh\n0 1 * * * root /usr/bin/rotate\n15 2 * * * root /usr/bin/other\n";
  struct Case {
    const char* proceed;
    bool existed;
    std::string before;
    std::string after;
  };
  // Every line containing "dns_filter" is dropped, even inside another word; other lines keep
  // their order and endings, and the flush line is appended only while Proceed is yes, after a
  // line feed added to a last line without one. A missing crontab is created, empty when Proceed
  // is off.
  const Case cases[] = {
      {"yes", true, others + "5 5 * * * root /usr/local/bin/dns_filter.sh flush_proceed\n", others + kFlushLine},
      {"no", true, others + "5 5 * * * root /usr/local/bin/dns_filter.sh flush_proceed\n", others},
      {"yes", true, "0 1 * * * root /usr/bin/rotate", std::string("0 1 * * * root /usr/bin/rotate\n") + kFlushLine},
      {"no", true, "a dns_filter b\nkeep\nmy_dns_filter_x", "keep\n"},
      {"no", true, "keep, no line feed", "keep, no line feed"},
      {"yes", false, "", kFlushLine},
      {"no", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.proceed) + " / " + c.before);
    // Removed first so the cases without a crontab really start without one.
    fs::remove(path(CRONTAB_FILE));
    if (c.existed) {
      write_file(CRONTAB_FILE, c.before);
      // A mode other than the one a new file gets, so the check below shows an existing file keeps
      // its mode while a new one gets 0644.
      fs::permissions(path(CRONTAB_FILE), fs::perms(0640));
    }
    EXPECT_EQ(load(std::string("Flush_proceed_time=3:30\nProceed=") + c.proceed + "\n"), 1);
    EXPECT_EQ(read_file(CRONTAB_FILE), c.after);
    struct stat st {};
    ASSERT_EQ(stat(path(CRONTAB_FILE).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.existed ? 0640u : 0644u);
    // Nothing left behind beside it.
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(path("/var/kestrin"))) ++files;
    EXPECT_EQ(files, 1u);
  }
}

TEST_F(ConfigTest, CrontabThatCannotBeWrittenIsReported) {
  // Without its folder the crontab cannot be written; the load still returns 1 and only logs the
  // failure.
  fs::remove_all(path("/var/kestrin"));
  EXPECT_EQ(load("Proceed=yes\n"), 1);
  EXPECT_EQ(logged("Can not update crontab(" + path(CRONTAB_FILE) + ")\n"), 1u);
}

TEST_F(ConfigTest, LongLineIsReadInPieces) {
  // 511 characters make one piece; the rest is a line of its own.
  std::string first = "Bypass_time=";
  // "Bypass_time=" is 12 characters; 498 zeros and the 7 bring it to 511, one full piece, with
  // "Category_risk=9\n" directly after it read as the next line.
  first += std::string(511 - first.size() - 1, '0') + "7";
  ASSERT_EQ(first.size(), 511u);
  EXPECT_EQ(load(first + "Category_risk=9\n"), 1);
  EXPECT_EQ(daemon_state().settings.bypass_time, 7);
  EXPECT_EQ(daemon_state().settings.category_risk, 9);
  // The next entry's "[" following the piece directly shows the cut fell after exactly 511
  // characters.
  EXPECT_EQ(logged("buf is " + first + "["), 1u);  // no line feed: the next entry runs on
  EXPECT_EQ(logged("buf is Category_risk=9\n"), 1u);
}

TEST_F(ConfigTest, UnknownKeysAreSkipped) {
  // The unknown key is logged once for each of its two lines, with or without "=", and the load
  // goes on to Category_risk.
  EXPECT_EQ(load("Colour=blue\nColour\nCategory_risk=7\n"), 1);
  EXPECT_EQ(logged("Can not find setting's name(Colour)\n"), 2u);
  EXPECT_EQ(logged("buf is Colour=blue\n"), 1u);
  EXPECT_EQ(daemon_state().settings.category_risk, 7);
}

TEST_F(ConfigTest, ListKeysReloadTheirListWithOrWithoutValue) {
  auto matches = [](int type, const char* name) {
    // The list lock is held, through the guard lock() returns, while customized_list_match reads.
    const auto held = daemon_state().fqdn_list_mutex.lock();
    return customized_list_match(*held, type, name);
  };
  struct Case {
    const char* line;
    int type;
    const char* name;
    const char* message;
  };
  // A value and a missing or empty value both reload the named list from its file; only the log
  // line differs.
  const Case cases[] = {
      {"Whitelist_profile=on\n", WHT_LIST, "white.example", "update white list\n"},
      {"Whitelist_profile\n", WHT_LIST, "white.example", "Whitelist_profile's value is null\n"},
      {"Whitelist_profile=\n", WHT_LIST, "white.example", "Whitelist_profile's value is null\n"},
      {"Blacklist_profile=on\n", BLK_LIST, "black.example", "update black list\n"},
      {"Blacklist_profile\n", BLK_LIST, "black.example", "Blacklist_profile's value is null\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Deleting both files and reloading empties both lists; the files are then written, so an
    // entry matches only if this case's load reloaded its list.
    fs::remove(path(WHT_LIST_FILE));
    fs::remove(path(BLK_LIST_FILE));
    update_customized_list(WHT_LIST);
    update_customized_list(BLK_LIST);
    write_file(WHT_LIST_FILE, "white.example\n");
    write_file(BLK_LIST_FILE, "black.example\n");
    clear_log();
    EXPECT_EQ(load(std::string(c.line) + "Category_risk=7\n"), 1);
    EXPECT_EQ(logged(c.message), 1u);
    EXPECT_EQ(matches(c.type, c.name), 1);
    // In the white case the black list, not reloaded, still lacks the entry now in its file.
    EXPECT_EQ(matches(c.type == WHT_LIST ? BLK_LIST : WHT_LIST, "black.example"), 0);  // the other untouched
    EXPECT_EQ(daemon_state().settings.category_risk, 7);
  }
  // Without its key a list stays as it was.
  write_file(BLK_LIST_FILE, "other.example\n");
  EXPECT_EQ(load("Category_risk=1\n"), 1);
  EXPECT_EQ(matches(BLK_LIST, "black.example"), 1);
}

TEST_F(ConfigTest, CloudCacheSizeChangeAsksForARestart) {
  struct Case {
    const char* value;
    int size;
    int restart;
  };
  // The default size is 2: another non-negative value, 0 included, is taken and sets the restart
  // flag, the same value sets none, and a negative one is refused with a line and 2 kept.
  const Case cases[] = {{"8", 8, 1}, {"2", 2, 0}, {"0", 0, 1}, {"-1", 2, 0}, {"-2147483648", 2, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    daemon_state_reset();
    daemon_state().channels.config_fd = channel_[1];
    clear_log();
    EXPECT_EQ(load(std::string("Cloud_cache_size=") + c.value + "\nCategory_risk=7\n"), 1);
    EXPECT_EQ(daemon_state().settings.cloud_cache_size, c.size);
    EXPECT_EQ(daemon_state().settings.restart_velkor_cache, c.restart);
    EXPECT_EQ(logged(std::string("Cloud_cache_size ") + c.value + " is negative, keep 2\n"),
              c.value[0] == '-' ? 1u : 0u);
    EXPECT_EQ(daemon_state().settings.category_risk, 7);
  }
}

TEST_F(ConfigTest, ProceedOtherThanYesEmptiesTheProceedList) {
  const unsigned char mac[6] = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  auto listed = [&] {
    const auto held = daemon_state().fqdn_list_mutex.lock();
    return proceed_match(*held, mac, "x.example");
  };
  add_proceed_node(-1, "aa:bb:cc:dd:ee:ff", "x.example");  // no client to answer
  ASSERT_EQ(listed(), 1);

  // Proceed=yes leaves the list as it is.
  EXPECT_EQ(load("Proceed=yes\n"), 1);
  EXPECT_EQ(listed(), 1);
  EXPECT_EQ(daemon_state().settings.proceed, 1);

  // Any other value turns proceed off and empties the list; the log shows the SIGUSR1 entry and
  // the clear once each.
  EXPECT_EQ(load("Proceed=no\n"), 1);
  EXPECT_EQ(listed(), 0);
  EXPECT_EQ(daemon_state().settings.proceed, 0);
  EXPECT_EQ(logged("receive signal SIGUSR1\n"), 1u);
  EXPECT_EQ(logged("Clear proceed_list_head\n"), 1u);
}

TEST_F(ConfigTest, LoadChangesOnlyWhatItsLinesName) {
  EXPECT_EQ(load("Category=1,20\nCategory_risk=33\n"), 1);
  daemon_state().stats.total_fqdn_scan = 5;
  // A load naming only Bypass_time leaves the selection, the risk and the scan counter as they
  // were.
  EXPECT_EQ(load("Bypass_time=4\n"), 1);
  EXPECT_EQ(selected(), (std::vector<int>{1, 20}));
  EXPECT_EQ(daemon_state().settings.category_risk, 33);
  EXPECT_EQ(daemon_state().stats.total_fqdn_scan, 5u);
  // A Category line replaces the selection rather than adding to it.
  EXPECT_EQ(load("Category=109\n"), 1);
  EXPECT_EQ(selected(), (std::vector<int>{109}));
}

TEST_F(ConfigTest, SummaryListsEverySetting) {
  EXPECT_EQ(load("Category=1,20\nCategory_risk=33\nAction=block\nFake_dns_response_ttl=60\nLogging=yes\n"
                 "Cloud_cache_size=4\n"),
            1);
  clear_log();
  print_dns_filter_config();
  std::vector<std::string> want;
  // One line per category in index order, 1 for the two selected, then five settings in fixed
  // order; messages() must match exactly, with nothing before or after.
  for (int i = 1; i <= CATEGORY_MAX; ++i) {
    want.push_back("check_category_idx[" + std::to_string(i) + "] = " + (i == 1 || i == 20 ? "1" : "0") + "\n");
  }
  for (const char* line :
       {"category_risk = 33\n", "action = block\n", "fake_ttl = 60\n", "logging = 1\n", "cloud_cache_size = 4\n"}) {
    want.emplace_back(line);
  }
  EXPECT_EQ(messages(), want);
}

}  // namespace
