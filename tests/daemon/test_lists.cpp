// The white and black lists: loading from their files, wildcard expressions,
// matching (letter case, trailing dots, literal dots, '*', entries that can
// never match), the entry that decides, reloads, and the load's debug lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_state.h"
#include "debug.h"
#include "lists.h"
#include "paths.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

const std::string kStar = "[a-zA-Z0-9_.-]+";

std::string times(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string wildcard_expr(const std::string& entry) {
  fqdn_t node{};
  entry.copy(node.fqdn, sizeof node.fqdn - 1);
  expand_wildcard(&node);
  return node.regexp_fqdn;
}

class ListsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    fs::create_directory(dir_.file("tmp"));
    dnsf_set_root(dir_.path());
  }
  void TearDown() override {
    // Leave both lists empty for the next test.
    fs::remove(dnsf_path(WHT_LIST_FILE));
    fs::remove(dnsf_path(BLK_LIST_FILE));
    update_customized_list(WHT_LIST);
    update_customized_list(BLK_LIST);
    dnsf_set_root("");
  }

  static void write_list(int type, const std::string& content) {
    std::ofstream out(dnsf_path(type == WHT_LIST ? WHT_LIST_FILE : BLK_LIST_FILE), std::ios::binary | std::ios::trunc);
    out << content;
  }
  static void load(int type, const std::string& content) {
    write_list(type, content);
    update_customized_list(type);
  }
  static int match(int type, const std::string& fqdn) {
    const auto held = daemon_state().fqdn_list_mutex.lock();
    return customized_list_match(*held, type, fqdn.c_str());
  }
  // The debug lines written since the last call, without their stamps.
  static std::vector<std::string> take_debug_lines() {
    const std::string path = dnsf_path(DBG_FILE_NAME);
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line.size() >= 26 ? line.substr(26) : line);
    fs::remove(path);
    return lines;
  }

  TempDir dir_;
};

