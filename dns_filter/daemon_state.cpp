#include "daemon_state.h"

#include <cstring>

#include "qv_alloc.h"

std::atomic<int> category_risk{40};
char action[16] = "pass";
std::atomic<int> block{0};
std::atomic<int> fake_ttl{3600};
std::atomic<int> logging{0};
std::atomic<int> kernel_dbg_lvl{DNS_FILTER_DBG_LEVEL_NONE};
std::atomic<int> cloud_cache_size{2};
std::atomic<int> query_failed_max{50};
std::atomic<int> bypass_time{10};
std::atomic<int> proceed{0};
std::atomic<int> flush_proceed_hour{0};
std::atomic<int> flush_proceed_min{0};
std::atomic<int> check_category_idx[CATEGORY_MAX];
std::atomic<int> restart_velkor_cache{0};

std::atomic<unsigned> hit_category_count[CATEGORY_MAX];
std::atomic<unsigned> total_fqdn_scan{0};
std::atomic<unsigned> hit_white_list_count{0};
std::atomic<unsigned> hit_black_list_count{0};

std::atomic<int> connect_status{0};
std::atomic<int> sustained_failed_req_count{0};
std::atomic<int> bypass{0};
std::atomic<time_t> bypass_timestamp{0};
std::atomic<int> client_down{0};

int recv_req_fd = 0;
int send_resp_fd = 0;
int config_fd = 0;

std::mutex fqdn_list_mutex;
std::mutex mutex;
list_head query_event_list_head = {&query_event_list_head, &query_event_list_head};
std::unordered_multimap<uint32_t, pending_ref> query_event_index;
uint64_t query_event_arrivals = 0;

void daemon_state_reset() {
  category_risk = 40;
  std::strcpy(action, "pass");
  block = 0;
  fake_ttl = 3600;
  logging = 0;
  kernel_dbg_lvl = DNS_FILTER_DBG_LEVEL_NONE;
  cloud_cache_size = 2;
  query_failed_max = 50;
  bypass_time = 10;
  proceed = 0;
  flush_proceed_hour = 0;
  flush_proceed_min = 0;
  for (auto& c : check_category_idx) c = 0;
  restart_velkor_cache = 0;
  for (auto& c : hit_category_count) c = 0;
  total_fqdn_scan = 0;
  hit_white_list_count = 0;
  hit_black_list_count = 0;
  connect_status = 0;
  sustained_failed_req_count = 0;
  bypass = 0;
  bypass_timestamp = 0;
  client_down = 0;
  LIST_FOR_EACH_SAFE(pos, tmp, &query_event_list_head) {
    list_del(pos);
    qv_free(LIST_ENTRY(pos, dns_query_t, list));
  }
  query_event_index.clear();
  query_event_arrivals = 0;
  recv_req_fd = send_resp_fd = config_fd = 0;
}
