// The daemon's process-wide state: settings, counters, the lookup-health
// state, channel descriptors, the lists and their two mutexes.
//
// Settings are written by the configuration loader (main at start-up, the
// signal thread on reload) and read by every other thread without a lock;
// counters and the health state are changed from several threads. All of
// them are atomics (relaxed: each is a word of its own, no ordering between
// them is relied upon).
//
// Locks (ordinary mutexes; no thread ever holds both):
//   fqdn_list_mutex  the white, black and proceed lists and proceed_count
//   mutex            the pending queries (query_event_list_head and its index)
// The debug file's advisory lock may be taken under either.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include "dns_filter_records.h"
#include "linked_list.h"

inline constexpr int CATEGORY_MAX = 200;
inline constexpr int PROCEED_MAX = 1024;

// ---- settings (configuration file) -----------------------------------------
extern std::atomic<int> category_risk;        // 40
extern char action[16];                       // "pass"; written by the loader, read by its summary
extern std::atomic<int> block;                // 0
extern std::atomic<int> fake_ttl;             // 3600
extern std::atomic<int> logging;              // 0
extern std::atomic<int> kernel_dbg_lvl;       // DNS_FILTER_DBG_LEVEL_NONE
extern std::atomic<int> cloud_cache_size;     // 2 (MiB)
extern std::atomic<int> query_failed_max;     // 50
extern std::atomic<int> bypass_time;          // 10 (minutes)
extern std::atomic<int> proceed;              // 0
extern std::atomic<int> flush_proceed_hour;   // 0
extern std::atomic<int> flush_proceed_min;    // 0
extern std::atomic<int> check_category_idx[CATEGORY_MAX];  // [i]: category i+1 selected
extern std::atomic<int> restart_velkor_cache; // set by a load that changed cloud_cache_size

// ---- statistics -------------------------------------------------------------
extern std::atomic<unsigned> hit_category_count[CATEGORY_MAX];
extern std::atomic<unsigned> total_fqdn_scan;
extern std::atomic<unsigned> hit_white_list_count;
extern std::atomic<unsigned> hit_black_list_count;

// ---- lookup health ----------------------------------------------------------
extern std::atomic<int> connect_status;              // 1 after a non-cached answer
extern std::atomic<int> sustained_failed_req_count;  // consecutive failures
extern std::atomic<int> bypass;                      // 1 while bypassing
extern std::atomic<time_t> bypass_timestamp;         // when the bypass ends
// 1 while a reload has the client down: from its shutdown until an
// initialization succeeds (also across reloads whose every attempt failed).
// Lookups the client refuses meanwhile say nothing about the service.
extern std::atomic<int> client_down;

// ---- channel descriptors (opened by main, 0 when never opened) --------------
extern int recv_req_fd;
extern int send_resp_fd;
extern int config_fd;

// ---- lists and their locks ---------------------------------------------------
extern std::mutex fqdn_list_mutex;
extern std::mutex mutex;  // guards query_event_list_head and query_event_index

// A query waiting for a classification answer.
struct dns_query_t {
  dns_filter_t info;
  list_head list;
};
// The pending queries in arrival order, and the same nodes by packet ID so a
// completion finds its node without a walk. One packet ID may be pending
// more than once; its nodes are told apart by their arrival number, as the
// index keeps no order among equal keys. Guarded by mutex; every node is in
// both.
struct pending_ref {
  uint64_t arrival;
  dns_query_t* node;
};
extern list_head query_event_list_head;
extern std::unordered_multimap<uint32_t, pending_ref> query_event_index;
extern uint64_t query_event_arrivals;  // the arrival number of the next node

// Resets every item to its initial value, freeing the pending queries (tests
// run several daemons' worth of state in one process). Not thread-safe: no
// daemon thread may run.
void daemon_state_reset();
