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

#include <sys/mman.h>

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Longest entry: the list file is read in pieces of at most this many
// characters, each its own entry.
inline constexpr size_t kListEntryMax = 255;

enum class ListEntryKind { plain, wildcard, unmatchable };

// Which matching entry a search wants.
enum class ListMatch { any, first };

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

// Large blocks straight from the system and back to it when freed. A list
// is rebuilt on another thread than the one that built the last, into
// blocks of a few MiB: from the allocator's heaps those stay resident in a
// thread's heap after the old list is freed (glibc keeps a heap's free top
// below a threshold that grows with the blocks freed), so resident memory
// would drift up from reload to reload. Pages never written (the part of a
// reservation the list did not need) never become resident either.
template <class T>
struct MappedAllocator {
  using value_type = T;
  // Below this a block comes from the ordinary heap: a page each would waste
  // more than it returns.
  static constexpr size_t kMapMin = size_t{64} * 1024;

  MappedAllocator() = default;
  template <class U>
  MappedAllocator(const MappedAllocator<U>&) {}

  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kMapMin) return static_cast<T*>(::operator new(bytes));
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kMapMin) {
      ::operator delete(p);
    } else {
      ::munmap(p, bytes);
    }
  }
  template <class U>
  bool operator==(const MappedAllocator<U>&) const {
    return true;
  }
};

template <class T>
using MappedVector = std::vector<T, MappedAllocator<T>>;

class ListIndex {
 public:
  // Room for the entries of a file of this many bytes (a hint).
  void reserve(size_t file_bytes);

  // Appends an entry as read (at most kListEntryMax characters) from the
  // 1-based line `line` (the line of the entry before it or the next one),
  // and returns its kind. False in *added, and nothing appended, when the
  // index is full (kBytesMax), is sealed, or the line is out of that order.
  ListEntryKind add(std::string_view entry, uint32_t line, bool* added);

  // Builds the indexes once every entry is in. Only a sealed index answers.
  void seal();

  // The number of the entry, counted from 0 in file order, that matches
  // name: the first one in file order (ListMatch::first), else any one
  // (ListMatch::any, cheaper: a verdict only needs to know that one
  // matches). No value when none does.
  std::optional<uint32_t> find(std::string_view name, ListMatch which) const;

  size_t size() const { return start_.empty() ? 0 : start_.size() - 1; }
  bool empty() const { return size() == 0; }
  std::string_view text(uint32_t entry) const;  // as read
  uint32_t line(uint32_t entry) const;

  // Entry offsets and numbers are 32-bit: the texts of all entries together
  // stay below 4 GiB.
  static constexpr size_t kBytesMax = UINT32_MAX - kListEntryMax;

 private:
  // Open addressing over 32-bit values with linear probing, at most half
  // full. Beside each value a byte of its hash (0: empty slot), so that a
  // probe reads an entry only when that byte agrees: a name on no list
  // costs the tag array, which is a fifth of the table.
  struct Table {
    MappedVector<uint8_t> tags;
    MappedVector<uint32_t> values;
    uint64_t mask = 0;
    void reserve_for(size_t count);
    // The first value whose hash is `hash` and for which same(value) holds.
    template <class Same>
    std::optional<uint32_t> find(uint64_t hash, Same same) const;
    // Adds value unless find(hash, same) finds one.
    template <class Same>
    void insert(uint64_t hash, uint32_t value, Same same);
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

  MappedVector<char> arena_;      // the entries' texts as read, back to back in file order
  MappedVector<uint32_t> start_;  // entry i is arena_[start_[i], start_[i + 1])
  // Every line gives at least one entry, so an entry's line is its number
  // less the pieces of long lines before it: only those are kept (the
  // entries that continue the line of the entry before them).
  MappedVector<uint32_t> continued_;
  uint32_t last_line_ = 0;

  Table plain_;  // plain entries by text (the first of equal ones)
  // Wildcard entries by the literal text after their last '*' (tails_) or,
  // when the text before their first '*' is longer, by that (heads_): a name
  // only tries the entries whose fixed end it has.
  Table tails_;
  Table heads_;
  MappedVector<Group> groups_;
  MappedVector<uint32_t> members_;
  MappedVector<uint32_t> any_;  // entries of stars alone: every name tries them
  std::bitset<kListEntryMax + 1> tail_lens_;
  std::bitset<kListEntryMax + 1> head_lens_;
  size_t max_tail_len_ = 0;
  size_t max_head_len_ = 0;
  bool sealed_ = false;
};
