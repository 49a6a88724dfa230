#include "list_index.h"

#include <algorithm>
#include <string>
#include <unordered_map>

namespace {

constexpr char kStarClass[] = "[a-zA-Z0-9_.-]+";
constexpr size_t kNpos = std::string_view::npos;

// The characters a host name is made of (the class a '*' stands for).
bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view without_root_dot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// One character at a time, so that the hashes of all suffixes (or prefixes)
// of a name come out of one pass over it; a multiply by 31 is a shift and a
// subtraction, so the pass costs about a cycle a character. slot_of mixes
// the result before it picks a slot.
constexpr uint64_t kHashBasis = 0;
uint64_t hash_step(uint64_t h, char c) { return h * 31 + static_cast<unsigned char>(c); }

// Spreads the hash's bits over the table's index bits and its tag.
uint64_t slot_of(uint64_t h) {
  h ^= h >> 31;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 29;
  h *= 0x94d049bb133111ebULL;
  h ^= h >> 32;
  return h;
}

uint64_t hash_forward(std::string_view s) {
  uint64_t h = kHashBasis;
  for (char c : s) h = hash_step(h, fold(c));
  return h;
}

uint64_t hash_backward(std::string_view s) {
  uint64_t h = kHashBasis;
  for (size_t i = s.size(); i-- > 0;) h = hash_step(h, fold(s[i]));
  return h;
}

// key (any case) equals name (already folded).
bool equal_folded(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    if (fold(key[i]) != name[i]) return false;
  }
  return true;
}

// pattern: a wildcard entry of host characters and '*' without its trailing
// dot, in any case; name: folded, host characters only. A '*' takes one
// character, then as many more as the rest needs: the walk remembers only
// the last star and the name position it resumes from, and moves that
// position one step on each mismatch, so it takes at most
// |pattern| x |name| steps whatever the stars.
bool glob_match(std::string_view pattern, std::string_view name) {
  size_t p = 0, n = 0;
  size_t star_p = kNpos, star_n = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      ++p;
      ++n;  // the one character a star needs
      star_p = p;
      star_n = n;
    } else if (p < pattern.size() && fold(pattern[p]) == name[n]) {
      ++p;
      ++n;
    } else if (star_p != kNpos) {
      p = star_p;
      n = ++star_n;
    } else {
      return false;
    }
  }
  // A star left over would need a character more.
  return p == pattern.size();
}

// The name as the lists compare it: folded, without one trailing dot. Held
// on the stack for any name a query record can carry.
class FoldedName {
 public:
  explicit FoldedName(std::string_view name) {
    name = without_root_dot(name);
    char* out = stack_;
    if (name.size() > sizeof stack_) {
      heap_.resize(name.size());
      out = heap_.data();
    }
    bool host = true;
    uint64_t h = kHashBasis;
    for (size_t i = 0; i < name.size(); ++i) {
      const char c = fold(name[i]);
      out[i] = c;
      host = host && host_char(c);
      h = hash_step(h, c);
    }
    view_ = std::string_view(out, name.size());
    host_ = host;
    hash_ = h;
  }
  FoldedName(const FoldedName&) = delete;
  FoldedName& operator=(const FoldedName&) = delete;

  std::string_view view() const { return view_; }
  // Only letters, digits, '_', '.' and '-': else no entry can match.
  bool host() const { return host_; }
  uint64_t hash() const { return hash_; }  // hash_forward of the folded name

 private:
  char stack_[kListEntryMax + 1];
  std::string heap_;
  std::string_view view_;
  bool host_;
  uint64_t hash_;
};

}  // namespace

ListEntryKind list_entry_kind(std::string_view entry) {
  bool wildcard = false;
  for (char c : entry) {
    if (c == '*') {
      wildcard = true;
    } else if (!host_char(c)) {
      return ListEntryKind::unmatchable;
    }
  }
  return wildcard ? ListEntryKind::wildcard : ListEntryKind::plain;
}

bool list_entry_matches(std::string_view entry, std::string_view name) {
  const ListEntryKind kind = list_entry_kind(entry);
  if (kind == ListEntryKind::unmatchable) return false;
  const FoldedName folded(name);
  if (!folded.host()) return false;
  const std::string_view pattern = without_root_dot(entry);
  return kind == ListEntryKind::plain ? equal_folded(pattern, folded.view()) : glob_match(pattern, folded.view());
}

std::string list_wildcard_expression(std::string_view entry) {
  std::string expr = "^(";
  for (char c : entry) {
    if (c == '*') {
      expr += kStarClass;
    } else if (c == '.') {
      expr += "\\.";
    } else {
      expr += c;
    }
  }
  return expr + ")$";
}

