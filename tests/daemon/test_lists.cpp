// The white and black lists: loading from their files, wildcard expressions,
// matching, and the load's debug lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "daemon_state.h"
#include "debug.h"
#include "lists.h"
#include "paths.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

const std::string kStar = "[a-zA-Z0-9_.-]+";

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
    std::lock_guard lock(fqdn_list_mutex);
    return customized_list_match(type, fqdn.c_str());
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
      {"*.a.b", "^(" + kStar + ".a.b)$"},
      {"*", "^(" + kStar + ")$"},
      {"a*b*", "^(a" + kStar + "b" + kStar + ")$"},
      {"(x)*", "^((x)" + kStar + ")$"},  // other expression characters are copied as they are
      // 255 characters exactly: 4 + 16 * 15 + 11
      {std::string(16, '*') + std::string(11, 'x'),
       [] {
         std::string s = "^(";
         for (int i = 0; i < 16; ++i) s += kStar;
         return s + std::string(11, 'x') + ")$";
       }()},
      {std::string(16, '*') + std::string(12, 'x'), ""},  // 256: never matches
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

TEST_F(ListsTest, EntriesMatchAsWrittenInTheFile) {
  const std::string a255(255, 'a');
  const std::string b45(45, 'b');
  const std::string c255(255, 'c');
  struct Case {
    std::string file;
    std::string query;
    int want;
  };
  const Case kCases[] = {
      {"*.a.b\n", "x.a.b", 1},
      {"*.a.b\n", "x.y.a.b", 1},
      {"*.a.b\n", "a.b", 0},
      {"*.a.b\n", "xxaxb", 1},  // a dot of the entry matches any character
      {"*.a.b\n", "x.a.bc", 0},
      {"*.a.b\n", "-_.a.b", 1},
      {"*\n", "Ab-_.9", 1},
      {"*\n", "a b", 0},
      {"*\n", "a/b", 0},
      {"*\n", "", 0},
      {"A.B\n", "a.b", 0},  // case-sensitive
      {"A.B\n", "A.B", 1},
      {"*.Example\n", "x.example", 0},
      {"*.Example\n", "X.Example", 1},
      {"a.b\n", "axb", 0},  // a plain entry is no expression
      {"a+b*\n", "aaabx", 1},
      {" a.b\n", "a.b", 0},    // nothing is trimmed
      {"a.b\nc.d", "c.d", 1},  // last line without a terminator
      {"a.b\r\n", "a.b", 0},
      {"a.b\r\n", "a.b\r", 1},
      {"\n", "", 1},  // an empty line matches only an empty name
      {"a.b\n", "", 0},
      {a255 + b45 + "\n", a255, 1},  // a long line is read in pieces
      {a255 + b45 + "\n", b45, 1},
      {a255 + b45 + "\n", a255 + b45, 0},
      {c255 + "\n", c255, 1},
      {c255 + "\n", "", 0},  // its line feed is no empty entry of its own
      {"(*\n", "(x", 0},     // does not compile
      {"(*\n", "x", 0},
      {std::string(16, '*') + "\n", "abcdefghijklmnop", 1},
      {std::string(17, '*') + "\n", "abcdefghijklmnopq", 0},  // expression too long
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.file) + " query " + testing::PrintToString(c.query));
    for (int type : {WHT_LIST, BLK_LIST}) {
      load(type, c.file);
      EXPECT_EQ(match(type, c.query), c.want) << "list " << type;
    }
  }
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
  load(WHT_LIST, "b.com\n*.c\n(*\n" + std::string(17, '*') + "\na.com\n");
  std::vector<std::string> lines = take_debug_lines();
  const std::vector<std::string> want_head = {
      "customized_list(1) is empty",
      "insert new list(1) domain b.com",
      "insert new list(1) domain *.c(^(" + kStar + ".c)$)",
      "insert new list(1) domain (*(^((" + kStar + ")$)",
  };
  ASSERT_EQ(lines.size(), 8u) << testing::PrintToString(lines);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4), want_head);
  EXPECT_EQ(lines[4].rfind("wildcard of list(1) domain (*(^((" + kStar + ")$) does not compile (", 0), 0u) << lines[4];
  EXPECT_TRUE(lines[4].ends_with("), it never matches")) << lines[4];
  EXPECT_EQ(lines[5], "insert new list(1) domain " + std::string(17, '*') + "()");
  EXPECT_EQ(lines[6], "wildcard of list(1) domain " + std::string(17, '*') + " is too long, it never matches");
  EXPECT_EQ(lines[7], "insert new list(1) domain a.com");

  fs::remove(dnsf_path(WHT_LIST_FILE));
  update_customized_list(WHT_LIST);
  EXPECT_EQ(take_debug_lines(), std::vector<std::string>{"release old list(1)"});
  update_customized_list(WHT_LIST);
  EXPECT_EQ(take_debug_lines(), std::vector<std::string>{"customized_list(1) is empty"});
}

// The indexed search must answer exactly as a walk over the entries in file
// order does: each plain entry compared byte for byte, each wildcard
// expression compiled and run.
TEST_F(ListsTest, IndexedSearchAgreesWithALinearWalk) {
  std::mt19937 rng(20260104);
  auto random_text = [&](const char* alphabet, size_t max_len) {
    std::string s(std::uniform_int_distribution<size_t>(0, max_len)(rng), ' ');
    size_t n = std::char_traits<char>::length(alphabet);
    for (char& ch : s) ch = alphabet[std::uniform_int_distribution<size_t>(0, n - 1)(rng)];
    return s;
  };
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> entries(std::uniform_int_distribution<int>(0, 20)(rng));
    std::string file;
    for (auto& e : entries) {
      e = random_text("ab.*+", 5);
      file += e + "\n";
    }
    load(BLK_LIST, file);
    for (int q = 0; q < 40; ++q) {
      std::string query = random_text("abA.", 5);
      int walk = 0;
      for (const auto& e : entries) {
        bool hit = e.find('*') != std::string::npos ? isMatchWildcard(query.c_str(), wildcard_expr(e).c_str()) != 0
                                                    : e == query;
        if (hit) {
          walk = 1;
          break;
        }
      }
      SCOPED_TRACE(testing::PrintToString(entries) + " query " + testing::PrintToString(query));
      ASSERT_EQ(match(BLK_LIST, query), walk);
    }
  }
}

}  // namespace
