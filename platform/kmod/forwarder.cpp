#include "forwarder.h"

#include <fcntl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <span>
#include <vector>

#include "blocked_log.h"
#include "channel.h"
#include "clients.h"
#include "dns_filter_records.h"
#include "dns_packet.h"
#include "errno_text.h"
#include "neighbours.h"
#include "paths.h"
#include "state_file.h"
#include "upstream.h"

namespace kmod {

namespace {

constexpr int kBatch = 64;
// The longest epoll wait: a guard against a clock that jumps, nothing more.
constexpr int kMaxWaitMs = 60000;

struct Counters {
  uint64_t queries = 0, blocked = 0, forwarded = 0, timed_out = 0, over_limit = 0, unqueued = 0;
  uint64_t malformed = 0, dropped = 0, stale_verdicts = 0, upstream_failures = 0;
  // For the state file: queries that got a packet ID, forwarded after a
  // verdict that did not block, and forwarded without a verdict.
  uint64_t asked = 0, passed = 0, failed_open = 0;
};

// Query records written to the channel at once: the most that one write to
// a FIFO carries whole (PIPE_BUF), so the daemon, reading one record at a
// time, still finds whole records only.
constexpr size_t kRecordsPerWrite = PIPE_BUF / sizeof(dns_filter_t);
static_assert(kRecordsPerWrite >= 1);
// Verdict records taken per read, and reads per wake-up.
constexpr size_t kVerdictsPerRead = 64;
constexpr int kVerdictReads = 4;

// A query held for its verdict.
struct Held {
  uint32_t pktid = 0;
  Origin origin;
  std::vector<std::byte> msg;  // the query as the client sent it
  DnsQuestion question;
};

// Held queries by packet ID, without an allocation per query: entries live
// in a pool and keep their buffers for reuse, and an ID's low bits name its
// slot in an index at least twice the held limit. An ID is given out only
// while its slot is free, so a lookup is one probe.
class HeldTable {
 public:
  explicit HeldTable(size_t max_held)
      : slots_(std::bit_ceil(std::max<size_t>(2 * max_held, 64)), kFree), mask_(slots_.size() - 1) {}

  size_t size() const { return count_; }
  size_t bytes() const { return bytes_; }
  bool slot_free(uint32_t pktid) const { return slots_[pktid & mask_] == kFree; }

  Held* find(uint32_t pktid) {
    const uint32_t i = slots_[pktid & mask_];
    return i != kFree && pool_[i].pktid == pktid ? &pool_[i] : nullptr;
  }

  // Requires slot_free(pktid). Entries found before may move.
  void add(uint32_t pktid, const Origin& from, std::span<const std::byte> msg, const DnsQuestion& q) {
    uint32_t i;
    if (!free_.empty()) {
      i = free_.back();
      free_.pop_back();
    } else {
      i = static_cast<uint32_t>(pool_.size());
      pool_.emplace_back();
    }
    Held& h = pool_[i];
    h.pktid = pktid;
    h.origin = from;
    h.msg.assign(msg.begin(), msg.end());
    h.question = q;
    slots_[pktid & mask_] = i;
    ++count_;
    bytes_ += msg.size();
  }

  // h: an entry of this table.
  void remove(Held& h) {
    slots_[h.pktid & mask_] = kFree;
    free_.push_back(static_cast<uint32_t>(&h - pool_.data()));
    --count_;
    bytes_ -= h.msg.size();
  }

 private:
  static constexpr uint32_t kFree = UINT32_MAX;
  std::vector<Held> pool_;
  std::vector<uint32_t> free_;
  std::vector<uint32_t> slots_;
  size_t mask_;
  size_t count_ = 0, bytes_ = 0;
};

class Forwarder {
 public:
  explicit Forwarder(const KmodOptions& opts)
      : opts_(opts),
        clients_(epoll_, DNS_MAX_QUERY,
                 [this](const Origin& o, std::span<const std::byte> m, Clock::time_point now) {
                   return on_query(o, m, now);
                 }),
        upstream_(
            epoll_, opts.upstream, opts.upstream_timeout,
            [this](const Origin& o, std::span<std::byte> m, Clock::time_point now) { clients_.reply(o, m, now); },
            [this](const Origin& o, const DnsQuestion& q, Clock::time_point now) { on_upstream_failure(o, q, now); }),
        neighbours_(arp_path()),
        held_(opts.max_held) {}