TEST(ExpandWildcard, BuildsAnAnchoredExpressionOrNothingWhenTooLong) {
  struct Case {
    std::string entry;
    std::string want;
  };
  const Case kCases[] = {
      {"*.a.b", "^(" + kStar + "\\.a\\.b)$"},  // a dot stands for a dot
      {"*", "^(" + kStar + ")$"},
      {"a*b*", "^(a" + kStar + "b" + kStar + ")$"},
      {"(x)*", "^((x)" + kStar + ")$"},  // other characters are copied as they are
      {"*" + std::string(118, '.'), "^(" + kStar + times("\\.", 118) + ")$"},  // 255 characters exactly
      {"*" + std::string(119, '.'), ""},                                       // 257
      // 255 characters exactly: 4 + 16 * 15 + 11
      {std::string(16, '*') + std::string(11, 'x'), "^(" + times(kStar, 16) + std::string(11, 'x') + ")$"},
      {std::string(16, '*') + std::string(12, 'x'), ""},  // 256: no expression (the entry still matches)
      {std::string(17, '*'), ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(wildcard_expr(c.entry), c.want);
    EXPECT_LE(c.want.size(), 255u);
  }
}

TEST(IsMatchWildcard, CompilesAndMatchesOneExpression) {
  struct Case {
    const char* fqdn;
    std::string expr;
    int want;
  };
  const Case kCases[] = {
      {"x.a.b", "^(" + kStar + ".a.b)$", 1},
      {"a.b", "^(" + kStar + ".a.b)$", 0},
      {"X.A.B", "^(" + kStar + ".a.b)$", 0},
      {"x", "^((x)$", 0},  // does not compile: no match rather than a fault
      {"x", "^(x)$", 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expr + " on " + c.fqdn);
    EXPECT_EQ(isMatchWildcard(c.fqdn, c.expr.c_str()) != 0, c.want != 0);
  }
}

TEST_F(ListsTest, EntriesMatchNamesWithoutRegardToCaseOrATrailingDot) {
  const std::string a255(255, 'a');
  const std::string b45(45, 'b');
  const std::string c255(255, 'c');
  const std::string x254(254, 'x');
  struct Case {
    std::string file;
    std::string query;
    int want;
  };
  const Case kCases[] = {
      // Letter case and one trailing dot, on either side.
      {"tracker.example\n", "TRACKER.example", 1},
      {"tracker.example\n", "Tracker.Example.", 1},
      {"tracker.example\n", "tracker.example..", 0},
      {"Tracker.Example.\n", "tracker.example", 1},
      {"A.B\n", "a.b", 1},
      {"*.Example\n", "X.EXAMPLE", 1},
      {"*.ads.example\n", "PIXEL.ADS.example.", 1},
      {"*.\n", "abc", 1},
      {".\n", "", 1},  // the root
      {".\n", ".", 1},
      // A dot is a dot; a star is one or more of [a-zA-Z0-9_.-].
      {"*.bank.com\n", "mybank.com", 0},
      {"*.bank.com\n", "evilxbank-com", 0},
      {"*.bank.com\n", "bank.com", 0},
      {"*.bank.com\n", ".bank.com", 0},
      {"*.bank.com\n", "..bank.com", 1},
      {"*.bank.com\n", "www.bank.com", 1},
      {"*.bank.com\n", "a.b-c_d.bank.com", 1},
      {"*.bank.com\n", "a b.bank.com", 0},
      {"*.bank.com\n", "*.bank.com", 0},  // a star in a name is no host character
      {"*.bank.com\n", "a\\.bank.com", 0},
      {"*.a.b\n", "x.a.b", 1},
      {"*.a.b\n", "x.y.a.b", 1},
      {"*.a.b\n", "a.b", 0},
      {"*.a.b\n", "xxaxb", 0},
      {"*.a.b\n", "x.a.bc", 0},
      {"*.a.b\n", "-_.a.b", 1},
      {"*\n", "Ab-_.9", 1},
      {"*\n", "a b", 0},
      {"*\n", "a/b", 0},
      {"*\n", "", 0},
      {"ads.*\n", "ads.x", 1},
      {"ads.*\n", "ADS.tracker.example", 1},
      {"ads.*\n", "ads.", 0},
      {"ads.*\n", "xads.x", 0},
      {"a*b*c\n", "aXbYc", 1},
      {"a*b*c\n", "abbbc", 1},
      {"a*b*c\n", "abc", 0},
      {"a*b*c\n", "aXbc", 0},
      {"**\n", "a", 0},  // each star needs a character
      {"**\n", "ab", 1},
      {std::string(16, '*') + "\n", "abcdefghijklmnop", 1},
      {std::string(17, '*') + "\n", "abcdefghijklmnopq", 1},  // no limit from an expression's length
      {std::string(17, '*') + "\n", "abcdefghijklmnop", 0},
      {"*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b\n", std::string(255, 'a'), 0},  // many stars, bounded
      {"*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b\n", std::string(200, 'a') + "b", 1},
      {"*" + x254 + "\n", "y" + x254, 1},
      {"*" + x254 + "\n", x254, 0},
      // A plain entry is no pattern.
      {"a.b\n", "axb", 0},
      {"a.b\n", "a.b", 1},
      // Characters no host name has: the entry never matches, and costs no
      // compilation (these took hundreds of MB and seconds as expressions).
      {"*x+++++++++++++++++++\n", "ax+++++++++++++++++++", 0},
      {"*x+++++++++++++++++++\n", "axxxxx", 0},
      {"x{255}{255}{255}\n", "x{255}{255}{255}", 0},
      {"x{255}{255}{255}\n", "x", 0},
      {"a+b*\n", "aaabx", 0},
      {"a+b*\n", "a+bx", 0},
      {"(*\n", "(x", 0},
      {"(*\n", "x", 0},
      {" a.b\n", "a.b", 0},  // nothing is trimmed
      {" a.b\n", " a.b", 0},
      {"a.b\r\n", "a.b", 0},
      {"a.b\r\n", "a.b\r", 0},
      // Reading the file.
      {"a.b\nc.d", "c.d", 1},  // last line without a terminator
      {"\n", "", 1},           // an empty line matches only an empty name
      {"a.b\n", "", 0},
      {a255 + b45 + "\n", a255, 1},  // a long line is read in pieces
      {a255 + b45 + "\n", b45, 1},
      {a255 + b45 + "\n", a255 + b45, 0},
      {c255 + "\n", c255, 1},
      {c255 + "\n", "", 0},  // its line feed is no empty entry of its own
      {std::string("a.b\0c.d\n", 8), "a.b", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.file) + " query " + testing::PrintToString(c.query));
    for (int type : {WHT_LIST, BLK_LIST}) {
      load(type, c.file);
      EXPECT_EQ(match(type, c.query), c.want) << "list " << type;
    }
  }
}

