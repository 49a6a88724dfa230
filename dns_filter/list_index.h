// One loaded white or black list: its entries in file order, stored
// compactly, and the indexes that judge a name with a few hash probes.
//
// What an entry matches:
//   - letters compare without regard to ASCII case, and one trailing dot of
//     the entry or of the name is ignored ("Tracker.Example." is
//     "tracker.example");
//   - in a wildcard entry (one that holds '*'), each '*' stands for one or
//     more characters of [a-zA-Z0-9_.-] and every other character for itself
//     (a dot is a dot); the whole name must match;
//   - a plain entry matches the name equal to it;
//   - an entry holding, apart from '*', a character that no host name has
//     (anything but letters, digits, '_', '.' and '-': spaces, carriage
//     returns, expression characters) is kept in file order but never
//     matches.
// Matching never compiles anything: a '*' pattern is matched by a greedy
// two-pointer walk, at most entry length x name length steps.
//
// A ListIndex is built by one thread (add, then seal) and then only read;
// readers need no lock of the index's own.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Longest entry: the list file is read in pieces of at most this many
// characters, each its own entry.
inline constexpr size_t kListEntryMax = 255;

enum class ListEntryKind { plain, wildcard, unmatchable };

// The kind of an entry as read (see above).
ListEntryKind list_entry_kind(std::string_view entry);

// True when the entry, as read, matches the name, as queried: the rules above
// applied to one entry, without an index.
bool list_entry_matches(std::string_view entry, std::string_view name);

// The anchored POSIX extended expression that describes a wildcard entry:
// "^(", each '*' as "[a-zA-Z0-9_.-]+", each '.' as "\.", every other
// character as it is, ")$". It shows what the entry matches (apart from the
// case of letters, which matching ignores); matching does not use it.
std::string list_wildcard_expression(std::string_view entry);

class ListIndex {
 public:
  // Appends an entry as read (at most kListEntryMax characters) from the
  // 1-based line `line`, and returns its kind. False in *added when the
  // index is full (kBytesMax), in which case nothing was appended.
  ListEntryKind add(std::string_view entry, uint32_t line, bool* added);

  // Builds the indexes once every entry is in. Only a sealed index answers.
  void seal();

  // The number of the entry, counted from 0 in file order, that matches
  // name: the first one in file order when `first`, else any one (cheaper:
  // a verdict only needs to know that one matches). No value when none does.
  std::optional<uint32_t> find(std::string_view name, bool first) const;

  size_t size() const { return lines_.size(); }
  bool empty() const { return lines_.empty(); }
  std::string_view text(uint32_t entry) const;  // as read
  uint32_t line(uint32_t entry) const { return lines_[entry]; }

  // Bytes held by the index's own arrays.
  size_t bytes() const;

  // Entry offsets and numbers are 32-bit: the texts of all entries together
  // stay below 4 GiB.
  static constexpr size_t kBytesMax = UINT32_MAX - kListEntryMax;

 private:
  // Open addressing over 32-bit values with linear probing; a slot holds a
  // value + 1 (0: empty). At most half full.
  struct Table {
    std::vector<uint32_t> slots;
    uint64_t mask = 0;
    void reserve_for(size_t count);
  };
  // Wildcard entries sharing the literal text at one end (the key): their
  // numbers in file order, members_[begin, end).
  struct Group {
    uint32_t key_entry;  // the key is a prefix or suffix of this entry's pattern
    uint32_t begin;
    uint32_t end;
    uint32_t key_len;
  };
  enum class Side { head, tail };

  std::string_view pattern(uint32_t entry) const;  // the text without one trailing dot
  std::string_view key_of(const Group& g, Side side) const;
  std::optional<uint32_t> find_plain(std::string_view name, uint64_t hash) const;
  const Group* find_group(const Table& table, Side side, std::string_view key, uint64_t hash) const;
  void build_plain();
  void build_wildcards();

  std::string arena_;            // the entries' texts as read, back to back in file order
  std::vector<uint32_t> start_;  // entry i is arena_[start_[i], start_[i + 1])
  std::vector<uint32_t> lines_;  // the line each entry was read from

  Table plain_;  // plain entries by text (the first of equal ones)
  // Wildcard entries by the literal text after their last '*' (tails_) or,
  // when the text before their first '*' is longer, by that (heads_): a name
  // only tries the entries whose fixed end it has.
  Table tails_;
  Table heads_;
  std::vector<Group> groups_;
  std::vector<uint32_t> members_;
  std::vector<uint32_t> any_;  // entries of stars alone: every name tries them
  std::bitset<kListEntryMax + 1> tail_lens_;
  std::bitset<kListEntryMax + 1> head_lens_;
  size_t max_tail_len_ = 0;
  size_t max_head_len_ = 0;
  bool sealed_ = false;
};
