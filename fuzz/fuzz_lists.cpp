// The white and black lists: a list file loaded as a configuration reload
// loads it, then names matched against it, each answer checked against a
// second, deliberately plain reading of the same file: its lines walked in
// order, each entry tried by a textbook glob.
//
// Input: byte 0 picks the list (bit 0: white, else black); bytes 1-2 (low
// byte first) the length of the list file's text, which follows; the rest is
// the names, separated by NUL bytes. Beside them, the first entries of the
// file are tried too, their stars filled in, the case of some letters turned
// and the trailing dot toggled (so that names that match are common).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon_state.h"
#include "list_index.h"
#include "lists.h"
#include "paths.h"
#include "scratch_root.h"

namespace {

// Entries of the file also tried as names.
constexpr size_t kEntriesAsNames = 8;
// The plain glob costs entry length x name length; names longer than this
// are tried against the index only for not crashing.
constexpr size_t kCheckedNameMax = 1024;
// Entries also tried one by one through the single-entry test.
constexpr size_t kEachEntryChecked = 32;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Entry {
  std::string text;
  unsigned line;
};

// The file's entries: each line without its line feed, in pieces of 255
// characters; an empty line is an empty entry; a last line without a line
// feed counts when it has text.
std::vector<Entry> entries_of(std::string_view file) {
  constexpr size_t kPiece = 255;
  std::vector<Entry> out;
  unsigned line = 1;
  size_t pos = 0;
  while (pos < file.size()) {
    const size_t eol = file.find('\n', pos);
    const std::string_view text = file.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    if (text.empty()) out.push_back({"", line});
    for (size_t k = 0; k < text.size(); k += kPiece) out.push_back({std::string(text.substr(k, kPiece)), line});
    if (eol == std::string_view::npos) break;
    pos = eol + 1;
    ++line;
  }
  return out;
}

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

std::string_view strip_dot(std::string_view s) { return !s.empty() && s.back() == '.' ? s.substr(0, s.size() - 1) : s; }

// Whether the pattern (stars standing for one or more characters) matches
// the whole name, by the table of which prefix matches which: row i holds,
// for each j, whether pattern[0, i) matches name[0, j).
bool glob(std::string_view p, std::string_view n) {
  std::vector<char> row(n.size() + 1, 0), next(n.size() + 1);
  row[0] = 1;
  for (char pc : p) {
    if (pc == '*') {
      char any = 0;  // some shorter prefix of the name matched the pattern so far
      for (size_t j = 0; j <= n.size(); ++j) {
        next[j] = any;
        any = any || row[j];
      }
    } else {
      next[0] = 0;
      for (size_t j = 1; j <= n.size(); ++j) next[j] = row[j - 1] && lower(pc) == lower(n[j - 1]);
    }
    row.swap(next);
  }
  return row[n.size()] != 0;
}

// An entry as the plain reading tries it: whether it can match at all, and
// its text without one trailing dot.
struct Tried {
  bool matchable;
  bool wildcard;
  std::string_view pattern;
};

Tried tried(std::string_view entry) {
  return {std::all_of(entry.begin(), entry.end(), [](char c) { return c == '*' || host_char(c); }),
          entry.find('*') != std::string_view::npos, strip_dot(entry)};
}

// name: host characters only, without its trailing dot.
bool plain_match(const Tried& e, std::string_view name) {
  if (!e.matchable) return false;
  if (!e.wildcard) {
    return e.pattern.size() == name.size() && std::equal(e.pattern.begin(), e.pattern.end(), name.begin(),
                                                         [](char a, char b) { return lower(a) == lower(b); });
  }
  return glob(e.pattern, name);
}

// An entry made into a name it may match.
std::string name_from(const std::string& entry, size_t i) {
  std::string name;
  for (char c : entry) {
    if (c == '*') {
      name += i % 2 == 0 ? "x" : "a.b-c";
    } else if (c >= 'a' && c <= 'z' && name.size() % 2 == i % 2) {
      name += static_cast<char>(c - ('a' - 'A'));
    } else {
      name += c;
    }
  }
  if (i % 3 == 1) {
    if (!name.empty() && name.back() == '.') {
      name.pop_back();
    } else {
      name += '.';
    }
  }
  return name;
}

void write_file(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  check(out.good());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  fuzz_scratch_root();
  const int type = (data[0] & 1) != 0 ? WHT_LIST : BLK_LIST;
  const size_t file_len = std::min<size_t>(data[1] | size_t{data[2]} << 8, size - 3);
  const std::string_view file(reinterpret_cast<const char*>(data) + 3, file_len);
  const std::string_view rest(reinterpret_cast<const char*>(data) + 3 + file_len, size - 3 - file_len);

  write_file(dnsf_path(type == WHT_LIST ? WHT_LIST_FILE : BLK_LIST_FILE), file);
  update_customized_list(type);
  const std::vector<Entry> entries = entries_of(file);

  std::vector<std::string> names;
  for (size_t pos = 0; pos <= rest.size() && !rest.empty();) {
    const size_t end = std::min(rest.find('\0', pos), rest.size());
    names.emplace_back(rest.substr(pos, end - pos));
    pos = end + 1;
  }
  for (size_t i = 0; i < entries.size() && i < kEntriesAsNames; ++i) {
    std::string name = name_from(entries[i].text, i);
    name.resize(std::strlen(name.c_str()));  // as a C string
    names.push_back(std::move(name));
  }

  std::vector<Tried> plain;
  plain.reserve(entries.size());
  for (const Entry& e : entries) plain.push_back(tried(e.text));

  const auto held = daemon_state().fqdn_list_mutex.lock();
  for (const std::string& name : names) {
    const std::optional<customized_list_entry> got = customized_list_first_match(*held, type, name.c_str());
    const int any = customized_list_match(*held, type, name.c_str());
    check(any == (got ? 1 : 0));
    if (name.size() > kCheckedNameMax) continue;
    const bool host = std::all_of(name.begin(), name.end(), host_char);
    const std::string_view bare = strip_dot(name);
    std::optional<size_t> first;
    for (size_t i = 0; i < entries.size() && !(first && i >= kEachEntryChecked); ++i) {
      const bool m = host && plain_match(plain[i], bare);
      // The single-entry test too, on the first entries (it costs as much
      // as the plain reading).
      if (i < kEachEntryChecked) check(list_entry_matches(entries[i].text, name) == m);
      if (m && !first) first = i;
    }
    check(got.has_value() == first.has_value());
    if (first) check(got->text == entries[*first].text && got->line == entries[*first].line);
  }
  return 0;
}