// The entry that decides is the first matching one in file order, whichever
// kind it is, with the line it came from.
TEST_F(ListsTest, FirstMatchingEntryInFileOrderAndItsLine) {
  load(BLK_LIST, std::string("other.example\n") +        // 1
                     "*.ads.example\n" +                 // 2
                     "PIXEL.ADS.EXAMPLE\n" +             // 3
                     "pixel.ads.example\n" +             // 4
                     "\n" +                              // 5
                     std::string(255, 'a') + "tail\n" +  // 6: two entries
                     "ads.*\n" +                         // 7
                     "*\n" +                             // 8
                     "x{1}\n" +                          // 9
                     "late.example.");                   // 10
  struct Case {
    const char* query;
    std::optional<customized_list_entry> want;
  };
  const Case kCases[] = {
      {"pixel.ads.example", customized_list_entry{"*.ads.example", 2}},
      {"PIXEL.ADS.EXAMPLE.", customized_list_entry{"*.ads.example", 2}},
      {"example.ads", customized_list_entry{"*", 8}},
      {"ads.example", customized_list_entry{"ads.*", 7}},
      {"ads.tracker", customized_list_entry{"ads.*", 7}},
      {"tail", customized_list_entry{"tail", 6}},
      {"", customized_list_entry{"", 5}},
      {"other.example", customized_list_entry{"other.example", 1}},
      {"late.example", customized_list_entry{"*", 8}},
      {"x{1}", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.query);
    const auto held = daemon_state().fqdn_list_mutex.lock();
    const auto got = customized_list_first_match(*held, BLK_LIST, c.query);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->text, c.want->text);
      EXPECT_EQ(got->line, c.want->line);
    }
    EXPECT_EQ(customized_list_match(*held, BLK_LIST, c.query), c.want ? 1 : 0);
  }
  const auto held = daemon_state().fqdn_list_mutex.lock();
  EXPECT_FALSE(customized_list_first_match(*held, WHT_LIST, "other.example"));
}

TEST_F(ListsTest, TypeOneIsTheWhiteListAndAnyOtherTheBlackList) {
  write_list(WHT_LIST, "w.com\n");
  write_list(BLK_LIST, "b.com\n");
  update_customized_list(WHT_LIST);
  update_customized_list(7);
  EXPECT_EQ(match(WHT_LIST, "w.com"), 1);
  EXPECT_EQ(match(WHT_LIST, "b.com"), 0);
  EXPECT_EQ(match(BLK_LIST, "b.com"), 1);
  EXPECT_EQ(match(BLK_LIST, "w.com"), 0);
  EXPECT_EQ(match(0, "b.com"), 1);
}

TEST_F(ListsTest, ReloadReplacesTheListAndAMissingFileEmptiesIt) {
  load(WHT_LIST, "one.com\n*.one.net\n");
  load(WHT_LIST, "two.com\n");
  EXPECT_EQ(match(WHT_LIST, "one.com"), 0);
  EXPECT_EQ(match(WHT_LIST, "x.one.net"), 0);
  EXPECT_EQ(match(WHT_LIST, "two.com"), 1);

  fs::remove(dnsf_path(WHT_LIST_FILE));
  update_customized_list(WHT_LIST);
  EXPECT_EQ(match(WHT_LIST, "two.com"), 0);
}

