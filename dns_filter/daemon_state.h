// The daemon's state, owned by one object: settings, counters, the
// lookup-health state, the channel descriptors, the white, black and proceed
// lists, the pending queries and the clock.
//
// Settings are written by the configuration loader (main at start-up, the
// signal thread on reload) and read by every other thread without a lock;
// counters and the health state are changed from several threads. All of
// them are atomics (relaxed: each is a word of its own, no ordering between
// them is relied upon).
//
// Locks (no thread ever holds two of the last three):
//   rebuild_mutex    serializes list rebuilds; taken before fqdn_list_mutex
//   fqdn_list_mutex  the white, black and proceed lists (FqdnLists)
//   mutex            the pending queries (PendingQueries)
//   HealthMtx        serializes the transitions of the health state
// The data a lock guards is reachable only through it: fqdn_list_mutex and
// mutex are Guarded<T>, whose lock() gives the data for as long as the lock
// is held. The debug file's advisory lock may be taken under any of them.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <unordered_map>

#include "clock.h"
#include "dns_filter_records.h"
#include "guarded.h"
#include "linked_list.h"

inline constexpr int CATEGORY_MAX = 200;
inline constexpr int PROCEED_MAX = 1024;

class ListIndex;

// ---- settings (configuration file) -----------------------------------------
struct FilterSettings {
  std::atomic<int> category_risk{40};
  char action[16] = "pass";  // written by the loader, read by its summary on the same thread
  std::atomic<int> block{0};
  std::atomic<int> fake_ttl{3600};
  std::atomic<int> logging{0};
  std::atomic<int> kernel_dbg_lvl{DNS_FILTER_DBG_LEVEL_NONE};
  std::atomic<int> cloud_cache_size{2};  // MiB
  std::atomic<int> query_failed_max{50};
  std::atomic<int> bypass_time{10};  // minutes
  std::atomic<int> proceed{0};
  std::atomic<int> flush_proceed_hour{0};
  std::atomic<int> flush_proceed_min{0};
  std::atomic<int> check_category_idx[CATEGORY_MAX]{};  // [i]: category i+1 selected
  std::atomic<int> restart_velkor_cache{0};             // set by a load that changed cloud_cache_size
};

// Deployment settings that the configuration file does not carry: the
// service and the optional proxy. Read once at start-up from the daemon's
// settings file (lifecycle.h); a missing file means all defaults.
struct daemon_settings {
  char server[256];
  int server_port;         // 443
  int proxy;               // 0
  char proxy_server[256];  // "localhost"
  int proxy_port;          // 0
  char proxy_user[64];     // "username"
  char proxy_pass[64];     // "tallowin"
  int init_retry_sec;      // 10: pause between client initialization attempts
};

// ---- statistics -------------------------------------------------------------
struct FilterStatistics {
  std::atomic<unsigned> hit_category_count[CATEGORY_MAX]{};
  std::atomic<unsigned> total_fqdn_scan{0};
  std::atomic<unsigned> hit_white_list_count{0};
  std::atomic<unsigned> hit_black_list_count{0};
};

// ---- lookup health ----------------------------------------------------------
// The fields are read without a lock; HealthMtx serializes the transitions
// (a leaf lock: their event-log and debug lines are written after it is
// released).
struct LookupHealth {
  std::atomic<int> connect_status{0};              // 1 after a non-cached answer
  std::atomic<int> sustained_failed_req_count{0};  // consecutive failures
  std::atomic<int> bypass{0};                      // 1 while bypassing
  std::atomic<time_t> bypass_timestamp{0};         // when the bypass ends
  // 1 while a reload has the client down: from its shutdown until an
  // initialization succeeds (also across reloads whose every attempt failed).
  // Lookups the client refuses meanwhile say nothing about the service.
  std::atomic<int> client_down{0};
  Mutex HealthMtx;
};

