#include "update/qv_rtu.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/md5.h"
#include "base/qv_digest.h"
#include "base/qv_guarded.h"
#include "base/qv_log.h"
#include "base/qv_string.h"
#include "net/qv_http.h"
#include "net/qv_net.h"
#include "store/qv_cache.h"
#include "store/qv_db.h"
#include "update/qv_db_conn.h"
#include "url/qv_url.h"

namespace {

// An update file is held in memory until its checksum has been checked, so
// its size is bounded: about 1.4 million lines.
constexpr int kMaxUpdateFile = 64 << 20;
// Longer lines are cut to this (the rest of the line is dropped); no record
// line comes near it.
constexpr size_t kMaxLine = QV_NET_BUFFER_SIZE - 1;
constexpr int kKeyDigits = 32;

// One record of the RTU cache. seq orders the records appended during one
// file, so that the sort can keep the last of several lines for one key.
struct RtuEntry {
  uint64_t md5[2];
  qv_url_data data;
  uint32_t seq;
};
static_assert(sizeof(RtuEntry) == 32, "the cache costs 32 bytes a record");

// RtuLock guards the cache: records 0 .. RtuCacheCount-1 are sorted and
// searchable, the RtuCacheAdded records after them are being appended by
// the current file and become searchable with its sort.
SharedMutex RtuLock;
RtuEntry* RtuCache GUARDED_BY(RtuLock) PT_GUARDED_BY(RtuLock) = nullptr;
uint32_t RtuCacheMax GUARDED_BY(RtuLock) = 0;
uint32_t RtuCacheCount GUARDED_BY(RtuLock) = 0;
uint32_t RtuCacheAdded GUARDED_BY(RtuLock) = 0;
uint32_t NextSeq = 0;
// Mirrors RtuCacheCount (written under RtuLock) so that a lookup on an
// empty cache costs neither an MD5 nor the lock.
std::atomic<uint32_t> Searchable{0};

// Written by qv_rtu_init before the client's threads start. LookupMode is
// also read by submitting threads, whose lookups may probe the RTU cache
// while a restarting client sets it again.
std::atomic<int> LookupMode{QV_MODE_REP};
int EnableScore = 0;

bool domain_mode() { return LookupMode.load(std::memory_order_relaxed) == QV_MODE_DSS; }

// Connection, ConnectionLock and busy flag of the polls; RtuRequest belongs
// to the exchange holding the connection.
BackgroundConnection Poll;
qv_db_request RtuRequest;

std::atomic<qv_rtu_subscriber> Subscriber{nullptr};
// The client's result cache, corrected by the updates of keys outside the
// database. Set by qv_rtu_init, cleared by qv_rtu_shutdown; read by the
// update thread and the loaders.
std::atomic<Cache*> ResultCache{nullptr};
// Written by the update thread (and the loader): atomics, because tools and
// tests poll and load from other threads too.
std::atomic<int> Major{0};
std::atomic<int> Minor{0};
std::atomic<int> Rtu{0};
std::atomic<int> IsUpdating{0};
std::atomic<uint32_t> Sequences{0};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool entry_less(const RtuEntry& a, const RtuEntry& b) { return md5_key_compare(a.md5, b.md5) < 0; }

// Binary search over the searchable records. Caller holds RtuLock.
RtuEntry* rtu_cache_search(const uint64_t key[2]) REQUIRES_SHARED(RtuLock) {
  if (RtuCache == nullptr) return nullptr;
  RtuEntry* end = RtuCache + RtuCacheCount;
  RtuEntry* it = std::lower_bound(RtuCache, end, key,
                                  [](const RtuEntry& e, const uint64_t* k) { return md5_key_compare(e.md5, k) < 0; });
  return it != end && md5_key_compare(it->md5, key) == 0 ? it : nullptr;
}

// A new record after the searchable ones; false when the cache is full or
// absent (the line is dropped). Caller holds RtuLock for writing.
RtuEntry* append_entry(const uint64_t key[2], const qv_url_data& from_db) REQUIRES(RtuLock) {
  if (RtuCache == nullptr || RtuCacheCount + RtuCacheAdded >= RtuCacheMax) return nullptr;
  RtuEntry* e = RtuCache + RtuCacheCount + RtuCacheAdded;
  e->md5[0] = key[0];
  e->md5[1] = key[1];
  e->data = from_db;
  e->seq = NextSeq++;
  ++RtuCacheAdded;
  return e;
}

// When the database holds key: applies change to key's real-time entry,
// made from the database's record on the first change, and returns true.
// false when the database does not hold key.
template <typename Change>
bool change_db_entry(const uint64_t key[2], Change change) {
  qv_url_data from_db{};
  if (qv_db_lookup_md5(key, &from_db) == 0) return false;
  from_db.flags &= static_cast<uint8_t>(~QV_FLAG_DB);
  WriteLock lock(RtuLock);
  RtuEntry* e = rtu_cache_search(key);
  if (e == nullptr) e = append_entry(key, from_db);
  if (e != nullptr) change(e->data);
  return true;
}

void update_rtu_content(const uint64_t key[2], const qv_url_data& update) {
  const bool in_db =
      change_db_entry(key, [&](qv_url_data& data) { std::memcpy(data.cc, update.cc, sizeof data.cc); });
  if (!in_db) {
    if (Cache* cache = ResultCache.load(std::memory_order_acquire)) cache->update_content(key, &update);
  }
  if (qv_rtu_subscriber subscriber = Subscriber.load(std::memory_order_acquire)) subscriber(key, &update);
}

void update_rtu_score(const uint64_t key[2], uint8_t score) {
  const bool in_db = change_db_entry(key, [&](qv_url_data& data) { data.score = score; });
  if (!in_db) {
    if (Cache* cache = ResultCache.load(std::memory_order_acquire)) cache->update_score(key, score);
  }
}

// Makes the records appended by one file searchable. A key named by several
// lines of the file was appended once per line; only the record of its last
// line is kept, so that every later search finds the same (latest) one.
// Returns the number of records appended.
uint32_t sort_rtu_cache() {
  uint32_t added = 0;
  {
    WriteLock lock(RtuLock);
    added = RtuCacheAdded;
    if (added == 0) return 0;
    RtuEntry* begin = RtuCache + RtuCacheCount;
    RtuEntry* end = begin + added;
    std::sort(begin, end, [](const RtuEntry& a, const RtuEntry& b) {
      const int c = md5_key_compare(a.md5, b.md5);
      return c != 0 ? c < 0 : a.seq < b.seq;
    });
    RtuEntry* out = begin;
    for (RtuEntry* e = begin; e != end; ++e) {
      if (e + 1 != end && md5_key_compare(e->md5, (e + 1)->md5) == 0) continue;
      *out++ = *e;
    }
    std::sort(RtuCache, out, entry_less);
    RtuCacheCount = static_cast<uint32_t>(out - RtuCache);
    RtuCacheAdded = 0;
    Searchable.store(RtuCacheCount, std::memory_order_relaxed);
  }
  return added;
}

// Splits a body into lines across reads and parses them; the parsed records
// wait here until the file's checksum is known.
class UpdateStage {
 public:
  struct Line {
    uint64_t key[2];
    qv_url_data data;
  };