// ---- building ---------------------------------------------------------------

void ListIndex::Table::reserve_for(size_t count) {
  size_t size = 8;
  while (size < 2 * count) size *= 2;
  tags = MappedVector<uint8_t>(size, 0);
  values = MappedVector<uint32_t>(size, 0);
  mask = size - 1;
}

namespace {
// The tag of a hash: its top seven bits, plus one (0 marks an empty slot).
uint8_t tag_of(uint64_t spread) { return static_cast<uint8_t>((spread >> 57) + 1); }
}  // namespace

template <class Same>
std::optional<uint32_t> ListIndex::Table::find(uint64_t hash, Same same) const {
  const uint64_t spread = slot_of(hash);
  const uint8_t tag = tag_of(spread);
  for (uint64_t s = spread;; ++s) {
    const uint8_t t = tags[s & mask];
    if (t == 0) return std::nullopt;
    if (t == tag && same(values[s & mask])) return values[s & mask];
  }
}

template <class Same>
void ListIndex::Table::insert(uint64_t hash, uint32_t value, Same same) {
  const uint64_t spread = slot_of(hash);
  const uint8_t tag = tag_of(spread);
  for (uint64_t s = spread;; ++s) {
    uint8_t& t = tags[s & mask];
    if (t == 0) {
      t = tag;
      values[s & mask] = value;
      return;
    }
    if (t == tag && same(values[s & mask])) return;
  }
}

void ListIndex::reserve(size_t file_bytes) {
  if (sealed_) return;
  // The texts are the file less its line feeds; the entry count is only
  // known at the end, and its array grows as it must. A larger file grows
  // the texts too rather than ask for address space it may not get.
  constexpr size_t kReserveMax = size_t{64} * 1024 * 1024;
  arena_.reserve(std::min(file_bytes, kReserveMax));
}

ListEntryKind ListIndex::add(std::string_view entry, uint32_t line, bool* added) {
  const ListEntryKind kind = list_entry_kind(entry.substr(0, kListEntryMax));
  *added = !sealed_ && entry.size() <= kListEntryMax && arena_.size() + entry.size() <= kBytesMax &&
           (line == last_line_ || line == last_line_ + 1);
  if (!*added) return kind;
  if (start_.empty()) start_.push_back(0);
  if (line == last_line_) continued_.push_back(static_cast<uint32_t>(size()));
  last_line_ = line;
  arena_.insert(arena_.end(), entry.begin(), entry.end());
  start_.push_back(static_cast<uint32_t>(arena_.size()));
  return kind;
}

void ListIndex::seal() {
  if (sealed_) return;
  sealed_ = true;
  if (start_.empty()) start_.push_back(0);
  // No shrink_to_fit: the unused end of a mapped block was never touched,
  // and copying would cost a second block while both exist.
  build_plain();
  build_wildcards();
}

std::string_view ListIndex::text(uint32_t entry) const {
  return std::string_view(arena_.data() + start_[entry], start_[entry + 1] - start_[entry]);
}

uint32_t ListIndex::line(uint32_t entry) const {
  const auto before = std::upper_bound(continued_.begin(), continued_.end(), entry) - continued_.begin();
  return entry + 1 - static_cast<uint32_t>(before);
}

std::string_view ListIndex::pattern(uint32_t entry) const { return without_root_dot(text(entry)); }

std::string_view ListIndex::key_of(const Group& g, Side side) const {
  const std::string_view p = pattern(g.key_entry);
  return side == Side::head ? p.substr(0, g.key_len) : p.substr(p.size() - g.key_len);
}

void ListIndex::build_plain() {
  size_t count = 0;
  for (uint32_t i = 0; i < size(); ++i) count += list_entry_kind(text(i)) == ListEntryKind::plain;
  plain_.reserve_for(count);
  for (uint32_t i = 0; i < size(); ++i) {
    if (list_entry_kind(text(i)) != ListEntryKind::plain) continue;
    const std::string_view key = pattern(i);
    // An equal entry earlier in the file answers for both.
    plain_.insert(hash_forward(key), i, [&](uint32_t other) {
      const std::string_view o = pattern(other);
      return o.size() == key.size() &&
             std::equal(o.begin(), o.end(), key.begin(), [](char a, char b) { return fold(a) == fold(b); });
    });
  }
}