  int start();
  int run();

 private:
  static std::string arp_path() {
    // A scratch root may bring a table of its own (tests give clients MACs so).
    const std::string under_root = dnsf_path("/proc/net/arp");
    return !dnsf_root().empty() && ::access(under_root.c_str(), R_OK) == 0 ? under_root : "/proc/net/arp";
  }

  bool on_query(const Origin& from, std::span<const std::byte> msg, Clock::time_point now);
  void on_verdict(const dns_verdict_t& v, Clock::time_point now);
  void on_upstream_failure(const Origin& to, const DnsQuestion& q, Clock::time_point now);
  void forward(const Origin& to, std::span<const std::byte> msg, const DnsQuestion& q, Clock::time_point now);
  void answer_blocked(const Held& h, const dns_verdict_t& v, Clock::time_point now);
  void reply_code(const Origin& to, const DnsQuestion& q, uint8_t rcode, Clock::time_point now);
  // Writes the records of this turn of the loop (the outbox) to the
  // channel; the ones it has no room for wait in the backlog, and beyond
  // that are released unasked.
  void flush_outbox(Clock::time_point now);
  // Writes records to the channel, several per write: how many were
  // written; when fewer than count, errno says why (EAGAIN: no room).
  size_t write_records(const dns_filter_t* recs, size_t count);
  // Writes waiting records as the channel makes room.
  void flush_backlog(Clock::time_point now);
  // Forwards a held query without its verdict.
  void release(uint32_t pktid, Clock::time_point now);
  void read_verdicts(Clock::time_point now);
  void read_settings();
  void restore_settings();
  void expire(Clock::time_point now);
  void log_blocked(const Held& h, const dns_verdict_t& v, Clock::time_point now);
  // Rewrites the state file; a failure is said once until a write works again.
  void write_state();
  void diag(int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

  const KmodOptions& opts_;
  Epoll epoll_;
  Clients clients_;
  Upstream upstream_;
  NeighbourTable neighbours_;
  KmodSettings settings_;
  Counters counters_;
  Fd req_, resp_, config_, signals_;
  BlockedLog log_{dnsf_path(KMOD_LOG_PATH)};
  bool log_failing_ = false;  // said once until a line is written again
  const std::string state_path_ = dnsf_path(KMOD_STATE_PATH);
  const std::string settings_path_ = dnsf_path(KMOD_SETTINGS_PATH);
  bool state_failing_ = false;
  Clock::time_point next_state_{};
  HeldTable held_;
  // One time-out for all, so deadlines fall due in arrival order.
  std::deque<std::pair<Clock::time_point, uint32_t>> deadlines_;
  std::vector<dns_filter_t> outbox_;  // records of this turn of the loop
  std::deque<dns_filter_t> backlog_;  // records waiting for room in the FIFO, oldest first
  uint32_t next_pktid_ = 0;
  bool stop_ = false;
};

void Forwarder::diag(int level, const char* fmt, ...) {
  if (level > settings_.debug_level) return;
  static constexpr const char* kNames[] = {"", "error", "warn", "info"};
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  (void)std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  (void)std::fprintf(stderr, "dns_filter_kmod: %s: %s\n", kNames[level], line);
}

int Forwarder::start() {
  if (!epoll_.valid()) {
    (void)std::fprintf(stderr, "dns_filter_kmod: epoll: %s\n", ErrnoText(errno).c_str());
    return -1;
  }
  restore_settings();
  Fd* channels[] = {&req_, &resp_, &config_};
  const char* paths[] = {DNS_REQ_PATH, DNS_RESP_PATH, DNS_CONFIG_PATH};
  for (int i = 0; i < 3; ++i) {
    const std::string path = dnsf_path(paths[i]);
    if (make_channel(path) != 0) {
      (void)std::fprintf(stderr, "dns_filter_kmod: cannot make the FIFO %s: %s\n", path.c_str(),
                         ErrnoText(errno).c_str());
      return -1;
    }
    *channels[i] = open_channel(path);
    if (!channels[i]->valid()) {
      (void)std::fprintf(stderr, "dns_filter_kmod: cannot open %s: %s\n", path.c_str(), ErrnoText(errno).c_str());
      return -1;
    }
  }
  if (epoll_.add(resp_.get(), EPOLLIN, event_tag(Source::verdicts, 0)) != 0 ||
      epoll_.add(config_.get(), EPOLLIN, event_tag(Source::settings, 0)) != 0 ||
      epoll_.add(req_.get(), 0, event_tag(Source::queries, 0)) != 0) {
    (void)std::fprintf(stderr, "dns_filter_kmod: epoll: %s\n", ErrnoText(errno).c_str());
    return -1;
  }
  if (clients_.listen(opts_.listen) != 0) {
    (void)std::fprintf(stderr, "dns_filter_kmod: cannot listen on %s: %s\n", endpoint_text(opts_.listen).c_str(),
                       ErrnoText(errno).c_str());
    return -1;
  }
  if (upstream_.open(Clock::now()) != 0) {
    (void)std::fprintf(stderr, "dns_filter_kmod: cannot reach the upstream %s: %s\n",
                       endpoint_text(opts_.upstream).c_str(), ErrnoText(errno).c_str());
    return -1;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
  signals_.reset(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!signals_.valid() || epoll_.add(signals_.get(), EPOLLIN, event_tag(Source::signals, 0)) != 0) {
    (void)std::fprintf(stderr, "dns_filter_kmod: signalfd: %s\n", ErrnoText(errno).c_str());
    return -1;
  }
  (void)std::signal(SIGPIPE, SIG_IGN);
  (void)std::fprintf(stderr, "dns_filter_kmod: listening on %s, upstream %s, channels under %s/proc/dns\n",
                     endpoint_text(opts_.listen).c_str(), endpoint_text(opts_.upstream).c_str(), dnsf_root().c_str());
  return 0;
}

int Forwarder::run() {
  epoll_event events[kBatch];
  write_state();
  next_state_ = Clock::now() + KMOD_STATE_INTERVAL;
  while (!stop_) {
    Clock::time_point now = Clock::now();
    Clock::time_point next = std::min({clients_.next_deadline(), upstream_.next_deadline(), next_state_});
    if (!deadlines_.empty()) next = std::min(next, deadlines_.front().first);
    int wait_ms = -1;
    if (next != Clock::time_point::max()) {
      // Rounded up: waking a little early would only spin.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
      wait_ms = static_cast<int>(std::clamp<long long>(left, 0, kMaxWaitMs));
    }
    const int n = epoll_.wait(events, wait_ms);
    now = Clock::now();
    for (int i = 0; i < n; ++i) {
      const uint64_t tag = events[i].data.u64;
      const Source source = tag_source(tag);
      switch (source) {
        case Source::udp_listen:
        case Source::tcp_listen:
        case Source::tcp_client:
          clients_.on_event(source, tag_id(tag), events[i].events, now);
          break;
        case Source::upstream_udp:
        case Source::upstream_tcp:
          upstream_.on_event(source, tag_id(tag), events[i].events, now);
          break;
        case Source::verdicts:
          read_verdicts(now);
          break;
        case Source::settings:
          read_settings();
          break;
        case Source::queries:
          flush_backlog(now);
          break;
        case Source::signals:
          stop_ = true;
          break;
      }
    }
    flush_outbox(now);
    expire(now);
    clients_.flush_udp();
    if (now >= next_state_) {
      write_state();
      next_state_ = now + KMOD_STATE_INTERVAL;
    }
  }
  write_state();
  (void)std::fprintf(
      stderr,
      "dns_filter_kmod: stopped: %llu queries, %llu blocked, %llu forwarded, %llu without a verdict in "
      "time, %llu over the held limits, %llu over the record backlog, %llu malformed, %llu dropped, %llu stale "
      "verdicts, %llu upstream failures\n",
      static_cast<unsigned long long>(counters_.queries), static_cast<unsigned long long>(counters_.blocked),
      static_cast<unsigned long long>(counters_.forwarded), static_cast<unsigned long long>(counters_.timed_out),
      static_cast<unsigned long long>(counters_.over_limit), static_cast<unsigned long long>(counters_.unqueued),
      static_cast<unsigned long long>(counters_.malformed), static_cast<unsigned long long>(counters_.dropped),
      static_cast<unsigned long long>(counters_.stale_verdicts),
      static_cast<unsigned long long>(counters_.upstream_failures));
  return 0;
}

bool Forwarder::on_query(const Origin& from, std::span<const std::byte> msg, Clock::time_point now) {
  DnsQuestion q;
  const DnsParse parsed = parse_query(msg, &q);
  if (parsed == DnsParse::drop) {
    ++counters_.dropped;
    diag(DNS_FILTER_DBG_LEVEL_WARN, "dropped a %zu-byte message that is no query", msg.size());
    return false;
  }
  if (parsed != DnsParse::ok) {
    ++counters_.malformed;
    const uint8_t rcode = parsed == DnsParse::notimp ? DNS_RCODE_NOTIMP : DNS_RCODE_FORMERR;
    diag(DNS_FILTER_DBG_LEVEL_WARN, "answered a malformed query with rcode %d", rcode);
    std::array<std::byte, DNS_HEADER_LEN> out;
    clients_.reply(from, std::span<const std::byte>(out.data(), build_header_reply(q.header, rcode, out)), now);
    return true;
  }
  if (msg.size() > DNS_MAX_QUERY) {
    ++counters_.malformed;
    diag(DNS_FILTER_DBG_LEVEL_WARN, "answered a query of more than %zu bytes with rcode %d", DNS_MAX_QUERY,
         DNS_RCODE_FORMERR);
    std::array<std::byte, DNS_HEADER_LEN> out;
    clients_.reply(from, std::span<const std::byte>(out.data(), build_header_reply(q.header, DNS_RCODE_FORMERR, out)),
                   now);
    return true;
  }
  ++counters_.queries;

  dns_filter_t rec{};
  if (name_to_text(q.name, rec.fqdn) < 0) {
    // Escaped, the name would not fit the record: the daemon cannot judge it.
    diag(DNS_FILTER_DBG_LEVEL_WARN, "refused a query whose name does not fit a query record");
    reply_code(from, q, DNS_RCODE_REFUSED, now);
    return true;
  }
  if (held_.size() >= opts_.max_held || held_.bytes() + msg.size() > KMOD_MAX_HELD_BYTES) {
    ++counters_.over_limit;
    ++counters_.failed_open;
    diag(DNS_FILTER_DBG_LEVEL_WARN, "%zu queries (%zu bytes) held: %s forwarded unasked", held_.size(), held_.bytes(),
         rec.fqdn);
    forward(from, msg, q, now);
    return true;
  }
  do {
    ++next_pktid_;
  } while (next_pktid_ == 0 || !held_.slot_free(next_pktid_));
  rec.pktid = next_pktid_;
  ++counters_.asked;
  if (!address_text(from.peer.addr, rec.ip_addr)) rec.ip_addr[0] = '\0';
  uint32_t v4;
  if (ipv4_of(from.peer.addr, &v4)) {
    const Mac mac = neighbours_.lookup(v4, now);
    std::memcpy(rec.mac, mac.data(), mac.size());
  }
  if (backlog_.size() >= KMOD_MAX_BACKLOG) {
    ++counters_.unqueued;
    ++counters_.failed_open;
    diag(DNS_FILTER_DBG_LEVEL_WARN, "%zu query records wait for the daemon: %s forwarded unasked", backlog_.size(),
         rec.fqdn);
    forward(from, msg, q, now);
    return true;
  }
  // Behind the records already waiting, or written at the end of this turn.
  if (!backlog_.empty()) {
    backlog_.push_back(rec);
  } else {
    outbox_.push_back(rec);
  }
  diag(DNS_FILTER_DBG_LEVEL_INFO, "[%u] held %s type %u from %s", rec.pktid, rec.fqdn, q.qtype, rec.ip_addr);
  held_.add(rec.pktid, from, msg, q);
  deadlines_.emplace_back(now + opts_.verdict_timeout, rec.pktid);
  return true;
}

size_t Forwarder::write_records(const dns_filter_t* recs, size_t count) {
  size_t done = 0;
  size_t per_write = kRecordsPerWrite;
  while (done < count) {
    const size_t n = std::min(per_write, count - done);
    // A FIFO takes a write of at most PIPE_BUF bytes whole or not at all.
    const ssize_t w = ::write(req_.get(), recs + done, n * sizeof *recs);
    if (w == static_cast<ssize_t>(n * sizeof *recs)) {
      done += n;
      continue;
    }
    if (w >= 0) {
      errno = EIO;  // cannot happen with a FIFO
      return done;
    }
    if (errno == EINTR) continue;
    // No room for n records: fill what room there is one at a time.
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && per_write > 1) {
      per_write = 1;
      continue;
    }
    return done;
  }
  return done;
}

void Forwarder::flush_outbox(Clock::time_point now) {
  if (outbox_.empty()) return;
  const size_t written = write_records(outbox_.data(), outbox_.size());
  if (written < outbox_.size()) {
    const bool full = errno == EAGAIN || errno == EWOULDBLOCK;
    if (!full) diag(DNS_FILTER_DBG_LEVEL_ERROR, "cannot write the query channel: %s", ErrnoText(errno).c_str());
    if (full && backlog_.empty() && epoll_.modify(req_.get(), EPOLLOUT, event_tag(Source::queries, 0)) != 0) {
      diag(DNS_FILTER_DBG_LEVEL_ERROR, "epoll: %s", ErrnoText(errno).c_str());
    }
    for (size_t i = written; i < outbox_.size(); ++i) {
      const dns_filter_t& rec = outbox_[i];
      if (full && backlog_.size() < KMOD_MAX_BACKLOG) {
        backlog_.push_back(rec);
        continue;
      }
      if (full) {
        ++counters_.unqueued;
        diag(DNS_FILTER_DBG_LEVEL_WARN, "%zu query records wait for the daemon: %s forwarded unasked", backlog_.size(),
             rec.fqdn);
      } else {
        diag(DNS_FILTER_DBG_LEVEL_ERROR, "%s forwarded unasked", rec.fqdn);
      }
      release(rec.pktid, now);
    }
  }
  outbox_.clear();
}

void Forwarder::flush_backlog(Clock::time_point now) {
  while (!backlog_.empty()) {
    const dns_filter_t& rec = backlog_.front();
    if (held_.find(rec.pktid) != nullptr) {  // one that timed out meanwhile is not asked about
      if (write_records(&rec, 1) != 1) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        diag(DNS_FILTER_DBG_LEVEL_ERROR, "cannot write the query channel: %s; %s forwarded unasked",
             ErrnoText(errno).c_str(), rec.fqdn);
        const uint32_t pktid = rec.pktid;
        backlog_.pop_front();
        release(pktid, now);
        continue;
      }
    }
    backlog_.pop_front();
  }
  (void)epoll_.modify(req_.get(), 0, event_tag(Source::queries, 0));
}

void Forwarder::release(uint32_t pktid, Clock::time_point now) {
  Held* h = held_.find(pktid);
  if (h == nullptr) return;
  ++counters_.failed_open;
  forward(h->origin, h->msg, h->question, now);
  held_.remove(*h);
}

void Forwarder::read_verdicts(Clock::time_point now) {
  // The daemon writes each verdict whole in one write, so a read of a
  // multiple of the record size returns whole records.
  std::array<dns_verdict_t, kVerdictsPerRead> v;
  for (int i = 0; i < kVerdictReads; ++i) {
    const ssize_t n = ::read(resp_.get(), v.data(), sizeof v);
    if (n <= 0) return;
    const size_t count = static_cast<size_t>(n) / sizeof v[0];
    if (static_cast<size_t>(n) % sizeof v[0] != 0) {
      diag(DNS_FILTER_DBG_LEVEL_ERROR, "short verdict record (%zu of %zu bytes) ignored",
           static_cast<size_t>(n) % sizeof v[0], sizeof v[0]);
    }
    for (size_t k = 0; k < count; ++k) on_verdict(v[k], now);
    if (static_cast<size_t>(n) < sizeof v) return;  // drained
  }
}

void Forwarder::on_verdict(const dns_verdict_t& v, Clock::time_point now) {
  Held* h = held_.find(v.pktid);
  if (h == nullptr) {
    // Answered already (a second verdict), or released by its time-out.
    ++counters_.stale_verdicts;
    diag(DNS_FILTER_DBG_LEVEL_INFO, "[%u] verdict for a query no longer held ignored", v.pktid);
    return;
  }
  if (v.is_bad == 1 && settings_.block != 0) {
    answer_blocked(*h, v, now);
  } else {
    diag(DNS_FILTER_DBG_LEVEL_INFO, "[%u] passed (detected %d, bad %d)", v.pktid, v.is_detected, v.is_bad);
    ++counters_.passed;
    forward(h->origin, h->msg, h->question, now);
  }
  held_.remove(*h);
}

void Forwarder::answer_blocked(const Held& h, const dns_verdict_t& v, Clock::time_point now) {
  ++counters_.blocked;
  std::span<const uint8_t> rdata;
  if (h.question.qclass == DNS_CLASS_IN && h.question.qtype == DNS_TYPE_A) rdata = opts_.block_ipv4;
  if (h.question.qclass == DNS_CLASS_IN && h.question.qtype == DNS_TYPE_AAAA) rdata = opts_.block_ipv6;
  const auto ttl = static_cast<uint32_t>(std::max(settings_.fake_ttl, 0));
  std::array<std::byte, DNS_MAX_BUILT> out;
  const size_t len = build_reply(h.question, DNS_RCODE_NOERROR, ttl, rdata, out);
  diag(DNS_FILTER_DBG_LEVEL_INFO, "[%u] blocked (%.*s)", v.pktid, static_cast<int>(sizeof v.category), v.category);
  if (settings_.logging != 0) log_blocked(h, v, now);
  clients_.reply(h.origin, std::span<const std::byte>(out.data(), len), now);
}

void Forwarder::forward(const Origin& to, std::span<const std::byte> msg, const DnsQuestion& q, Clock::time_point now) {
  ++counters_.forwarded;
  upstream_.forward(to, msg, q, now);
}

void Forwarder::on_upstream_failure(const Origin& to, const DnsQuestion& q, Clock::time_point now) {
  ++counters_.upstream_failures;
  diag(DNS_FILTER_DBG_LEVEL_WARN, "no answer from the upstream %s: SERVFAIL", endpoint_text(opts_.upstream).c_str());
  reply_code(to, q, DNS_RCODE_SERVFAIL, now);
}

void Forwarder::reply_code(const Origin& to, const DnsQuestion& q, uint8_t rcode, Clock::time_point now) {
  std::array<std::byte, DNS_MAX_BUILT> out;
  const size_t len = build_reply(q, rcode, 0, {}, out);
  clients_.reply(to, std::span<const std::byte>(out.data(), len), now);
}

void Forwarder::read_settings() {
  for (int i = 0; i < kBatch; ++i) {
    std::array<std::byte, DNS_FILTER_CONFIG_LEN> rec;
    const ssize_t n = ::read(config_.get(), rec.data(), rec.size());
    if (n < 0) return;
    if (n != static_cast<ssize_t>(rec.size()) || !parse_settings(rec, &settings_)) {
      // Said whatever the debug level: a settings record is rare and this one
      // changed nothing.
      (void)std::fprintf(stderr, "dns_filter_kmod: error: malformed settings record (%zd bytes) ignored\n", n);
      continue;
    }
    diag(DNS_FILTER_DBG_LEVEL_INFO, "settings: fake_ttl %d, logging %d, block %d, debug level %d", settings_.fake_ttl,
         settings_.logging, settings_.block, settings_.debug_level);
    if (write_state_file(settings_path_, std::string(reinterpret_cast<const char*>(rec.data()), rec.size())) != 0) {
      (void)std::fprintf(stderr, "dns_filter_kmod: error: cannot keep the settings in %s: %s\n", settings_path_.c_str(),
                         ErrnoText(errno).c_str());
    }
  }
}

// The settings the last run was sent, when they were kept: a plain file of
// ours holding one well-formed record; anything else leaves the defaults.
void Forwarder::restore_settings() {
  Fd fd(::open(settings_path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return;
  struct stat st;
  std::array<std::byte, DNS_FILTER_CONFIG_LEN> rec;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      st.st_size != static_cast<off_t>(rec.size()) ||
      ::read(fd.get(), rec.data(), rec.size()) != static_cast<ssize_t>(rec.size()) || !parse_settings(rec, &settings_)) {
    (void)std::fprintf(stderr, "dns_filter_kmod: the kept settings in %s are not usable, the defaults apply\n",
                       settings_path_.c_str());
    return;
  }
  (void)std::fprintf(
      stderr, "dns_filter_kmod: settings kept from the last run: fake_ttl %d, logging %d, block %d, debug level %d\n",
      settings_.fake_ttl, settings_.logging, settings_.block, settings_.debug_level);
}

void Forwarder::expire(Clock::time_point now) {
  while (!deadlines_.empty() && deadlines_.front().first <= now) {
    const uint32_t pktid = deadlines_.front().second;
    deadlines_.pop_front();
    Held* h = held_.find(pktid);
    if (h == nullptr) continue;  // its verdict came in time
    ++counters_.timed_out;
    ++counters_.failed_open;
    diag(DNS_FILTER_DBG_LEVEL_WARN, "[%u] no verdict within %lld ms: forwarded", pktid,
         static_cast<long long>(opts_.verdict_timeout.count()));
    forward(h->origin, h->msg, h->question, now);
    held_.remove(*h);
  }
  // Records wait in arrival order, and queries time out in that order: the
  // records of the queries just released are at the front.
  while (!backlog_.empty() && held_.find(backlog_.front().pktid) == nullptr) backlog_.pop_front();
  clients_.expire(now);
  upstream_.expire(now);
}

void Forwarder::log_blocked(const Held& h, const dns_verdict_t& v, Clock::time_point now) {
  char name[256], ip[64], when[32];
  if (name_to_text(h.question.name, name) < 0) name[0] = '\0';
  if (!address_text(h.origin.peer.addr, ip)) ip[0] = '\0';
  const std::time_t t = std::time(nullptr);
  std::tm tm;
  gmtime_r(&t, &tm);
  (void)std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
  char line[512];
  const int n =
      std::snprintf(line, sizeof line, "%s blocked %s type %u from %s category %.*s\n", when, name, h.question.qtype,
                    ip, static_cast<int>(strnlen(v.category, sizeof v.category)), v.category);
  if (n <= 0) return;
  if (opts_.blocked_sink != nullptr) {
    const std::string_view text(line, std::min(static_cast<size_t>(n), sizeof line - 1));
    opts_.blocked_sink->write(LOG_INFO, text.substr(std::min(text.find(' ') + 1, text.size())));
    return;
  }
  if (log_.write(std::string_view(line, std::min(static_cast<size_t>(n), sizeof line - 1)), now) != 0) {
    if (!log_failing_)
      diag(DNS_FILTER_DBG_LEVEL_ERROR, "cannot write %s: %s", log_.path().c_str(), ErrnoText(errno).c_str());
    log_failing_ = true;
    return;
  }
  log_failing_ = false;
}

void Forwarder::write_state() {
  KmodStateCounters c;
  c.queries = counters_.asked;
  c.blocked = counters_.blocked;
  c.passed = counters_.passed;
  c.failed_open = counters_.failed_open;
  c.upstream_errors = counters_.upstream_failures;
  c.held = held_.size();
  if (write_state_file(state_path_, state_text(c, std::time(nullptr))) != 0) {
    // Said whatever the debug level, once: monitoring goes blind without it.
    if (!state_failing_) {
      (void)std::fprintf(stderr, "dns_filter_kmod: error: cannot write %s: %s\n", state_path_.c_str(),
                         ErrnoText(errno).c_str());
    }
    state_failing_ = true;
    return;
  }
  state_failing_ = false;
}

}  // namespace

int run_forwarder(const KmodOptions& opts) {
  Forwarder f(opts);
  if (f.start() != 0) return 1;
  return f.run();
}

}  // namespace kmod