  explicit UpdateStage(qv_db_rtu_mode mode) : mode_(mode) {}

  void feed(const char* p, size_t n) {
    while (n > 0) {
      const auto* nl = static_cast<const char*>(std::memchr(p, '\n', n));
      const size_t seg = nl != nullptr ? static_cast<size_t>(nl - p) : n;
      if (len_ == 0 && nl != nullptr) {
        take(std::string_view(p, std::min(seg, kMaxLine)));
      } else {
        const size_t copy = std::min(kMaxLine - len_, seg);
        std::memcpy(line_ + len_, p, copy);
        len_ += copy;
        if (nl != nullptr) {
          take(std::string_view(line_, len_));
          len_ = 0;
        }
      }
      if (nl == nullptr) return;
      p = nl + 1;
      n -= seg + 1;
    }
  }

  void finish() {
    if (len_ > 0) take(std::string_view(line_, len_));
    len_ = 0;
  }

  // Applies the lines in file order, then sorts. Records appended.
  uint32_t apply() const {
    {
      WriteLock lock(RtuLock);
      RtuCacheAdded = 0;
      NextSeq = 0;
    }
    for (const Line& l : lines_) {
      if (mode_ == RTUM_content) {
        update_rtu_content(l.key, l.data);
      } else {
        update_rtu_score(l.key, l.data.score);
      }
    }
    const uint32_t added = sort_rtu_cache();
    if (added > 0) {
      const char* what = mode_ == RTUM_content ? "content" : "score";
      qv_log(LOG_INFO, "Added %d %s RTU record%s (%u)", static_cast<int>(added), what, added < 2 ? "" : "s",
             qv_rtu_cache_count());
    }
    return added;
  }