// ---- channel descriptors (opened by main, 0 when never opened) --------------
// Written before the service threads start, read-only afterwards.
struct ChannelFds {
  int recv_req_fd = 0;
  int send_resp_fd = 0;
  int config_fd = 0;
};

// ---- the lists ---------------------------------------------------------------
// A client allowed to visit a domain despite its verdict.
struct bypass_t {
  unsigned char mac[6];
  char fqdn[256];
  list_head list;
};

// The white, black and proceed lists, reached only under fqdn_list_mutex. A
// query reads them under it; a rebuild only swaps a list pointer under it.
struct FqdnLists {
  FqdnLists() = default;
  ~FqdnLists();  // frees the proceed entries
  FqdnLists(const FqdnLists&) = delete;
  FqdnLists& operator=(const FqdnLists&) = delete;

  // Null until the first rebuild.
  std::unique_ptr<const ListIndex> white_list;
  std::unique_ptr<const ListIndex> black_list;
  // The proceed entries (bypass_t), the oldest first.
  list_head proceed_list_head{&proceed_list_head, &proceed_list_head};
  int proceed_count = 0;
};

// ---- the pending queries -----------------------------------------------------
// A query waiting for a classification answer.
struct dns_query_t {
  dns_filter_t info;
  list_head list;
};
// The pending queries in arrival order, and the same nodes by packet ID so a
// completion finds its node without a walk. One packet ID may be pending
// more than once; its nodes are told apart by their arrival number, as the
// index keeps no order among equal keys. Every node is in both; reached only
// under mutex.
struct pending_ref {
  uint64_t arrival;
  dns_query_t* node;
};
struct PendingQueries {
  PendingQueries() = default;
  ~PendingQueries() { clear(); }
  PendingQueries(const PendingQueries&) = delete;
  PendingQueries& operator=(const PendingQueries&) = delete;
  // Frees every node; the arrival numbers start again at 0.
  void clear();

  list_head query_event_list_head{&query_event_list_head, &query_event_list_head};
  std::unordered_multimap<uint32_t, pending_ref> query_event_index;
  uint64_t query_event_arrivals = 0;  // the arrival number of the next node
};

// ---- the control thread's current client -------------------------------------
// The address of the last command received, where its replies go. Control
// thread only.
struct ControlClient {
  sockaddr_un cli_addr{};
  socklen_t cli_addr_len = 0;
};

// ---- the category names ------------------------------------------------------
// The identity of the name table file; names are valid while it stays the
// same.
struct TableKey {
  bool exists = false;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  bool operator==(const TableKey& o) const {
    return exists == o.exists && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};
// The names read from the table so far, per category.
struct CategoryNames {
  TableKey key;
  bool known[CATEGORY_MAX + 1] = {};
  char name[CATEGORY_MAX + 1][64] = {};
};

class DaemonState {
 public:
  DaemonState() = default;
  DaemonState(const DaemonState&) = delete;
  DaemonState& operator=(const DaemonState&) = delete;

  FilterSettings settings;
  daemon_settings deployment{};  // written by main before any thread starts
  FilterStatistics stats;
  LookupHealth health;
  ChannelFds channels;
  DaemonClock clock;

  Mutex rebuild_mutex;  // guards no data: the list a rebuild found is the one it replaces
  Guarded<FqdnLists> fqdn_list_mutex;
  Guarded<PendingQueries> mutex;
  Guarded<CategoryNames> category_names;  // the command that reads a name runs outside it

  ControlClient control_client;  // control thread only
  // A reload shut the client down and could not start it again: the next
  // reload tries again, whatever its file says. Signal thread only.
  bool restart_owed = false;
};

// The daemon's one state. Process-wide because the client's completion
// callback, the thread entries and the signal thread take no context of
// their own; built on first use, so it exists before any thread starts.
DaemonState& daemon_state();

// Resets the settings, counters, health state, channel descriptors and
// pending queries to their initial values (tests run several daemons' worth
// of state in one process); the lists and the clock are left as they are.
// Not thread-safe: no daemon thread may run.
void daemon_state_reset();
