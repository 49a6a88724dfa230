/*
 * Tests how candidate lookup strings are built from a URL. qv_lcp_init sets a process-wide loop
 * limit. qv_parse_lcp fills a qv_lcp_context with candidate points and returns how many there are.
 * qv_next_lcp then copies one candidate per call into the caller's buffer, most specific first,
 * until it returns 0. qv_reset_lcp rewinds the context and qv_lcp_get_host copies the parsed host.
 * The limit is global state, so each test sets it first, except the one that checks the default in
 * a fresh child process.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "qvcsdk.h"
#include "url/qv_lcp.h"

namespace {

// Zero-initialized params, so only lcp_loop_limit differs from the defaults; a failed ASSERT here
// returns from this helper only, and the calling test carries on.
void set_limit(uint32_t limit) {
  qv_init_params params{};
  params.lcp_loop_limit = limit;
  ASSERT_EQ(qv_lcp_init(&params), 0);
}

// Every candidate of url, in the order they are handed out.
std::vector<std::string> candidates(const char* url, int* count = nullptr) {
  // Left uninitialized on purpose: qv_parse_lcp must fill every field it later reads.
  qv_lcp_context ctx;
  const int n = qv_parse_lcp(&ctx, url);
  if (count != nullptr) *count = n;
  std::vector<std::string> out;
  // 1024 bytes holds every candidate used in these tests, the 313-character long-host URL
  // included, so no candidate is cut here.
  char buf[1024];
  // More calls than candidates: the surplus must return 0.
  for (int i = 0; i < LCP_POINTS_MAX + 2; ++i) {
    // Stopping at the first 0 means a context that never runs dry would return more than
    // LCP_POINTS_MAX entries and fail the comparison.
    if (qv_next_lcp(&ctx, buf, sizeof buf) == 0) break;
    out.emplace_back(buf);
  }
  return out;
}

using Strings = std::vector<std::string>;

// Each case is the limit, the URL and the exact candidate list. Paths shrink one segment at a time
// before the host, then the host loses one label at a time down to the registrable domain. With
// limit 6 the deep URL yields 7 candidates (full, /x, host, four parents); with 10 it also gets
// /x/y, for 8. A host with no shorter parent, like example.com, is listed twice. Dotted quads get
// no parents, 256 is out of range so that host is walked, and a trailing slash is dropped.
TEST(QvLcp, CandidatesMostSpecificFirst) {
  struct Case {
    uint32_t limit;
    const char* url;
    Strings want;
  };
  // Reused under limits 6, 10 and 0 so the cases show only what the limit changes.
  const char* deep = "a.b.c.d.example.co.uk/x/y/z.html";
  const Case cases[] = {
      {6, "example.com", {"example.com", "example.com"}},
      {6, "example.com/A/B", {"example.com/A/B", "example.com/A", "example.com", "example.com"}},
      {6,
       "www2.shop.example.com/a/b/c/d",
       {"www2.shop.example.com/a/b/c/d", "www2.shop.example.com/a/b/c", "www2.shop.example.com/a/b",
        "www2.shop.example.com/a", "www2.shop.example.com", "shop.example.com", "example.com"}},
      {6,
       deep,
       {deep, "a.b.c.d.example.co.uk/x", "a.b.c.d.example.co.uk", "b.c.d.example.co.uk", "c.d.example.co.uk",
        "d.example.co.uk", "example.co.uk"}},
      {10,
       deep,
       {deep, "a.b.c.d.example.co.uk/x/y", "a.b.c.d.example.co.uk/x", "a.b.c.d.example.co.uk", "b.c.d.example.co.uk",
        "c.d.example.co.uk", "d.example.co.uk", "example.co.uk"}},
      {0, deep, {"a.b.c.d.example.co.uk", "d.example.co.uk", "example.co.uk"}},
      {6, "1.2.3.4/a/b", {"1.2.3.4/a/b", "1.2.3.4/a", "1.2.3.4"}},
      {6, "1.2.3.4", {"1.2.3.4"}},
      {6, "1.2.3.4.example.com", {"1.2.3.4.example.com"}},  // starts like an address: no parents
      {6,
       "1.2.3.256.example.com",
       {"1.2.3.256.example.com", "2.3.256.example.com", "3.256.example.com", "256.example.com", "example.com"}},
      {6, "1.2.3.example.com", {"1.2.3.example.com", "2.3.example.com", "3.example.com", "example.com"}},
      {6, "localhost.localdomain/x", {"localhost.localdomain/x", "localhost.localdomain", "localhost.localdomain"}},
      {6, "localhost/a.b", {"localhost/a.b", "localhost", "localhost"}},
      {6, "example.com/a/", {"example.com/a", "example.com/a", "example.com", "example.com"}},
      {6, "localhost", {}},
      {6, "/a/b.c", {}},
      {6, "", {}},
  };
  // The returned count must equal the number of candidates actually handed out, including 0 for
  // the URLs that yield none.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " limit " + std::to_string(c.limit));
    set_limit(c.limit);
    int count = -1;
    EXPECT_EQ(candidates(c.url, &count), c.want);
    EXPECT_EQ(count, static_cast<int>(c.want.size()));
  }
}

// Whatever the limit, the context holds at most LCP_POINTS_MAX points.
TEST(QvLcp, PointsNeverExceedTheContext) {
  // Thirty labels and thirty segments give far more points than the context can hold at any limit.
  std::string labels;    // l0.l1. ... l29.
  std::string segments;  // /s0/s1 ... /s29
  for (int i = 0; i < 30; ++i) {
    labels.append("l").append(std::to_string(i)).append(".");
    segments.append("/s").append(std::to_string(i));
  }
  const std::string deep_host = labels + "example.com";
  const std::string deep_path = "example.com" + segments;

  // 19 and 20 sit around the point where the cap starts to matter, and UINT32_MAX checks that a
  // huge limit still stops at the cap.
  for (uint32_t limit : {19u, 20u, 100u, UINT32_MAX}) {
    SCOPED_TRACE(limit);
    set_limit(limit);

    int count = 0;
    Strings got = candidates((deep_host + segments).c_str(), &count);
    EXPECT_EQ(count, LCP_POINTS_MAX);
    ASSERT_EQ(got.size(), static_cast<size_t>(LCP_POINTS_MAX));
    // The domain walk used up the points: the host and the parents nearest
    // to the registrable domain; l1 to l11 are dropped, and so is the path.
    EXPECT_EQ(got.front(), deep_host);
    // Index 1 starts at l12, so from there to index LCP_POINTS_MAX - 2 each entry drops one label,
    // ending at l29.example.com.
    EXPECT_EQ(got[1], deep_host.substr(deep_host.find("l12.")));
    EXPECT_EQ(got[LCP_POINTS_MAX - 2], "l29.example.com");
    EXPECT_EQ(got.back(), "example.com");

    got = candidates(deep_path.c_str(), &count);
    EXPECT_EQ(count, LCP_POINTS_MAX);
    ASSERT_EQ(got.size(), static_cast<size_t>(LCP_POINTS_MAX));
    EXPECT_EQ(got.front(), deep_path);
    // For the deep path, index 1 already drops s17 to s29, and each later entry drops one more
    // segment until the bare domain at LCP_POINTS_MAX - 2.
    EXPECT_EQ(got[1], "example.com/s0/s1/s2/s3/s4/s5/s6/s7/s8/s9/s10/s11/s12/s13/s14/s15/s16");
    EXPECT_EQ(got[LCP_POINTS_MAX - 2], "example.com");
  }
}

// The host is 300 characters of "a." labels. Only three candidates come back, the first two being
// the full URL and the full host, so the domain walk adds only one entry.
TEST(QvLcp, LongHostIsLookedUpOnItsFirst255Characters) {
  set_limit(6);
  std::string host;
  while (host.size() < 300) host += "a.";
  const std::string url = host + "example.com/x";
  int count = 0;
  const Strings got = candidates(url.c_str(), &count);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], url);
  EXPECT_EQ(got[1], host + "example.com");
}

// The expected list is the limit-10 list from the table above: 8 candidates with /x/y second.
TEST(QvLcp, LimitIsTenBeforeInitialization) {
  // A fresh process: the other tests here set the limit.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through its exit code, because assertions inside the death-test body do not
  // reach the parent.
  EXPECT_EXIT(
      {
        const Strings got = candidates("a.b.c.d.example.co.uk/x/y/z.html");
        std::exit(got.size() == 8 && got[1] == "a.b.c.d.example.co.uk/x/y" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A null parameter block is rejected with -1.
TEST(QvLcp, InitWithoutParameters) { EXPECT_EQ(qv_lcp_init(nullptr), -1); }

// The fourth candidate of example.com/A/B is the repeated bare domain. Later calls keep returning
// 0 until qv_reset_lcp rewinds to the first candidate, and a null context is ignored.
TEST(QvLcp, ExhaustionAndReset) {
  set_limit(6);
  qv_lcp_context ctx;
  ASSERT_EQ(qv_parse_lcp(&ctx, "example.com/A/B"), 4);
  char buf[64];
  for (int i = 0; i < 4; ++i) EXPECT_EQ(qv_next_lcp(&ctx, buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "example.com");
  EXPECT_EQ(qv_next_lcp(&ctx, buf, sizeof buf), 0);
  EXPECT_EQ(qv_next_lcp(&ctx, buf, sizeof buf), 0);

  qv_reset_lcp(&ctx);
  ASSERT_EQ(qv_next_lcp(&ctx, buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "example.com/A/B");
  qv_reset_lcp(nullptr);

  // Parsing again forgets the previous URL entirely.
  EXPECT_EQ(qv_parse_lcp(&ctx, "localhost"), 0);
  EXPECT_EQ(qv_next_lcp(&ctx, buf, sizeof buf), 0);
  qv_lcp_context zeroed{};
  // An all-zero context counts as having no points.
  EXPECT_EQ(qv_next_lcp(&zeroed, buf, sizeof buf), 0);
}

// The four candidates of shop.example.com/A/B are the full URL, /A, the host and example.com. Size
// 8 leaves room for 7 characters, so the first three all read shop.ex. Size 1 still returns 1 per
// candidate, each as an empty string.
TEST(QvLcp, CandidatesAreCutToTheDestination) {
  set_limit(6);
  struct Case {
    size_t size;
    Strings want;
  };
  const Case cases[] = {
      {8, {"shop.ex", "shop.ex", "shop.ex", "example"}},
      // A cut that ends in "/" loses it.
      {18, {"shop.example.com", "shop.example.com", "shop.example.com", "example.com"}},
      {2, {"s", "s", "s", "e"}},
      {1, {"", "", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    qv_lcp_context ctx;
    ASSERT_EQ(qv_parse_lcp(&ctx, "shop.example.com/A/B"), 4);
    // Exactly sized, so that the address sanitizer sees a write past it.
    std::vector<char> buf(c.size, 'x');
    Strings got;
    while (qv_next_lcp(&ctx, buf.data(), buf.size()) == 1) got.emplace_back(buf.data());
    EXPECT_EQ(got, c.want);
  }
}

// Null context, null URL, null buffer or a zero size returns -1 from parse and 0 from next. The
// buffer is left unchanged and the cursor does not move.
TEST(QvLcp, MissingArguments) {
  qv_lcp_context ctx;
  char buf[16] = "keep";
  EXPECT_EQ(qv_parse_lcp(nullptr, "example.com"), -1);
  EXPECT_EQ(qv_parse_lcp(&ctx, nullptr), -1);
  ASSERT_EQ(qv_parse_lcp(&ctx, "example.com"), 2);
  EXPECT_EQ(qv_next_lcp(nullptr, buf, sizeof buf), 0);
  EXPECT_EQ(qv_next_lcp(&ctx, nullptr, sizeof buf), 0);
  EXPECT_EQ(qv_next_lcp(&ctx, buf, 0), 0);
  EXPECT_STREQ(buf, "keep");
  EXPECT_EQ(qv_next_lcp(&ctx, buf, sizeof buf), 1) << "failed calls consume nothing";
}

// qv_lcp_get_host returns the buffer on success and nullptr on bad arguments. Size 5 keeps four
// characters, and a URL with no candidates leaves an empty host.
TEST(QvLcp, Host) {
  qv_lcp_context ctx;
  char buf[64];
  ASSERT_GT(qv_parse_lcp(&ctx, "www2.shop.example.com/a/b"), 0);
  EXPECT_EQ(qv_lcp_get_host(&ctx, buf, sizeof buf), buf);
  EXPECT_STREQ(buf, "www2.shop.example.com");
  EXPECT_EQ(qv_lcp_get_host(&ctx, buf, 5), buf);
  EXPECT_STREQ(buf, "www2");
  EXPECT_EQ(qv_lcp_get_host(&ctx, nullptr, sizeof buf), nullptr);
  EXPECT_EQ(qv_lcp_get_host(nullptr, buf, sizeof buf), nullptr);
  EXPECT_EQ(qv_lcp_get_host(&ctx, buf, 0), nullptr);

  ASSERT_EQ(qv_parse_lcp(&ctx, "example.com"), 2);
  EXPECT_STREQ(qv_lcp_get_host(&ctx, buf, sizeof buf), "example.com");
  ASSERT_EQ(qv_parse_lcp(&ctx, "localhost"), 0);
  EXPECT_STREQ(qv_lcp_get_host(&ctx, buf, sizeof buf), "");
}

}  // namespace