// A FIFO planted at the list's path: a plain reader would wait for a writer,
// or read whatever the planter feeds it, while it holds the list lock.
TEST_F(ListsTest, AFileThatIsNotRegularLeavesTheListEmptyWithoutBlocking) {
  load(BLK_LIST, "old.com\n");
  const std::string path = dnsf_path(BLK_LIST_FILE);
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  update_customized_list(BLK_LIST);
  EXPECT_EQ(match(BLK_LIST, "old.com"), 0);

  int feeder = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(feeder, 0);
  ASSERT_EQ(::write(feeder, "fed.com\n", 8), 8);
  update_customized_list(BLK_LIST);
  ::close(feeder);
  EXPECT_EQ(match(BLK_LIST, "fed.com"), 0);
}

TEST_F(ListsTest, LoadWritesOneDebugLinePerEntryInFileOrder) {
  take_debug_lines();
  load(WHT_LIST, "b.com\n*.c\n(*\n" + std::string(17, '*') + "\n a.com\nA.com\n");
  const std::vector<std::string> want = {
      "customized_list(1) is empty",
      "insert new list(1) domain b.com",
      "insert new list(1) domain *.c(^(" + kStar + "\\.c)$)",
      "insert new list(1) domain (*(^((" + kStar + ")$)",
      "list(1) domain (* holds a character no host name has, it never matches",
      "insert new list(1) domain " + std::string(17, '*') + "(^(" + times(kStar, 17) + ")$)",
      "insert new list(1) domain  a.com",
      "list(1) domain  a.com holds a character no host name has, it never matches",
      "insert new list(1) domain A.com",
  };
  EXPECT_EQ(take_debug_lines(), want);

  fs::remove(dnsf_path(WHT_LIST_FILE));
  update_customized_list(WHT_LIST);
  EXPECT_EQ(take_debug_lines(), std::vector<std::string>{"release old list(1)"});
  update_customized_list(WHT_LIST);
  EXPECT_EQ(take_debug_lines(), std::vector<std::string>{"customized_list(1) is empty"});
  load(WHT_LIST, "\n");  // one empty entry is an entry
  take_debug_lines();
  update_customized_list(WHT_LIST);
  EXPECT_EQ(take_debug_lines().front(), "release old list(1)");
}

// A query never sees a half-built list: while one thread reloads the list
// from one file or the other, each lookup finds the entries of exactly one
// of the two files.
TEST_F(ListsTest, AQueryDuringAReloadSeesTheOldOrTheNewList) {
  std::string one, two;
  for (int i = 0; i < 2000; ++i) {
    const std::string n = std::to_string(i);
    one.append("d").append(n).append(".one.example\n");
    two.append("d").append(n).append(".two.example\n");
  }
  one += "*.last-one.example\n";
  two += "*.last-two.example\n";
  load(BLK_LIST, one);
  std::atomic<bool> done{false};
  std::thread reloader([&] {
    for (int i = 0; i < 20; ++i) load(BLK_LIST, i % 2 == 0 ? two : one);
    done = true;
  });
  int lookups = 0;
  while (!done || lookups == 0) {
    const auto held = daemon_state().fqdn_list_mutex.lock();
    const int a = customized_list_match(*held, BLK_LIST, "x.last-one.example");
    const int b = customized_list_match(*held, BLK_LIST, "x.last-two.example");
    const int first = customized_list_match(*held, BLK_LIST, a != 0 ? "d0.one.example" : "d0.two.example");
    EXPECT_EQ(a + b, 1);
    EXPECT_EQ(first, 1);
    ++lookups;
  }
  reloader.join();
}

// The reference: the file split into entries as the daemon reads it, each
// entry tried in file order by the rules written out plainly (a table of
// which entry prefixes match which name prefixes, for '*').
struct RefEntry {
  std::string text;
  unsigned line;
};

std::vector<RefEntry> reference_entries(const std::vector<std::string>& lines) {
  std::vector<RefEntry> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    const auto line = static_cast<unsigned>(i + 1);
    if (l.empty()) out.push_back({"", line});
    for (size_t pos = 0; pos < l.size(); pos += 255) out.push_back({l.substr(pos, 255), line});
  }
  return out;
}

