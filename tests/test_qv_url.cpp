#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "url/qv_url.h"

namespace {

constexpr size_t kUrlLen = 1024;

// Runs fn on a heap buffer of exactly n bytes, so that the address sanitizer
// sees any write past n; returns the text left in it.
template <typename Fn>
std::string in_exact_buffer(size_t n, int* rc, Fn fn) {
  std::vector<char> buf(n, 'x');
  *rc = fn(buf.data(), n);
  const auto* nul = static_cast<const char*>(std::memchr(buf.data(), '\0', n));
  EXPECT_NE(nul, nullptr) << "unterminated";
  return nul != nullptr ? std::string(buf.data(), static_cast<size_t>(nul - buf.data())) : std::string();
}

std::string extract_url(const std::string& url, size_t n, int* rc) {
  return in_exact_buffer(n, rc, [&](char* d, size_t size) { return qv_extract_url(d, url.c_str(), size); });
}

std::string extract_host(const std::string& url, size_t n, int* rc) {
  return in_exact_buffer(n, rc, [&](char* d, size_t size) { return qv_extract_host(d, url.c_str(), size); });
}

TEST(QvExtractUrl, Normalizes) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"www.example.com", "example.com"},
      {"Example.COM", "example.com"},
      {"example.com.", "example.com"},
      {"example.com. \t", "example.com"},
      {"http://www.example.com/a?b=1", "example.com/a"},
      {"HTTP://User@WWW.Example.COM:8080/Some/Path/?q=1#frag", "example.com/Some/Path"},
      {"ftp://files.example.com/pub/", "files.example.com/pub"},
      // "www." stays when it is the registrable label itself.
      {"www.com", "www.com"},
      {"www.co.uk", "www.co.uk"},
      {"www.a.example.com", "a.example.com"},
      {"http://www.example.co.uk/", "example.co.uk"},
      {"www.localdomain", "www.localdomain"},  // no public suffix: nothing to stand in front of
      // Parameters and what names them go.
      {"shop.example.com/cat/item.php&id=5", "shop.example.com/cat/item.php"},
      {"example.com/a&b/c=d", "example.com/a&b"},
      {"example.com/x=1", "example.com/x"},
      {"example.com/p;id=1", "example.com/p"},
      {"example.com/a:b=1", "example.com/a"},
      {"example.com/=1", "example.com"},
      {"example.com/index.html#top", "example.com/index.html"},
      {"example.com?q=1", "example.com"},
      {"example.com#frag", "example.com"},
      {"example.com/a/b/", "example.com/a/b"},
      {"example.com///", "example.com"},
      {"example.com/A/B", "example.com/A/B"},  // the path keeps its case
      {"example.com/a\r\nb", "example.com/a"},
      {"example.com/a\nb", "example.com/a"},
      // Ports and user information.
      {"example.com:/p", "example.com/p"},
      {"example.com:8080/p", "example.com/p"},
      {"example.com: 80/p", "example.com/p"},
      {"example.com:+80/p", "example.com/p"},
      {"example.com:123456789012345xyz/p", "example.com/p"},  // only the first 15 characters count
      {"user:pw@example.com:8080/x", "example.com/x"},
      {"a@b@example.com/p", "example.com/p"},
      {"[::1]:80/x", "::1/x"},
      {"[::1]/x", "::1/x"},
      {"http://[2001:DB8::1]:443/", "2001:db8::1"},
      // Schemes: up to 7 characters in front of "://".
      {"abcdefg://host.example/", "host.example"},
      {"....", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    int rc = 0;
    EXPECT_EQ(extract_url(c.in, kUrlLen, &rc), c.want);
    EXPECT_EQ(rc, 0);
  }
}

TEST(QvExtractUrl, UnparsableUrlLeavesDestinationEmpty) {
  const char* cases[] = {
      "host:abc/", "example.com:80x/", "example.com:80 /", "[::1", "http://[::1/x", "a:b:c/", "example.com:-/",
  };
  for (const char* in : cases) {
    SCOPED_TRACE(in);
    int rc = 0;
    EXPECT_EQ(extract_url(in, kUrlLen, &rc), "");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(extract_host(in, kUrlLen, &rc), "");
    EXPECT_EQ(rc, -1);
  }
}

TEST(QvExtractUrl, MissingArguments) {
  char buf[8] = "keep";
  EXPECT_EQ(qv_extract_url(nullptr, "example.com", 8), -1);
  EXPECT_EQ(qv_extract_url(buf, nullptr, sizeof buf), -1);
  EXPECT_STREQ(buf, "");

  // A zero-sized destination has no room even for the terminator.
  std::strcpy(buf, "keep");
  EXPECT_EQ(qv_extract_url(buf, "example.com", 0), -1);
  EXPECT_EQ(qv_extract_host(buf, "example.com", 0), -1);
  EXPECT_STREQ(buf, "keep");
}

TEST(QvExtractUrl, CutsToTheDestination) {
  struct Case {
    const char* in;
    size_t n;
    const char* want;
  };
  const Case cases[] = {
      {"www.example.com/path", 1, ""},
      {"www.example.com/path", 5, "exam"},
      {"example.com/p", 12, "example.com"},  // no room for the "/"
      {"example.com/p", 13, "example.com"},  // "/" fits, then goes as trailing
      {"example.com/p", 14, "example.com/p"},
      {"example.com/abcdefghijklmnopqrstuvwxyz", 20, "example.com/abcdefg"},
      {"example.com/a/b/c/d", 16, "example.com/a/b"},  // a cut that ends in "/" loses it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in) + " n=" + std::to_string(c.n));
    int rc = -1;
    EXPECT_EQ(extract_url(c.in, c.n, &rc), c.want);
    EXPECT_EQ(rc, 0);
  }
}

