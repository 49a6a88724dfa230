#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "url/qv_tld.h"
#include "url/tld_names.h"

namespace {

struct Table {
  const char* name;
  const tld_table& rows;
};

const Table kTables[] = {
    {"tld_names", tld_names},
    {"tld_ex_names", tld_ex_names},
    {"tld_wc_names", tld_wc_names},
};

bool contains(const Table& t, const char* name) {
  for (size_t i = 0; i < t.rows.count; ++i) {
    if (std::strcmp(t.rows[i], name) == 0) return true;
  }
  return false;
}

std::vector<std::string> rows_of(const tld_table& t, size_t first, size_t end) {
  std::vector<std::string> rows;
  for (size_t i = first; i < end; ++i) rows.emplace_back(t[i]);
  return rows;
}

// A host can only match a name in the form hosts arrive in; each offset
// must start the name after the previous one's NUL, or a lookup compares
// against the tail or the neighbour of a rule.
TEST(TldTables, StrictlySortedAdjacentAsciiLowerCase) {
  for (const auto& t : kTables) {
    SCOPED_TRACE(t.name);
    ASSERT_GT(t.rows.count, 0u);
    EXPECT_EQ(t.rows.offsets[0], 0u);
    for (size_t i = 0; i < t.rows.count; ++i) {
      if (i > 0) {
        ASSERT_EQ(t.rows.offsets[i], t.rows.offsets[i - 1] + std::strlen(t.rows[i - 1]) + 1) << "row " << i;
        EXPECT_LT(std::strcmp(t.rows[i - 1], t.rows[i]), 0) << t.rows[i - 1] << " / " << t.rows[i];
      }
      for (const char* p = t.rows[i]; *p != '\0'; ++p) {
        const bool ok = (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '-' || *p == '.' || *p == '_';
        ASSERT_TRUE(ok) << "row " << t.rows[i];
      }
      ASSERT_NE(t.rows[i][0], '.') << t.rows[i];
    }
  }
}

TEST(TldTables, HoldTheKnownRows) {
  const Table& names = kTables[0];
  const Table& ex = kTables[1];
  const Table& wc = kTables[2];

  EXPECT_STREQ(tld_names[0], "0.bg");
  const std::vector<std::string> tail = rows_of(tld_names, tld_names.count - 4, tld_names.count);
  EXPECT_EQ(tail, (std::vector<std::string>{"zt.ua", "zuerich", "zushi.kanagawa.jp", "zw"}));
  for (const char* row : {"com", "uk", "co.uk", "jp", "blogspot.com", "xn--p1ai", "xn--55qx5d.cn"}) {
    EXPECT_TRUE(contains(names, row)) << row;
  }
  // A wildcard rule alone does not make its parent a rule.
  EXPECT_FALSE(contains(names, "kawasaki.jp"));
  EXPECT_FALSE(contains(names, "*.kawasaki.jp"));

  const std::vector<std::string> exceptions = rows_of(tld_ex_names, 0, tld_ex_names.count);
  EXPECT_EQ(exceptions,
            (std::vector<std::string>{"city.kawasaki.jp", "city.kitakyushu.jp", "city.kobe.jp", "city.nagoya.jp",
                                      "city.sapporo.jp", "city.sendai.jp", "city.yokohama.jp", "www.ck"}));
  EXPECT_FALSE(contains(ex, "!www.ck"));

  // "ye" is not here: this list has it as a normal rule with explicit
  // second-level names.
  for (const char* row :
       {"bd", "ck", "er", "fk", "jm", "kh", "mm", "np", "pg", "kawasaki.jp", "yokohama.jp", "nom.br", "sch.uk"}) {
    EXPECT_TRUE(contains(wc, row)) << row;
  }
  EXPECT_FALSE(contains(wc, "*.bd"));
}

TEST(QvTld, RegistrableDomainAndSuffixOfHosts) {
  struct Case {
    const char* host;
    int plus_one_at;  // offset of the registrable domain in host, -1: none
    int is_tld;
  };
  const Case cases[] = {
      {"example.com", 0, 0},
      {"www.example.com", 4, 0},
      {"a.b.c.example.co.uk", 6, 0},
      {"com", -1, 1},
      {"co.uk", 0, 1},
      {"city.kawasaki.jp", 0, 0},    // exception: registrable although under *.kawasaki.jp
      {"x.city.kawasaki.jp", 0, 0},  // the wildcard matches before the exception is reached
      {"a.b.kawasaki.jp", 0, 0},
      {"kawasaki.jp", 0, 0},  // only the names under it are suffixes
      {"example.bd", -1, 1},
      {"shop.example.bd", 0, 0},
      {"b.ck", -1, 1},
      {"www.ck", 0, 0},
      {"localhost.localdomain", -1, 0},
      {"localhost", -1, 0},
      {"", -1, 0},
      {"example.", -1, 0},
      {"foo.blogspot.com", 0, 0},       // private-section rule
      {"a.foo.blogspot.com", 2, 0},     //
      {"shop.example.xn--p1ai", 5, 0},  // internationalized suffix in ASCII form
      {"example.COM", -1, 0},           // no case folding: callers pass lower case
      {"a.b.c.d.example.co.uk", 8, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const char* got = qv_tld_plus_one(c.host);
    if (c.plus_one_at < 0) {
      EXPECT_EQ(got, nullptr) << got;
    } else {
      EXPECT_EQ(got, c.host + c.plus_one_at) << (got ? got : "(none)");  // points into the host itself
    }
    EXPECT_EQ(qv_is_tld(c.host), c.is_tld);
  }
}

// Every rule of every table, and names one label longer or shorter, are
// answered as a plain walk over the tables answers them.
TEST(QvTld, EveryRuleAnswersAsAWalkOverTheTables) {
  const auto reference_is_tld = [](const std::string& host) {
    if (contains(kTables[1], host.c_str())) return 0;
    if (contains(kTables[0], host.c_str())) return 1;
    const size_t dot = host.find('.');
    return dot != std::string::npos && contains(kTables[2], host.c_str() + dot + 1) ? 1 : 0;
  };
  size_t checked = 0;
  for (const Table& t : kTables) {
    SCOPED_TRACE(t.name);
    // Every 7th row keeps the quadratic reference affordable.
    for (size_t i = 0; i < t.rows.count; i += 7) {
      const std::string rule = t.rows[i];
      const size_t dot = rule.find('.');
      for (const std::string& host :
           {rule, "x." + rule, dot == std::string::npos ? rule + "x" : rule.substr(dot + 1), rule + ".zz"}) {
        ASSERT_EQ(qv_is_tld(host.c_str()), reference_is_tld(host)) << host;
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 4000u);
}

TEST(QvTld, NullHost) {
  EXPECT_EQ(qv_tld_plus_one(nullptr), nullptr);
  EXPECT_EQ(qv_is_tld(nullptr), 0);
}

}  // namespace
