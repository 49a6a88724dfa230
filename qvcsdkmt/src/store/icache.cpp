#include "store/icache.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <exception>
#include <limits>
#include <random>

#include "base/md5.h"
#include "base/qv_clock.h"

namespace {

// Bytes the memory budget counts: the cache record, one entry, one chain head.
constexpr uint32_t kRecordBytes = 40;
constexpr uint32_t kEntryBytes = sizeof(icache_bucket);
// NOLINTNEXTLINE(bugprone-sizeof-expression): a chain head is a pointer, sized as one
constexpr uint32_t kSlotBytes = sizeof(icache_bucket*);
static_assert(sizeof(icache) <= kRecordBytes, "the budget counts 40 bytes for the cache record");
static_assert(kSlotBytes == 8, "the budget counts 8 bytes a chain head");

constexpr uint32_t kDefaultTtl = 86400;
constexpr uint32_t kMinTtl = 60;
constexpr uint32_t kSmallestTable = 251;

// The largest prime below each power of two from 2^8 to 2^31.
constexpr std::array<uint32_t, 24> prime_tab = {
    251,      509,      1021,     2039,      4093,      8191,      16381,      32749,
    65521,    131071,   262139,   524287,    1048573,   2097143,   4194301,    8388593,
    16777213, 33554393, 67108859, 134217689, 268435399, 536870909, 1073741789, 2147483647,
};

// A lower bound of the expiry of every linked entry (of every cache: the
// client has one). While it lies in the future a full sweep cannot free
// anything, so a full cache goes straight to random eviction. Adds lower it,
// so an entry added with a short lifetime after a sweep is still swept in
// time, and a sweep that left no survivor does not disable sweeping for good.
// Atomic only because it is shared across caches, each under its own lock.
std::atomic<uint32_t> NextExpire{0};

// The eviction's own generator (splitmix64 over an atomic counter) rather
// than the C library's rand(): no other user of rand() changes which entries
// go, an outsider cannot learn the sequence from another rand() user, and a
// test can fix it. Shared by all caches like NextExpire; atomic for the same
// reason.
constexpr uint64_t kGoldenGamma = 0x9e3779b97f4a7c15;

uint64_t initial_seed() {
  try {
    std::random_device device;
    return (uint64_t{device()} << 32) ^ device();
  } catch (const std::exception&) {
    return static_cast<uint64_t>(std::time(nullptr)) * kGoldenGamma;
  }
}

std::atomic<uint64_t> EvictionState{initial_seed()};

uint64_t next_random() {
  uint64_t z = EvictionState.fetch_add(kGoldenGamma, std::memory_order_relaxed) + kGoldenGamma;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
  z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
  return z ^ (z >> 31);
}

// The largest listed prime not above n; the largest prime beyond the table.
uint32_t calc_table_size(uint32_t n) {
  const auto it = std::upper_bound(prime_tab.begin(), prime_tab.end(), n);
  return it == prime_tab.begin() ? prime_tab.front() : *(it - 1);
}

// Entries are reached by random keys, so with small pages nearly every probe
// of a large cache also misses the TLB. Ask for huge pages over the aligned
// interior of a block (a hint: ignored where the kernel offers none).
void prefer_huge_pages(void* block, size_t size) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const auto start = reinterpret_cast<uintptr_t>(block);
  const uintptr_t first = (start + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t last = (start + size) & ~(kHuge - 1);
  if (block != nullptr && last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

uint32_t now_seconds() { return static_cast<uint32_t>(qv_clock_now()); }

bool valid(const icache* cache) { return cache != nullptr && cache->table != nullptr && cache->table_size != 0; }

icache_bucket** slot_of(const icache* cache, const uint64_t key[2]) {
  return &cache->table[key[MD5_INDEX] % cache->table_size];
}

bool same_key(const icache_bucket* b, const uint64_t key[2]) { return b->key[0] == key[0] && b->key[1] == key[1]; }

// Unlinks *link (an entry of a chain) and returns it to the free list.
void release(icache* cache, icache_bucket** link) {
  icache_bucket* b = *link;
  *link = b->next;
  b->next = cache->free_list;
  cache->free_list = b;
  --cache->record_count;
}

// An unused entry: a released one, else the first never used. Entries are
// first used in index order and a used entry is always either in a chain or
// on the free list, so with the free list empty the entries in use are
// exactly buckets[0, record_count). Null when every entry is in use.
icache_bucket* take_entry(icache* cache) {
  icache_bucket* b = cache->free_list;
  if (b != nullptr) {
    cache->free_list = b->next;
    return b;
  }
  return cache->record_count < cache->record_limit ? &cache->buckets[cache->record_count] : nullptr;
}

// The link that points at the entry with this key, or null.
icache_bucket** find(const icache* cache, const uint64_t key[2]) {
  for (icache_bucket** link = slot_of(cache, key); *link != nullptr; link = &(*link)->next) {
    if (same_key(*link, key)) return link;
  }
  return nullptr;
}

// Removes every expired entry and records the earliest surviving expiry.
int sweep(icache* cache, uint32_t now) {
  int removed = 0;
  uint32_t earliest = std::numeric_limits<uint32_t>::max();
  for (uint32_t i = 0; i < cache->table_size; ++i) {
    icache_bucket** link = &cache->table[i];
    while (*link != nullptr) {
      if ((*link)->expire <= now) {
        release(cache, link);
        ++removed;
      } else {
        earliest = std::min(earliest, (*link)->expire);
        link = &(*link)->next;
      }
    }
  }
  NextExpire.store(earliest, std::memory_order_relaxed);
  return removed;
}

// Drops the oldest entry of random chains until RANDOM_PURGE_COUNT are gone,
// or the cache is empty. Returns how many were removed.
int random_purge(icache* cache) {
  int removed = 0;
  while (removed < RANDOM_PURGE_COUNT && cache->record_count > 0) {
    icache_bucket** link = &cache->table[next_random() % cache->table_size];
    if (*link == nullptr) continue;
    while ((*link)->next != nullptr) link = &(*link)->next;
    release(cache, link);
    ++removed;
  }
  return removed;
}

}  // namespace

uint32_t icache_calc_record_count(uint32_t memory_bytes) {
  // Below this the table alone does not fit; the unsigned arithmetic would
  // wrap into a capacity of millions of entries.
  if (memory_bytes < kRecordBytes + kSlotBytes * kSmallestTable) return 0;
  const uint32_t n = (memory_bytes - kRecordBytes) / (kEntryBytes + kSlotBytes);
  const uint32_t t = n <= kSmallestTable ? kSmallestTable : calc_table_size(n);
  return (memory_bytes - kRecordBytes - kSlotBytes * t) / kEntryBytes;
}

icache* icache_create(uint32_t capacity) {
  // Never more chains than entries: a full cache averages one or more per chain.
  const uint32_t table_size = capacity <= kSmallestTable ? kSmallestTable : calc_table_size(capacity);
  auto* cache = static_cast<icache*>(qv_malloc(sizeof(icache)));
  auto* table = static_cast<icache_bucket**>(qv_calloc(table_size, kSlotBytes));
  auto* buckets = capacity == 0 ? nullptr : static_cast<icache_bucket*>(qv_calloc(capacity, sizeof(icache_bucket)));
  if (cache == nullptr || table == nullptr || (capacity != 0 && buckets == nullptr)) {
    qv_free(buckets);
    qv_free(table);
    qv_free(cache);
    errno = ENOMEM;
    return nullptr;
  }
  prefer_huge_pages(table, size_t{table_size} * kSlotBytes);
  prefer_huge_pages(buckets, size_t{capacity} * sizeof(icache_bucket));
  // The whole capacity is allocated (and counted against the address-space
  // and commit limits) here, so a cache that cannot exist fails now, but no
  // entry is written before it is first used: a large calloc'd block is fresh
  // zero pages, resident only once written, so an idle or lightly used cache
  // costs what it holds, never more than its budget. Entries are handed out
  // in order (see take_entry), so no free list threads them at creation.
  *cache = icache{table, nullptr, buckets, table_size, kDefaultTtl, 0, capacity};
  return cache;
}

void icache_destroy(icache* cache) {
  if (!valid(cache)) {
    errno = EINVAL;
    return;
  }
  qv_free(cache->buckets);
  qv_free(cache->table);
  qv_free(cache);
}

int icache_set_ttl(icache* cache, uint32_t seconds) {
  if (!valid(cache)) {
    errno = EINVAL;
    return -1;
  }
  cache->ttl = std::max(seconds, kMinTtl);
  return 0;
}

int icache_add(icache* cache, const uint64_t key[2], const qv_url_data* data, uint32_t ttl) {
  if (data == nullptr || key == nullptr || !valid(cache)) {
    errno = EINVAL;
    return -1;
  }
  if (find(cache, key) != nullptr) return 1;
  if (cache->record_count >= cache->record_limit && icache_purge(cache) < 1) return -1;
  icache_bucket* b = take_entry(cache);
  if (b == nullptr) {
    errno = ENOMEM;
    return -1;
  }

  // Saturate rather than wrap: a huge lifetime must not yield an entry that
  // is already expired.
  const uint64_t expire = uint64_t{now_seconds()} + (ttl != 0 ? ttl : cache->ttl);
  *b = icache_bucket{};
  b->key[0] = key[0];
  b->key[1] = key[1];
  b->expire = static_cast<uint32_t>(std::min<uint64_t>(expire, std::numeric_limits<uint32_t>::max()));
  b->data = *data;
  if (b->expire < NextExpire.load(std::memory_order_relaxed)) NextExpire.store(b->expire, std::memory_order_relaxed);

  icache_bucket** head = slot_of(cache, key);
  b->next = *head;
  *head = b;
  ++cache->record_count;
  return 0;
}

qv_url_data* icache_lookup(icache* cache, const uint64_t key[2]) {
  if (key == nullptr || !valid(cache)) {
    errno = EINVAL;
    return nullptr;
  }
  // The clock is read before the walk, so that the CPU overlaps it with the
  // cache misses of the probe instead of adding it after them.
  const uint32_t now = now_seconds();
  icache_bucket** link = find(cache, key);
  if (link != nullptr && (*link)->expire > now) return &(*link)->data;
  if (link != nullptr) release(cache, link);
  // errno speaks only for a null result; a hit leaves it alone and saves the
  // thread-local access on the hot path.
  errno = 0;
  return nullptr;
}

int icache_remove(icache* cache, const uint64_t key[2]) {
  errno = 0;
  if (key == nullptr || !valid(cache)) {
    errno = EINVAL;
    return -1;
  }
  icache_bucket** link = find(cache, key);
  if (link == nullptr) return 1;
  release(cache, link);
  return 0;
}

int icache_purge(icache* cache) {
  errno = 0;
  if (!valid(cache)) {
    errno = EINVAL;
    return -1;
  }
  const uint32_t now = now_seconds();
  if (NextExpire.load(std::memory_order_relaxed) <= now) {
    const int removed = sweep(cache, now);
    if (removed > 0) return removed;
  }
  return random_purge(cache);
}

int icache_analyze(icache* cache, icache_stats* stats) {
  if (stats == nullptr || !valid(cache)) {
    errno = EINVAL;
    return -1;
  }
  *stats = icache_stats{};
  stats->table_size = cache->table_size;
  stats->record_count = cache->record_count;
  stats->max_records = cache->record_limit;
  stats->record_ttl = cache->ttl;
  uint32_t allocated = 0;
  for (uint32_t i = 0; i < cache->table_size; ++i) {
    uint32_t length = 0;
    for (const icache_bucket* b = cache->table[i]; b != nullptr; b = b->next) ++length;
    if (length == 0) continue;
    ++stats->table_used;
    ++stats->chain_lengths[std::min<uint32_t>(length, 10) - 1];
    allocated += length;
  }
  uint32_t released = 0;
  for (const icache_bucket* b = cache->free_list; b != nullptr; b = b->next) ++released;
  // Entries never used yet are free too (take_entry): the count is derived
  // from record_count, so a chain that lost or repeated an entry still shows.
  const uint32_t never_used = cache->record_limit - cache->record_count - released;
  allocated += released + never_used;
  stats->buckets_allocated = allocated;
  const uint64_t bytes = uint64_t{kEntryBytes} * allocated + uint64_t{kSlotBytes} * (uint64_t{cache->table_size} + 5);
  stats->table_memory_used = static_cast<uint32_t>(std::min<uint64_t>(bytes, std::numeric_limits<uint32_t>::max()));
  return 0;
}

// Hex keys: md5_hashtokey reads at most 32 characters and stops at a NUL.
int icache_add_str(icache* cache, const char* hex, const qv_url_data* data, uint32_t ttl) {
  if (hex == nullptr) {
    errno = EINVAL;
    return -1;
  }
  uint64_t key[2];
  md5_hashtokey(hex, key);
  return icache_add(cache, key, data, ttl);
}

qv_url_data* icache_lookup_str(icache* cache, const char* hex) {
  if (hex == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  uint64_t key[2];
  md5_hashtokey(hex, key);
  return icache_lookup(cache, key);
}

int icache_remove_str(icache* cache, const char* hex) {
  if (hex == nullptr) {
    errno = EINVAL;
    return -1;
  }
  uint64_t key[2];
  md5_hashtokey(hex, key);
  return icache_remove(cache, key);
}

void icache_seed_eviction(uint64_t seed) { EvictionState.store(seed, std::memory_order_relaxed); }
