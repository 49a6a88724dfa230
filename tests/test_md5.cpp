/*
 * Checks the MD5 helpers against the RFC 1321 vectors. md5_string writes a 32-digit lowercase hex
 * digest plus NUL into the caller's 33-byte buffer and returns that buffer. md5_strtokey turns the
 * same digest into two 64-bit words, and md5_hashtokey parses hex text into such a pair, so
 * md5_key_compare can match the two routes. Further tests pin down several rules: hashing covers
 * exactly len bytes, a context fed in pieces gives the same digest, hex parsing stops at the right
 * place, keys order as unsigned words, and keying from several threads at once gives the same
 * results.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/md5.h"

namespace {

// RFC 1321, appendix A.5.
struct Vector {
  const char* text;
  const char* digest;
};
// The last vector is 80 digits long, longer than one 64-byte MD5 block, so input that spans blocks
// is covered too.
constexpr Vector kVectors[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

// Base 16 with no prefix: "900150983cd24fb0" becomes 0x900150983cd24fb0. Sixteen digits fill a
// uint64_t exactly.
uint64_t hex_word(const std::string& hex) { return std::stoull(hex, nullptr, 16); }

TEST(Md5, DigestTextAndKeyMatchTheStandardVectors) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.text);
    char out[33];
    // Filling with 'x' means EXPECT_STREQ passes only if md5_string writes the terminating NUL at
    // out[32] itself.
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(md5_string(v.text, out, std::strlen(v.text)), out);
    EXPECT_STREQ(out, v.digest);

    // Preset to non-zero values, so the checks show that both words were really written.
    uint64_t key[2] = {1, 1};
    md5_strtokey(v.text, std::strlen(v.text), key);
    const std::string digest = v.digest;
    // The first 16 hex digits form key[0] and the last 16 form key[1].
    EXPECT_EQ(key[0], hex_word(digest.substr(0, 16)));
    EXPECT_EQ(key[1], hex_word(digest.substr(16, 16)));

    uint64_t from_hex[2] = {1, 1};
    md5_hashtokey(v.digest, from_hex);
    EXPECT_EQ(md5_key_compare(key, from_hex), 0);

    std::string upper = digest;
    // The cast to unsigned char keeps std::toupper defined for every char value.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    md5_hashtokey(upper.c_str(), from_hex);
    EXPECT_EQ(md5_key_compare(key, from_hex), 0) << "hex digits in either case";
  }
}

TEST(Md5, KeyOfAbcIsTheDigestReadMostSignificantByteFirst) {
  uint64_t key[2];
  // Each word holds eight digest bytes, with the first byte as the most significant.
  md5_strtokey("abc", 3, key);
  EXPECT_EQ(key[0], 0x900150983cd24fb0u);
  EXPECT_EQ(key[1], 0xd6963f7d28e17f72u);
}

TEST(Md5, DigestCoversExactlyLenBytes) {
  char out[33];
  // Only the first 3 of the 6 bytes are hashed, so the result is the digest of "abc".
  EXPECT_STREQ(md5_string("abcdef", out, 3), "900150983cd24fb0d6963f7d28e17f72");
  // The strlen of this array would be 1, so a hash that matches "a" would mean the length was
  // ignored.
  const char with_nul[] = {'a', '\0', 'b'};
  uint64_t a[2];
  uint64_t b[2];
  md5_strtokey(with_nul, 3, a);
  md5_strtokey("a", 1, b);
  EXPECT_NE(md5_key_compare(a, b), 0) << "bytes after a NUL are part of the text";
}

TEST(Md5, ContextFedInPiecesGivesTheSameDigest) {
  // unique_ptr frees the context on every exit path, including failed ASSERTs.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  ASSERT_NE(ctx, nullptr);
  // EVP_DigestInit_ex2 and EVP_DigestUpdate return 1 on success.
  ASSERT_EQ(EVP_DigestInit_ex2(ctx.get(), EVP_md5(), nullptr), 1);
  ASSERT_EQ(EVP_DigestUpdate(ctx.get(), "message ", 8), 1);
  ASSERT_EQ(EVP_DigestUpdate(ctx.get(), "digest", 6), 1);
  char out[33];
  // The 8 + 6 bytes fed here form "message digest", so the result must equal that vector's digest.
  // md5_context_to_string finishes the caller's context and returns out.
  EXPECT_EQ(md5_context_to_string(ctx.get(), out), out);
  EXPECT_STREQ(out, "f96b697d7cb7938d525a2f31aaf161d0");
}

TEST(Md5HashToKey, ReadsOnlyThirtyTwoDigitsAndNeverPastTheEnd) {
  uint64_t key[2];
  // 36 digits are given; the trailing "ffff" must be ignored.
  md5_hashtokey("900150983cd24fb0d6963f7d28e17f72ffff", key);
  EXPECT_EQ(key[0], 0x900150983cd24fb0u);
  EXPECT_EQ(key[1], 0xd6963f7d28e17f72u);

  // Exactly sized heap copies, so that a read past the NUL is caught by ASan.
  struct Case {
    const char* hex;
    uint64_t k0, k1;
  };
  // Each half is read from a fixed 16-digit start. "0123456789abcdef12" gives key[1] = 0x12, and
  // the 'g' at offset 2 ends key[0] at 0x12 while key[1] is still read from offset 16.
  constexpr Case kShort[] = {
      {"", 0, 0},
      {"abc", 0xabc, 0},
      {"0123456789abcdef", 0x0123456789abcdef, 0},
      {"0123456789abcdef12", 0x0123456789abcdef, 0x12},
      {"12g4567890abcdef0123456789abcdef", 0x12, 0x0123456789abcdef},  // a half ends at a non-digit
  };
  for (const auto& c : kShort) {
    SCOPED_TRACE(c.hex);
    // n counts the NUL, so the heap block ends right after it.
    const size_t n = std::strlen(c.hex) + 1;
    auto copy = std::make_unique<char[]>(n);
    std::memcpy(copy.get(), c.hex, n);
    md5_hashtokey(copy.get(), key);
    EXPECT_EQ(key[0], c.k0);
    EXPECT_EQ(key[1], c.k1);
    EXPECT_STREQ(copy.get(), c.hex) << "the text is left unchanged";
  }
}

TEST(Md5KeyCompare, OrdersByFirstWordThenSecondUnsigned) {
  struct Case {
    uint64_t a0, a1, b0, b1;
    int want;
  };
  // The row with 0x8000000000000000 against 1 would come out negative under a signed compare.
  constexpr Case kCases[] = {
      {1, 2, 1, 2, 0},
      {1, 9, 2, 0, -1},  // the first word decides
      {2, 0, 1, 9, 1},
      {5, 1, 5, 2, -1},  // then the second
      {5, 2, 5, 1, 1},
      {0x8000000000000000u, 0, 1, 0, 1},  // unsigned, not signed
      {0, 0xffffffffffffffffu, 0, 1, 1},
  };
  for (const auto& c : kCases) {
    const uint64_t a[2] = {c.a0, c.a1};
    const uint64_t b[2] = {c.b0, c.b1};
    SCOPED_TRACE(testing::Message() << c.a0 << "," << c.a1 << " vs " << c.b0 << "," << c.b1);
    EXPECT_EQ(md5_key_compare(a, b), c.want);
  }
}

// Every thread reuses a digest context of its own; concurrent keys must not
// mix (and must be clean under ThreadSanitizer).
TEST(Md5, ConcurrentKeysStayCorrect) {
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so the counters need no lock.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      // Threads 0 to 3 use the first four of the six vectors.
      const Vector& v = kVectors[t % std::size(kVectors)];
      uint64_t want[2];
      md5_hashtokey(v.digest, want);
      for (int i = 0; i < 2000; ++i) {
        uint64_t key[2];
        md5_strtokey(v.text, std::strlen(v.text), key);
        if (md5_key_compare(key, want) != 0) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