TEST(QvExtractUrl, OverLongInputIsCutAtTheLimits) {
  int rc = -1;
  // The working copy holds 1023 characters: "http://example.com/" and 1004 of the path.
  const std::string long_path = "http://example.com/" + std::string(5000, 'a');
  EXPECT_EQ(extract_url(long_path, kUrlLen, &rc), "example.com/" + std::string(1004, 'a'));
  EXPECT_EQ(rc, 0);
  for (size_t n : {size_t{1}, size_t{2}, size_t{16}, size_t{1023}}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(extract_url(long_path, n, &rc), ("example.com/" + std::string(1004, 'a')).substr(0, n - 1));
  }

  // A host keeps at most 255 characters.
  const std::string host300 = std::string(296, 'h') + ".com";
  EXPECT_EQ(extract_url(host300 + "/x", kUrlLen, &rc), host300.substr(0, 255) + "/x");
  EXPECT_EQ(extract_host(host300, kUrlLen, &rc), host300.substr(0, 255));
  EXPECT_EQ(extract_url(std::string(5000, 'h'), kUrlLen, &rc), std::string(255, 'h'));
  EXPECT_EQ(extract_url(std::string(5000, '.'), kUrlLen, &rc), "");

  // Nothing but delimiters, long enough to fill the copy.
  for (char fill : {'/', '?', '#', ':', '@', '[', '\n', '\\'}) {
    SCOPED_TRACE(fill);
    (void)extract_url(std::string(5000, fill), kUrlLen, &rc);
    (void)extract_url(std::string(5000, fill), 3, &rc);
  }
}

TEST(QvExtractHost, HostOnly) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"HTTP://User@WWW.Example.COM:8080/Some/Path/?q=1", "example.com"},
      {"www.co.uk/x", "www.co.uk"},
      {"shop.example.com/cat/item.php&id=5", "shop.example.com"},
      {"[::1]:80/x", "::1"},
      {"abcdefg://host.example/", "host.example"},
      {"abcdefgh://host.example/", "abcdefgh"},  // 8 characters are no scheme: "abcdefgh:" is host and empty port
      {"/just/a/path", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    int rc = -1;
    EXPECT_EQ(extract_host(c.in, kUrlLen, &rc), c.want);
    EXPECT_EQ(rc, 0);
  }
}

TEST(QvSplitUrl, HostAndPathOfDownloadLinks) {
  struct Case {
    std::string in;
    int rc;
    std::string host;
    std::string path;
  };
  const std::string host254 = std::string(250, 'd') + ".com";
  const std::string host255 = std::string(251, 'd') + ".com";
  const Case cases[] = {
      {"https://dl.example.com:8443/db/file.bin", 0, "dl.example.com", "db/file.bin"},
      {"https://dl.example.com:8443", 0, "dl.example.com", ""},
      {"https://DL.Example.com/db/X.bin", 0, "dl.example.com", "db/X.bin"},
      {"dl.example.com/db/x", 0, "dl.example.com", "db/x"},
      {"dl.example.com", 0, "dl.example.com", ""},
      {"host/a:b", 0, "host", "a:b"},  // a ":" behind the first "/" is part of the path
      {"/only/a/path", 0, "", ""},
      {"", 0, "", ""},
      {"abcdefgh://x.example/p", 0, "abcdefgh", "/x.example/p"},
      {host254 + "/p", 0, host254, "p"},
      {host255 + "/p", -1, "", ""},
      {std::string(300, 'd'), 0, std::string(255, 'd'), ""},  // host alone is cut, not refused
      {"h.example/" + std::string(5000, 'p'), 0, "h.example", std::string(1023, 'p')},
      // A link goes into the request line: nothing that could end the line
      // or split the request passes.
      {"https://dl.example.com/db.bin\r\nX-Injected: 1", -1, "", ""},
      {"https://dl.example.com/db.bin\nHost: evil.example", -1, "", ""},
      {"https://dl.example.com/db.bin HTTP/1.0", -1, "", ""},
      {"https://dl.example.com/a\tb", -1, "", ""},
      {"https://dl.exa\x7fmple.com/a", -1, "", ""},
      {"https://dl.example.com\x01/a", -1, "", ""},
      {" https://dl.example.com/a", -1, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 60));
    qv_url_parts parts;
    std::memset(&parts, 'x', sizeof parts);
    EXPECT_EQ(qv_split_url(&parts, c.in.c_str()), c.rc);
    ASSERT_NE(std::memchr(parts.host, '\0', sizeof parts.host), nullptr);
    ASSERT_NE(std::memchr(parts.path, '\0', sizeof parts.path), nullptr);
    EXPECT_EQ(parts.host, c.host);
    EXPECT_EQ(parts.path, c.path);
  }
}

TEST(QvSplitUrl, MissingArguments) {
  qv_url_parts parts;
  std::memset(&parts, 'x', sizeof parts);
  EXPECT_EQ(qv_split_url(nullptr, "dl.example.com/x"), -1);
  EXPECT_EQ(qv_split_url(&parts, nullptr), -1);
  EXPECT_STREQ(parts.host, "");
  EXPECT_STREQ(parts.path, "");
}

}  // namespace