void ListIndex::build_wildcards() {
  // Group the wildcard entries by side and folded key, keeping file order
  // inside each group; the maps are dropped once the arrays are built.
  std::unordered_map<std::string, uint32_t> by_key[2];
  std::vector<std::vector<uint32_t>> grouped;
  std::vector<Side> group_side;
  for (uint32_t i = 0; i < size(); ++i) {
    if (list_entry_kind(text(i)) != ListEntryKind::wildcard) continue;
    const std::string_view p = pattern(i);
    const std::string_view head = p.substr(0, p.find('*'));
    const std::string_view tail = p.substr(p.rfind('*') + 1);
    if (head.empty() && tail.empty()) {
      any_.push_back(i);
      continue;
    }
    const Side side = tail.size() >= head.size() ? Side::tail : Side::head;
    std::string key(side == Side::tail ? tail : head);
    for (char& c : key) c = fold(c);
    auto [it, fresh] = by_key[side == Side::tail].try_emplace(std::move(key), static_cast<uint32_t>(grouped.size()));
    if (fresh) {
      grouped.emplace_back();
      group_side.push_back(side);
      groups_.push_back(Group{i, 0, 0, static_cast<uint32_t>(it->first.size())});
    }
    grouped[it->second].push_back(i);
  }
  tails_.reserve_for(by_key[1].size());
  heads_.reserve_for(by_key[0].size());
  for (uint32_t g = 0; g < groups_.size(); ++g) {
    Group& group = groups_[g];
    group.begin = static_cast<uint32_t>(members_.size());
    members_.insert(members_.end(), grouped[g].begin(), grouped[g].end());
    group.end = static_cast<uint32_t>(members_.size());
    const Side side = group_side[g];
    const std::string_view key = key_of(group, side);
    Table& table = side == Side::tail ? tails_ : heads_;
    (side == Side::tail ? tail_lens_ : head_lens_).set(key.size());
    size_t& max_len = side == Side::tail ? max_tail_len_ : max_head_len_;
    max_len = std::max(max_len, key.size());
    // Keys are distinct: nothing is the same.
    table.insert(side == Side::tail ? hash_backward(key) : hash_forward(key), g, [](uint32_t) { return false; });
  }
}

// ---- searching --------------------------------------------------------------

std::optional<uint32_t> ListIndex::find_plain(std::string_view name, uint64_t hash) const {
  return plain_.find(hash, [&](uint32_t entry) { return equal_folded(pattern(entry), name); });
}

const ListIndex::Group* ListIndex::find_group(const Table& table, Side side, std::string_view key,
                                              uint64_t hash) const {
  const auto g = table.find(hash, [&](uint32_t group) { return equal_folded(key_of(groups_[group], side), key); });
  return g ? &groups_[*g] : nullptr;
}

std::optional<uint32_t> ListIndex::find(std::string_view raw_name, ListMatch which) const {
  const bool first = which == ListMatch::first;
  if (!sealed_ || empty()) return std::nullopt;
  const FoldedName folded(raw_name);
  if (!folded.host()) return std::nullopt;
  const std::string_view name = folded.view();

  uint32_t best = UINT32_MAX;  // the earliest matching entry so far
  // The first member of the group, in file order and before `best`, whose
  // whole pattern matches.
  auto try_members = [&](const uint32_t* begin, const uint32_t* end) {
    for (const uint32_t* m = begin; m != end && *m < best; ++m) {
      if (glob_match(pattern(*m), name)) {
        best = *m;
        return true;
      }
    }
    return false;
  };

  if (auto hit = find_plain(name, folded.hash())) {
    if (!first) return hit;
    best = *hit;
  }
  if (try_members(any_.data(), any_.data() + any_.size()) && !first) return best;

  // A key is a fixed end of the pattern, and its stars need a character
  // each: only keys shorter than the name can belong to a matching entry.
  const size_t n = name.size();
  uint64_t h = kHashBasis;
  for (size_t len = 1; len < n && len <= max_tail_len_; ++len) {
    h = hash_step(h, name[n - len]);
    if (!tail_lens_.test(len)) continue;
    const Group* g = find_group(tails_, Side::tail, name.substr(n - len), h);
    if (g != nullptr && try_members(&members_[g->begin], &members_[0] + g->end) && !first) return best;
  }
  h = kHashBasis;
  for (size_t len = 1; len < n && len <= max_head_len_; ++len) {
    h = hash_step(h, name[len - 1]);
    if (!head_lens_.test(len)) continue;
    const Group* g = find_group(heads_, Side::head, name.substr(0, len), h);
    if (g != nullptr && try_members(&members_[g->begin], &members_[0] + g->end) && !first) return best;
  }
  if (best == UINT32_MAX) return std::nullopt;
  return best;
}
