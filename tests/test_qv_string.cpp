/*
 * Checks the string helpers: bounded copying that always terminates within the given size, a copy
 * bounded by count or NUL, bounded and unbounded lowercasing, joining a directory and file with
 * one slash within a length, byte-to-hex output, and the errno text matching strerror.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/qv_string.h"

namespace {

TEST(QvCpystrn, CopiesAndTerminatesWithinSize) {
  struct Case {
    const char* src;
    size_t size;
    const char* want;
  };
  // Size counts the terminator: "abc" with size 3 keeps "ab", and with size 1 only the terminator
  // is written.
  const Case cases[] = {
      {"abc", 10, "abc"}, {"abc", 4, "abc"}, {"abc", 3, "ab"}, {"abc", 1, ""}, {"", 5, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.src) + " size " + std::to_string(c.size));
    char buf[16];
    std::memset(buf, 'x', sizeof buf);
    char* end = qv_cpystrn(buf, c.src, c.size);
    EXPECT_STREQ(buf, c.want);
    // The returned pointer marks the written terminator, ready for appending.
    EXPECT_EQ(end, buf + std::strlen(c.want));
    EXPECT_EQ(*end, '\0');
    // The 'x' fill shows that no byte at index size or beyond was touched.
    EXPECT_EQ(buf[c.size], 'x') << "wrote past size";
  }
}

TEST(QvCpystrn, SizeZeroWritesNothing) {
  char buf[4] = {'x', 'x', 'x', 'x'};
  // With size 0 not even a terminator is written, and buf is returned.
  EXPECT_EQ(qv_cpystrn(buf, "abc", 0), buf);
  EXPECT_EQ(buf[0], 'x');
}

TEST(QvStrncpy, StopsAtNulOrCount) {
  char buf[8];
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(qv_strncpy(buf, "abc", 3), buf + 3);
  // With n = 3 the NUL is not among the copied bytes, so buf[3] keeps its 'x'.
  EXPECT_EQ(std::string(buf, 4), "abcx") << "no terminator without a NUL among n";

  std::memset(buf, 'x', sizeof buf);
  // The return value points at the copied NUL, not past it.
  EXPECT_EQ(qv_strncpy(buf, "abc", 4), buf + 3);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(buf[4], 'x') << "stops after the NUL";

  EXPECT_EQ(qv_strncpy(buf, "abc", 0), buf);
}

TEST(QvLower, BoundedAndUnbounded) {
  char s[] = "AbC-XyZ";
  qv_strntolower(s, 3);
  EXPECT_STREQ(s, "abc-XyZ");
  qv_strntolower(s, 100);
  EXPECT_STREQ(s, "abc-xyz");
  qv_strntolower(nullptr, 5);  // ignored

  char t[] = "WWW.Example.COM";
  qv_strtolower(t);
  EXPECT_STREQ(t, "www.example.com");
}

TEST(QvMkpath, JoinsWithOneSlashAndCuts) {
  struct Case {
    const char* dir;
    const char* file;
    size_t len;
    const char* want;
  };
  // len counts the terminator: with 8, seven characters of "/tmp/x.bin" fit, giving "/tmp/x.". A
  // trailing slash on dir is not doubled, and an empty dir yields the file alone.
  const Case cases[] = {
      {"/tmp", "x.bin", 64, "/tmp/x.bin"},
      {"/tmp/", "x.bin", 64, "/tmp/x.bin"},
      {"/tmp", "x.bin", 8, "/tmp/x."},
      {"/tmp", "x.bin", 5, "/tmp"},
      {"/tmp", "x.bin", 6, "/tmp/"},
      {"", "x.bin", 64, "x.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dir) + " + " + c.file + " len " + std::to_string(c.len));
    char buf[64];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(qv_mkpath(buf, c.len, c.dir, c.file), buf);
    EXPECT_STREQ(buf, c.want);
  }
}

TEST(QvBintohexstr, LowerCaseHighNibbleFirst) {
  const unsigned char bytes[] = {0x0a, 0xff, 0x00, 0x9c};
  char out[9];
  // Only the first two bytes are converted, lower case, high nibble first.
  EXPECT_STREQ(qv_bintohexstr(bytes, 2, out), "0aff");
  EXPECT_STREQ(qv_bintohexstr(bytes, 4, out), "0aff009c");
  EXPECT_STREQ(qv_bintohexstr(bytes, 0, out), "");
}

// The C library's own text for every kind of value, whichever flavour of
// strerror_r it has: a known error, the longest kind, no error, an unknown one.
TEST(QvErrnoText, SameTextAsTheCLibrary) {
  // Includes no error (0) and values no errno names (99999, -1).
  for (const int err : {ENOENT, ENAMETOOLONG, ENOTRECOVERABLE, 0, 99999, -1}) {
    SCOPED_TRACE(err);
    const std::string expected = std::strerror(err);
    EXPECT_EQ(QvErrnoText(err).c_str(), expected);
  }
}

}  // namespace
