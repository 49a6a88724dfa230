// Database file images for tests and benchmarks: well-formed ones built from
// lookup strings, and any malformed variant built row by row.
//
//   const std::string image = db_image("url 5.1 20240101", {entry("example.com/a", {{7, 60}}, 80)});
//   write_bytes(dir.file("db_5.1.dat"), image);
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/md5.h"

struct DbRow {
  uint64_t k0 = 0;
  uint64_t k1 = 0;
  std::vector<uint16_t> words;  // as stored: the caller sets bit 15
};

inline constexpr uint16_t kMore = 0x8000;
inline uint16_t w_pair(int cat, int conf) { return static_cast<uint16_t>(((cat & 0x7f) << 8) | (conf & 0xff)); }
inline uint16_t w_score(int score) { return static_cast<uint16_t>((84 << 8) | (score & 0xff)); }

// Bit 15 on every word but the last.
inline std::vector<uint16_t> chained(std::vector<uint16_t> words) {
  for (size_t i = 0; i + 1 < words.size(); ++i) words[i] |= kMore;
  return words;
}

// The record of a lookup string: flag word, pairs, then the score word (when
// score is not negative).
inline DbRow entry(const std::string& text, const std::vector<std::pair<int, int>>& cats, int score = -1,
                   bool one_cat = false) {
  DbRow row;
  uint64_t key[2];
  md5_strtokey(text.data(), text.size(), key);
  row.k0 = key[0];
  row.k1 = key[1];
  std::vector<uint16_t> words{static_cast<uint16_t>(one_cat ? 1 : 0)};
  for (const auto& [cat, conf] : cats) words.push_back(w_pair(cat, conf));
  if (score >= 0) words.push_back(w_score(score));
  row.words = chained(std::move(words));
  return row;
}

inline void put_le(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

inline std::string row_bytes(const DbRow& row) {
  std::string out;
  put_le(out, row.k0, 8);
  put_le(out, row.k1, 8);
  for (uint16_t w : row.words) put_le(out, w, 2);
  return out;
}

// header (without count) + " COUNT\n" + extra lines + "999\n" + the rows in
// the order given. count < 0: the number of rows.
inline std::string db_image_raw(const std::string& header, const std::vector<DbRow>& rows, long long count = -1,
                                const std::string& extra = "") {
  std::string out =
      header + " " + std::to_string(count < 0 ? static_cast<long long>(rows.size()) : count) + "\n" + extra + "999\n";
  for (const DbRow& r : rows) out += row_bytes(r);
  return out;
}

// A well-formed image: the rows sorted by key.
inline std::string db_image(const std::string& header, std::vector<DbRow> rows) {
  std::sort(rows.begin(), rows.end(),
            [](const DbRow& a, const DbRow& b) { return a.k0 != b.k0 ? a.k0 < b.k0 : a.k1 < b.k1; });
  return db_image_raw(header, rows);
}

inline bool write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return static_cast<bool>(out);
}

inline bool file_present(const std::string& path) {
  std::ifstream in(path);
  return in.good();
}