 private:
  void take(std::string_view line) {
    Line l;
    if (qv_rtu_parse_line(line, mode_, l.key, &l.data)) lines_.push_back(l);
  }

  qv_db_rtu_mode mode_;
  std::vector<Line> lines_;
  char line_[kMaxLine];
  size_t len_ = 0;
};

// Closes the connection and forgets the exchange's request; the final form
// also ends the poll sequence.
void cleanup(bool final) {
  qv_connection* conn = &Poll.conn;
  qv_net_close(conn);
  Poll.unwatch();
  conn->data = nullptr;
  conn->busy = 0;
  conn->buf[0] = '\0';
  conn->buf_len = 0;
  conn->flags = 0;
  conn->host[0] = '\0';
  if (final) IsUpdating.store(0, std::memory_order_relaxed);
}

// What became of one update file. A file that did not arrive is fetched
// again at a later poll; one that arrived and was refused for what it is (its
// checksum, its size) or that cannot be fetched at all (its link) would be
// refused again, so the sequence moves past it.
enum class Fetch { applied, rejected, failed };

// The response body into stage, checked against checksum.
Fetch stream_update(qv_connection* conn, const char* link, const char* checksum, UpdateStage* stage) {
  qv_http_header hdr{};
  if (qv_http_read_header(conn, &hdr) <= 0 || hdr.result_code != 200 || hdr.content_length < 1) return Fetch::failed;
  if (hdr.content_length > kMaxUpdateFile) {
    qv_log(LOG_ERR, "Update file %s too large: %d bytes", link, hdr.content_length);
    return Fetch::rejected;
  }
  FileDigest digest(domain_mode());
  size_t remaining = static_cast<size_t>(hdr.content_length);
  while (remaining > 0) {
    const int n = qv_net_read(conn, conn->buf, std::min(remaining, sizeof conn->buf));
    if (n < 1) break;
    digest.update(conn->buf, static_cast<size_t>(n));
    stage->feed(conn->buf, static_cast<size_t>(n));
    remaining -= static_cast<size_t>(n);
  }
  stage->finish();
  if (remaining > 0) return Fetch::failed;
  if (!digest.matches(checksum)) {
    qv_log(LOG_ERR, "Hash does not match for %s: %s", link, checksum);
    return Fetch::rejected;
  }
  return Fetch::applied;
}

// Fetches and applies the file of RtuRequest.rtu_mode. Anything but applied
// comes after the final cleanup.
Fetch download_update() {
  qv_connection* conn = &Poll.conn;
  const auto mode = static_cast<qv_db_rtu_mode>(RtuRequest.rtu_mode);
  if (mode != RTUM_content && mode != RTUM_score) {
    cleanup(true);
    return Fetch::rejected;
  }
  const bool content = mode == RTUM_content;
  const char* link = content ? RtuRequest.content_link : RtuRequest.score_link;
  const char* checksum = content ? RtuRequest.content_hash : RtuRequest.score_hash;
  qv_url_parts parts;
  if (qv_split_url(&parts, link) != 0) {
    qv_log(LOG_ERR, "Invalid %s RTU download link", content ? "content" : "score");
    cleanup(true);
    return Fetch::rejected;
  }
  conn->buf[0] = '\0';
  conn->buf_len = 0;
  conn->busy = 1;
  qv_cpystrn(conn->host, parts.host, sizeof conn->host);
  conn->flags = QV_NET_USEHOST;
  if (qv_http_get(conn, parts.host, parts.path, 0) < 0) {
    cleanup(true);
    return Fetch::failed;
  }
  Poll.watch();
  // Large (a line buffer of its own): on the heap, not the thread's stack.
  auto stage = std::make_unique<UpdateStage>(mode);
  if (const Fetch got = stream_update(conn, link, checksum, stage.get()); got != Fetch::applied) {
    cleanup(true);
    return got;
  }
  qv_net_close(conn);
  Poll.unwatch();
  (void)stage->apply();
  qv_log(LOG_INFO, "Update to %s RTU version %d.%d.%d", content ? "content" : "score",
         Major.load(std::memory_order_relaxed), Minor.load(std::memory_order_relaxed), RtuRequest.update_rtu);
  conn->buf[0] = '\0';
  conn->buf_len = 0;
  conn->flags = 0;
  conn->host[0] = '\0';
  return Fetch::applied;
}

enum class PollResult { done, refused, failed };

PollResult poll_once() {
  if (!Poll.begin_exchange()) return PollResult::refused;
  struct EndExchange {
    ~EndExchange() { Poll.end_exchange(); }
  } exchange_ends;
  qv_connection* conn = &Poll.conn;

  RtuRequest = qv_db_request{};
  conn->data = &RtuRequest;
  RtuRequest.current_major = Major.load(std::memory_order_relaxed);
  RtuRequest.current_minor = Minor.load(std::memory_order_relaxed);
  RtuRequest.current_rtu = Rtu.load(std::memory_order_relaxed);

  const bool domain = domain_mode();
  int rc = domain ? qv_proto_get_dss_db_version(conn, &RtuRequest) : qv_proto_get_db_version(conn, &RtuRequest);
  if (rc == 0) {
    Poll.watch();
    rc = domain ? qv_proto_get_dss_db_version_read(conn) : qv_proto_get_db_version_read(conn);
  }
  if (rc != 0) {
    cleanup(true);
    return PollResult::failed;
  }

  if (RtuRequest.type == DBRT_database) {
    Major.store(RtuRequest.update_major, std::memory_order_relaxed);
    Minor.store(RtuRequest.update_minor, std::memory_order_relaxed);
    Rtu.store(0, std::memory_order_relaxed);
    cleanup(false);
    {
      WriteLock lock(RtuLock);
      RtuCacheCount = 0;
      RtuCacheAdded = 0;
      Searchable.store(0, std::memory_order_relaxed);
    }
    qv_log(LOG_INFO, "RTU database version: %d.%d.%d\n", Major.load(std::memory_order_relaxed),
           Minor.load(std::memory_order_relaxed), Rtu.load(std::memory_order_relaxed));
    return PollResult::done;
  }

  if (RtuRequest.type == DBRT_rtu && RtuRequest.update_rtu > Rtu.load(std::memory_order_relaxed)) {
    Fetch step = Fetch::applied;
    if (RtuRequest.content_link[0] != '\0') {
      RtuRequest.rtu_mode = RTUM_content;
      step = download_update();
    }
    if (EnableScore != 0 && step == Fetch::applied && RtuRequest.score_link[0] != '\0') {
      RtuRequest.rtu_mode = RTUM_score;
      step = download_update();
    }
    // An update that did not arrive is asked for again by the next sequence
    // (this one has ended): the version stays where it was. Applying its
    // content file a second time gives the same records.
    if (step != Fetch::failed) Rtu.store(RtuRequest.update_rtu, std::memory_order_relaxed);
    cleanup(false);
    return PollResult::done;
  }

  cleanup(true);
  return PollResult::done;
}

void count_sequence_end(int was_updating) {
  if (was_updating != 0 && IsUpdating.load(std::memory_order_relaxed) == 0) {
    Sequences.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

bool qv_rtu_parse_line(std::string_view line, qv_db_rtu_mode mode, uint64_t key[2], qv_url_data* data) {
  *data = qv_url_data{};
  key[0] = key[1] = 0;
  if (line.empty() || !is_hex(line[0])) return false;
  size_t i = 0;
  while (i < line.size() && !is_blank(line[i])) ++i;
  if (i != kKeyDigits || !std::all_of(line.begin(), line.begin() + kKeyDigits, is_hex)) return false;
  char hex[kKeyDigits + 1];
  std::memcpy(hex, line.data(), kKeyDigits);
  hex[kKeyDigits] = '\0';
  md5_hashtokey(hex, key);

  int pairs = 0;
  bool any = false;
  for (;;) {
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i == line.size()) break;
    uint64_t value = 0;
    size_t digits = 0;
    for (; i < line.size() && !is_blank(line[i]); ++i, ++digits) {
      const char c = line[i];
      if (c < '0' || c > '9' || value > UINT32_MAX) break;
      value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    // A token that is not a 32-bit decimal number ends the values.
    if (digits == 0 || value > UINT32_MAX || (i < line.size() && !is_blank(line[i]))) break;
    any = true;
    if (mode == RTUM_score) {
      data->score = static_cast<uint8_t>(value);
      break;
    }
    const auto category = static_cast<uint8_t>(value >> 8);
    if (category == REPUTATION_CATEGORY) {
      data->score = static_cast<uint8_t>(value);
    } else if (pairs < QV_MAX_CATCONF) {
      data->cc[pairs].category = category;
      data->cc[pairs].confidence = static_cast<uint8_t>(value);
      ++pairs;
    }
  }
  return mode == RTUM_content || (mode == RTUM_score && any);
}

int qv_rtu_apply_file(std::string_view text, qv_db_rtu_mode mode, size_t chunk) {
  if (mode != RTUM_content && mode != RTUM_score) return 0;
  auto stage = std::make_unique<UpdateStage>(mode);
  if (chunk == 0) chunk = text.size();
  for (size_t at = 0; at < text.size(); at += chunk) {
    stage->feed(text.data() + at, std::min(chunk, text.size() - at));
  }
  stage->finish();
  return static_cast<int>(stage->apply());
}

int qv_rtu_init(const qv_init_params* params, Net* net, Proto* proto, Cache* result_cache) {
  if (params == nullptr) return -1;
  ResultCache.store(result_cache, std::memory_order_release);
  LookupMode.store(params->lookup_mode, std::memory_order_relaxed);
  EnableScore = params->enable_rtu_score;
  Poll.init(net, proto);
  Major.store(0, std::memory_order_relaxed);
  Minor.store(0, std::memory_order_relaxed);
  Rtu.store(0, std::memory_order_relaxed);
  IsUpdating.store(0, std::memory_order_relaxed);

  RtuEntry* cache = nullptr;
  if (params->enable_db != 0 && params->rtu_cache_max > 0) {
    cache = static_cast<RtuEntry*>(qv_calloc(params->rtu_cache_max, sizeof(RtuEntry)));
    if (cache == nullptr) qv_log(LOG_ERR, "Cannot allocate RTU cache: %s", QvErrnoText(errno).c_str());
  }
  RtuEntry* old = nullptr;
  {
    WriteLock lock(RtuLock);
    old = RtuCache;
    RtuCache = cache;
    RtuCacheMax = cache != nullptr ? params->rtu_cache_max : 0;
    RtuCacheCount = 0;
    RtuCacheAdded = 0;
    Searchable.store(0, std::memory_order_relaxed);
  }
  qv_free(old);
  return 0;
}

void qv_rtu_shutdown() {
  Poll.shutdown();
  ResultCache.store(nullptr, std::memory_order_release);
  RtuEntry* old = nullptr;
  {
    WriteLock lock(RtuLock);
    old = RtuCache;
    RtuCache = nullptr;
    RtuCacheMax = 0;
    RtuCacheCount = 0;
    RtuCacheAdded = 0;
    Searchable.store(0, std::memory_order_relaxed);
  }
  qv_free(old);
}

int qv_rtu_lookup(qv_url_request* req) {
  if (req == nullptr || Searchable.load(std::memory_order_relaxed) == 0) return 0;
  char text[QV_URL_LEN];
  qv_cpystrn(text, req->lcp, sizeof text);
  const bool domain = domain_mode();
  if (domain) text[std::strcspn(text, "/")] = '\0';
  uint64_t key[2];
  md5_strtokey(text, std::strlen(text), key);
  qv_url_data found{};
  {
    ReadLock lock(RtuLock);
    const RtuEntry* e = rtu_cache_search(key);
    if (e == nullptr) return 0;
    found = e->data;
  }
  found.flags |= QV_FLAG_RTU;
  req->data = found;
  qv_cpystrn(req->lcp, text, sizeof req->lcp);
  if (domain) qv_cpystrn(req->fqdn, text, sizeof req->fqdn);
  req->status = 1;
  return 1;
}

void qv_rtu_set_subscriber(qv_rtu_subscriber subscriber) { Subscriber.store(subscriber, std::memory_order_release); }

void qv_rtu_set_db_version(int major, int minor) {
  Major.store(major, std::memory_order_relaxed);
  Minor.store(minor, std::memory_order_relaxed);
  Rtu.store(0, std::memory_order_relaxed);
}

int qv_rtu_update() {
  const int was = IsUpdating.load(std::memory_order_relaxed);
  const PollResult r = poll_once();
  count_sequence_end(was);
  return r == PollResult::done ? 0 : -1;
}

int qv_rtu_start_update() {
  IsUpdating.store(1, std::memory_order_relaxed);
  (void)qv_rtu_update();
  return IsUpdating.load(std::memory_order_relaxed);
}

int qv_rtu_next_update() {
  if (IsUpdating.load(std::memory_order_relaxed) != 0) (void)qv_rtu_update();
  return IsUpdating.load(std::memory_order_relaxed);
}

void qv_rtu_update_loop() {
  const int already = IsUpdating.exchange(1, std::memory_order_relaxed);
  while (IsUpdating.load(std::memory_order_relaxed) != 0) {
    const int was = IsUpdating.load(std::memory_order_relaxed);
    const PollResult r = poll_once();
    count_sequence_end(was);
    // Another thread's poll holds the connection: spinning on it would only
    // burn the processor. The sequence this call started ends here; one that
    // was running before it is that thread's to end.
    if (r == PollResult::refused) {
      if (already == 0) IsUpdating.store(0, std::memory_order_relaxed);
      return;
    }
  }
}

uint8_t qv_rtu_is_updating() { return IsUpdating.load(std::memory_order_relaxed) != 0 ? 1 : 0; }

void qv_rtu_abort() { Poll.abort(); }

uint32_t qv_rtu_cache_count() { return Searchable.load(std::memory_order_relaxed); }

uint32_t qv_rtu_sequences() { return Sequences.load(std::memory_order_relaxed); }
