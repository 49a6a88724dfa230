#include "pipeline.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "c_handles.h"
#include "clock.h"
#include "control.h"
#include "daemon_state.h"
#include "debug.h"
#include "errno_text.h"
#include "lists.h"
#include "paths.h"
#include "pipeline_internal.h"
#include "qv_alloc.h"

namespace {

// ---- category names ---------------------------------------------------------
// A bad verdict names its category through the device's name table, read
// with awk. The answer only changes when the table does, so names are kept
// per category until the table's inode, size or modification time changes.

// Characters that may appear in the table's path inside the awk command line;
// anything else would change what the shell runs.
bool shell_safe(const std::string& path) {
  for (unsigned char c : path) {
    if (!(std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-')) return false;
  }
  return !path.empty();
}

// The text the table gives category c, or "" when the command fails or the
// path is not one the shell may see. The command is built to its full length
// (a command cut short would read another file), and awk prints the name as
// data: a '%' in a name is not a format.
void run_name_command(int c, const std::string& table, char out[64]) {
  std::memset(out, 0, 64);
  if (!shell_safe(table)) return;
  const std::string cmd = "awk -F, '{if ($1==" + std::to_string(c) + "){printf \"%s\", $2}}' " + table;
  const PipePtr pipe(::popen(cmd.c_str(), "r"));
  if (!pipe) return;
  if (std::fgets(out, 64, pipe.get()) == nullptr) out[0] = '\0';
}

TableKey table_key(const std::string& table) {
  struct stat st {};
  TableKey key;
  if (::stat(table.c_str(), &st) != 0) return key;
  key.exists = true;
  key.ino = st.st_ino;
  key.size = st.st_size;
  key.mtime = st.st_mtim;
  return key;
}

// Replaces the number in category by the table's name for c when it has one
// longer than one character. The command runs outside the cache lock.
void category_name(int c, char category[64]) {
  const std::string table = dnsf_path(ID_NAME_TABLE);
  const TableKey key = table_key(table);
  if (!key.exists) return;  // awk would print nothing: the number stays
  char name[64];
  bool have = false;
  Guarded<CategoryNames>& cache = daemon_state().category_names;
  {
    const auto names = cache.lock();
    if (!(names->key == key)) {
      std::memset(names->known, 0, sizeof names->known);
      names->key = key;
    }
    have = names->known[c];
    if (have) std::memcpy(name, names->name[c], sizeof name);
  }
  if (!have) {
    run_name_command(c, table, name);
    const auto names = cache.lock();
    if (names->key == key) {
      std::memcpy(names->name[c], name, sizeof name);
      names->known[c] = true;
    }
  }
  if (std::strlen(name) > 1) std::memcpy(category, name, 64);
}

// ---- reading the query channel ---------------------------------------------

// Records taken per read when several are waiting: one read instead of 32
// under load, 10.6 KB of the query thread's stack.
constexpr size_t kReadBatch = 32;
// A channel that fails or is at its end does not mend itself at once; this
// pause keeps the retries from spinning a core.
constexpr auto kReadErrorPause = std::chrono::milliseconds(10);
// At most one debug line per this time about a failing channel.
constexpr auto kChannelComplaintInterval = std::chrono::seconds(10);

// Says why the channel gave nothing, at most once per interval. Query thread.
void complain_about_channel(ssize_t n, int err) {
  static std::chrono::steady_clock::time_point last{};
  static bool complained = false;
  const auto now = daemon_steady_now();
  if (complained && now - last < kChannelComplaintInterval) return;
  complained = true;
  last = now;
  if (n == 0) {
    dns_filter_debug("query channel at its end, read again in %d ms\n", static_cast<int>(kReadErrorPause.count()));
  } else {
    dns_filter_debug("query channel read failed (%d,%s), read again in %d ms\n", err, ErrnoText(err).c_str(),
                     static_cast<int>(kReadErrorPause.count()));
  }
}

}  // namespace

namespace pipeline_internal {

// Whole query records into recs (at most max), as many as one read gives;
// waits until there is at least one. Each write of the module is one whole
// record, so a read of a multiple of the record size returns whole records.
size_t read_queries(dns_filter_t* recs, size_t max) {
  for (;;) {
    const ssize_t n = ::read(daemon_state().channels.recv_req_fd, recs, max * sizeof *recs);
    if (n > 0) {
      const size_t whole = static_cast<size_t>(n) / sizeof *recs;
      const size_t rest = static_cast<size_t>(n) % sizeof *recs;
      if (rest != 0) dns_filter_debug("short query record (%zu of %zu bytes) dropped\n", rest, sizeof *recs);
      for (size_t i = 0; i < whole; ++i) {
        // The texts come from outside: make sure they end inside their fields.
        recs[i].ip_addr[sizeof recs[i].ip_addr - 1] = '\0';
        recs[i].fqdn[sizeof recs[i].fqdn - 1] = '\0';
      }
      if (whole > 0) return whole;
      continue;
    }
    const int err = errno;
    if (n < 0 && err == EINTR) continue;
    // End of file is no more a record than an error is: pause either way.
    complain_about_channel(n, err);
    std::this_thread::sleep_for(kReadErrorPause);
  }
}

}  // namespace pipeline_internal

void handle_query(const dns_filter_t& q) {
  DaemonState& state = daemon_state();
  FilterStatistics& stats = state.stats;
  DebugBatch batch;
  dns_filter_debug("[%d]Receive request from kernel, FQDN: %s\n", static_cast<int>(q.pktid), q.fqdn);

  if (state.health.bypass.load(std::memory_order_relaxed) == 1) {
    if (state.health.bypass_timestamp.load(std::memory_order_relaxed) > state.clock.now()) {
      dns_filter_debug("[bypass]PKTID: %d, FQDN: %s\n", static_cast<int>(q.pktid), q.fqdn);
      send_verdict(q.pktid, 0, 0, nullptr);
      return;
    }
    check_failed_req_count(RESET);
  }
  stats.total_fqdn_scan.fetch_add(1, std::memory_order_relaxed);

  {
    // List verdicts are written while the lists are locked, so a reload
    // never slips between the match and its verdict.
    const auto lists = state.fqdn_list_mutex.lock();
    if (proceed_match(*lists, q.mac, q.fqdn) != 0) {
      dns_filter_debug("[match_proceed]PKTID: %d, FQDN: %s\n", static_cast<int>(q.pktid), q.fqdn);
      send_verdict(q.pktid, 1, 0, nullptr);
      return;
    }
    if (customized_list_match(*lists, WHT_LIST, q.fqdn) != 0) {
      dns_filter_debug("[match_wht]PKTID: %d, FQDN: %s\n", static_cast<int>(q.pktid), q.fqdn);
      stats.hit_white_list_count.fetch_add(1, std::memory_order_relaxed);
      send_verdict(q.pktid, 1, 0, nullptr);
      return;
    }
    if (customized_list_match(*lists, BLK_LIST, q.fqdn) != 0) {
      dns_filter_debug("[match_blk]PKTID: %d, FQDN: %s\n", static_cast<int>(q.pktid), q.fqdn);
      stats.hit_black_list_count.fetch_add(1, std::memory_order_relaxed);
      send_verdict(q.pktid, 1, 1, "Blacklist");
      return;
    }
  }
  if (!queue_pending(q)) {
    // Not counted as a failure: the bound says the service is slow, and the
    // pending lookups report on it themselves.
    dns_filter_debug("[%d]%zu queries pending, pass FQDN: %s\n", static_cast<int>(q.pktid), PENDING_MAX, q.fqdn);
    send_verdict(q.pktid, 0, 0, nullptr);
    return;
  }
  lookup_url_single(q.fqdn, q.pktid);
}

void send_verdict(uint32_t pktid, int is_detected, int is_bad, const char* category) {
  dns_verdict_t v{};
  v.pktid = pktid;
  v.is_detected = is_detected;
  v.is_bad = is_bad;
  if (category != nullptr) (void)std::snprintf(v.category, sizeof v.category, "%s", category);
  dns_filter_debug("[%d]Send result to kernel, is_detected=%d, is_bad=%d\n", static_cast<int>(pktid), is_detected,
                   is_bad);
  // Whoever reads the verdict may look for the query's lines at once.
  dns_filter_debug_flush();
  // The module takes a record per write; its result is not examined.
  (void)!::write(daemon_state().channels.send_resp_fd, &v, sizeof v);
}

void* recv_dns_req(void* /*argv*/) {
  dns_filter_t recs[kReadBatch];
  for (;;) {
    const size_t n = pipeline_internal::read_queries(recs, kReadBatch);
    for (size_t i = 0; i < n; ++i) handle_query(recs[i]);
  }
  return nullptr;
}

bool queue_pending(const dns_filter_t& query) {
  Guarded<PendingQueries>& queries = daemon_state().mutex;
  if (queries.lock()->query_event_index.size() >= PENDING_MAX) return false;
  auto* node = static_cast<dns_query_t*>(qv_calloc(1, sizeof(dns_query_t)));
  if (node == nullptr) return true;  // no node: the completion still writes its verdict
  node->info.pktid = query.pktid;
  (void)std::snprintf(node->info.ip_addr, sizeof node->info.ip_addr, "%s", query.ip_addr);
  std::memcpy(node->info.mac, query.mac, sizeof node->info.mac);
  (void)std::snprintf(node->info.fqdn, sizeof node->info.fqdn, "%s", query.fqdn);
  const auto pending = queries.lock();
  // Only the query thread adds nodes, so the count checked above still holds.
  try {
    pending->query_event_index.emplace(node->info.pktid, pending_ref{pending->query_event_arrivals++, node});
  } catch (const std::bad_alloc&) {
    qv_free(node);
    return true;
  }
  list_add_tail(&node->list, &pending->query_event_list_head);
  return true;
}

void lookup_url_single(const char* url, uint32_t pktid) {
  auto* req = static_cast<qv_url_request*>(qv_malloc(sizeof(qv_url_request)));
  if (req != nullptr && qv_lookup(req, url, static_cast<int>(pktid), lookup_callback) != -1) return;

  dns_filter_debug("[%d][qv_lookup] Lookup for %s failed\n", static_cast<int>(pktid), url);
  release_query_node(pktid);
  send_verdict(pktid, 0, 0, nullptr);
  // A name the client refuses as a URL says nothing about the service: left
  // uncounted, or any client on the network could switch the filter off with
  // a burst of bogus names. The request stays zero-filled exactly then.
  const bool invalid_name = req != nullptr && req->url[0] == '\0';
  // Nor does a refusal while a reload has the client down.
  if (!invalid_name && daemon_state().health.client_down.load(std::memory_order_relaxed) == 0) {
    check_failed_req_count(FAIL);
  }
  qv_free(req);
}

void lookup_callback(qv_url_request* req, int rc) {
  DaemonState& state = daemon_state();
  DebugBatch batch;
  dns_verdict_t v{};
  v.pktid = req->serial;
  if (rc == -1) {
    dns_filter_debug("[%d][lookup_callback] Lookup for %s failed\n", static_cast<int>(req->serial), req->url);
    // A shutdown for a restart completes what was still queued without an
    // answer: that says nothing about the service.
    if (state.health.client_down.load(std::memory_order_relaxed) == 0) check_failed_req_count(FAIL);
  } else {
    print_req(req);
    v.is_detected = 1;
    if (const int c = blocking_category(req->data); c != 0) {
      v.is_bad = 1;
      state.stats.hit_category_count[c - 1].fetch_add(1, std::memory_order_relaxed);
      (void)std::snprintf(v.category, sizeof v.category, "%d", c);
      category_name(c, v.category);
    }
    dns_filter_debug("[%d]FQDN(%s) is %s\n", static_cast<int>(req->serial), req->url,
                     v.category[0] != '\0' ? v.category : "safe");
    if ((req->data.flags & QV_FLAG_CACHED) == 0) check_failed_req_count(SUCCESS);
  }
  release_query_node(req->serial);
  send_verdict(v.pktid, v.is_detected, v.is_bad, v.category[0] != '\0' ? v.category : nullptr);
  qv_free(req);
}

int blocking_category(const qv_url_data& data) {
  const FilterSettings& settings = daemon_state().settings;
  const int risk = settings.category_risk.load(std::memory_order_relaxed);
  for (const qv_cc& cc : data.cc) {
    const int c = cc.category;
    if (c == 0) break;
    if (c > CATEGORY_MAX || settings.check_category_idx[c - 1].load(std::memory_order_relaxed) != 1 ||
        data.score > risk) {
      continue;
    }
    return c;
  }
  return 0;
}

void release_query_node(uint32_t pktid) {
  dns_query_t* found = nullptr;
  {
    const auto pending = daemon_state().mutex.lock();
    if (list_empty(&pending->query_event_list_head)) {
      dns_filter_debug("[%d]query_event_list_head is empty\n", static_cast<int>(pktid));
      return;
    }
    // Almost always one node per packet ID; the oldest of several goes.
    auto [it, end] = pending->query_event_index.equal_range(pktid);
    auto oldest = it;
    for (; it != end; ++it) {
      if (it->second.arrival < oldest->second.arrival) oldest = it;
    }
    if (oldest != end) {
      found = oldest->second.node;
      pending->query_event_index.erase(oldest);
      list_del(&found->list);
    }
  }
  qv_free(found);
}

void check_failed_req_count(cloud_reponse_type type) {
  DaemonState& state = daemon_state();
  LookupHealth& h = state.health;
  bool connected = false, disconnected = false, started = false;
  int minutes = 0;
  {
    MutexLock lock(h.HealthMtx);
    if (type == RESET) {
      h.sustained_failed_req_count = 0;
      h.bypass = 0;
    } else if (type == SUCCESS) {
      if (h.connect_status.load() == 0) {
        connected = true;
        h.connect_status = 1;
      }
      h.sustained_failed_req_count = 0;
      h.bypass = 0;
    } else {
      h.sustained_failed_req_count.fetch_add(1);
    }
    if (h.bypass.load() == 0 && h.sustained_failed_req_count.load() > state.settings.query_failed_max.load()) {
      minutes = state.settings.bypass_time.load();
      h.bypass_timestamp = state.clock.now() + static_cast<time_t>(minutes) * 60;
      h.bypass = 1;
      started = true;
      if (h.connect_status.load() == 1) {
        disconnected = true;
        h.connect_status = 0;
      }
    }
  }
  if (connected) DNS_FILTER_KESLOG("ZOZO connected");
  if (disconnected) DNS_FILTER_KESLOG("ZOZO disconnected");
  if (started) dns_filter_debug("Can not access cloud db, bypass dns packet in %d mins\n", minutes);
}

void print_req(const qv_url_request* req) {
  const uint8_t f = req->data.flags;
  const char* source = (f & QV_FLAG_RTU) ? "RTU" : (f & QV_FLAG_DB) ? "DB" : (f & QV_FLAG_CACHED) ? "CACHED" : "CLOUD";
  char cc[QV_MAX_CATCONF * 8 + 1] = "";
  size_t used = 0;
  for (const qv_cc& pair : req->data.cc) {
    if (pair.category == 0) break;
    used += static_cast<size_t>(
        std::snprintf(cc + used, sizeof cc - used, "%s%d:%d", used ? "," : "", pair.category, pair.confidence));
  }
  dns_filter_debug("[%d]%s: %s LCP: %s FQDN: %s CC: %s SC: %d A1: %d\n", static_cast<int>(req->serial), source,
                   req->url, req->lcp, req->fqdn, used ? cc : "Uncategorized", req->data.score,
                   (f & QV_FLAG_ONE_CAT) ? 1 : 0);
}

void resubmit_pending() {
  std::vector<std::pair<uint32_t, std::string>> pending;
  {
    const auto queries = daemon_state().mutex.lock();
    if (list_empty(&queries->query_event_list_head)) {
      dns_filter_debug("query_event_list_head is empty, do not resend\n");
      return;
    }
    LIST_FOR_EACH_SAFE(pos, tmp, &queries->query_event_list_head) {
      const dns_query_t* q = LIST_ENTRY(pos, dns_query_t, list);
      pending.emplace_back(q->info.pktid, q->info.fqdn);
    }
  }
  // Submitted after unlocking: an immediate failure removes its node, which
  // takes the same lock.
  for (const auto& [pktid, fqdn] : pending) lookup_url_single(fqdn.c_str(), pktid);
}