bool reference_matches(std::string entry, std::string name) {
  auto host = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.'; };
  auto normal = [](std::string& s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!s.empty() && s.back() == '.') s.pop_back();
  };
  for (char c : entry) {
    if (c != '*' && !host(c)) return false;
  }
  for (char c : name) {
    if (!host(c)) return false;
  }
  normal(entry);
  normal(name);
  // ok[i][j]: the first i characters of the entry match the first j of the
  // name; a star takes name[j - 1] as its first character or as one more.
  std::vector<std::vector<char>> ok(entry.size() + 1, std::vector<char>(name.size() + 1, 0));
  ok[0][0] = 1;
  for (size_t i = 1; i <= entry.size(); ++i) {
    for (size_t j = 1; j <= name.size(); ++j) {
      ok[i][j] =
          entry[i - 1] == '*' ? (ok[i - 1][j - 1] || ok[i][j - 1]) : (ok[i - 1][j - 1] && entry[i - 1] == name[j - 1]);
    }
  }
  return ok[entry.size()][name.size()] != 0;
}

TEST_F(ListsTest, IndexedSearchAgreesWithAWalkOverTheFileInOrder) {
  std::mt19937 rng(20261213);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  auto random_text = [&](std::string_view alphabet, size_t max_len) {
    std::string s(pick(max_len + 1), ' ');
    for (char& ch : s) ch = alphabet[pick(alphabet.size())];
    return s;
  };
  // Mostly name characters and stars; now and then upper case, a carriage
  // return, a space or an expression character.
  const std::string_view kOddChars = "aaabbb...***AB-_\r +(){}[]^$|?\\";
  int queries = 0, hits = 0, wildcard_hits = 0;
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> lines(pick(25));
    for (auto& l : lines) {
      switch (pick(8)) {
        case 0:  // long: read in 255-character pieces
          l = random_text("ab.*", 10) + std::string(240 + pick(40), "ab."[pick(3)]) + random_text("ab.*", 10);
          break;
        case 1:  // many stars
          l = random_text("a*.", 30);
          break;
        case 2:  // a trailing dot
          l = random_text("ab.", 6) + ".";
          break;
        default:
          l = random_text(pick(4) == 0 ? kOddChars : std::string_view("ab.*A"), 7);
      }
    }
    std::string file;
    for (const auto& l : lines) file += l + "\n";
    // Now and then without the last line feed; an empty last line without
    // its line feed is no line.
    if (!file.empty() && pick(2) == 0) {
      file.pop_back();
      if (lines.back().empty()) lines.pop_back();
    }
    load(BLK_LIST, file);
    const std::vector<RefEntry> entries = reference_entries(lines);

    for (int q = 0; q < 60; ++q) {
      std::string query;
      if (!entries.empty() && pick(2) == 0) {
        // A name shaped after an entry: stars filled in, letter case and the
        // trailing dot changed at random.
        for (char c : entries[pick(entries.size())].text) {
          if (c == '*') {
            query += random_text("ab.-", 3) + "a";
          } else {
            query += pick(4) == 0 ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
          }
        }
        if (pick(4) == 0) query += ".";
      } else {
        query = random_text("abAB.", 6);
      }
      std::optional<RefEntry> walk;
      for (const auto& e : entries) {
        if (reference_matches(e.text, query)) {
          walk = e;
          break;
        }
      }
      SCOPED_TRACE(testing::PrintToString(file) + " query " + testing::PrintToString(query));
      ++queries;
      const auto held = daemon_state().fqdn_list_mutex.lock();
      ASSERT_EQ(customized_list_match(*held, BLK_LIST, query.c_str()), walk ? 1 : 0);
      const auto first = customized_list_first_match(*held, BLK_LIST, query.c_str());
      ASSERT_EQ(first.has_value(), walk.has_value());
      if (first) {
        ASSERT_EQ(first->text, walk->text);
        ASSERT_EQ(first->line, walk->line);
        ++hits;
        wildcard_hits += first->text.find('*') != std::string::npos;
      }
    }
  }
  // Hits of both kinds and misses came often enough for the comparison to
  // mean something.
  EXPECT_GT(hits, 3000);
  EXPECT_GT(wildcard_hits, 1000);
  EXPECT_GT(queries - hits, 3000);
}

}  // namespace
