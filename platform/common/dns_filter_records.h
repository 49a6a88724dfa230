// The records that pass between the daemon and the kernel DNS-filter module.
// Both run on the same machine, so integers are in its native byte order.
// One read or write of exactly the record size carries one record.
#pragma once

#include <cstddef>
#include <cstdint>

// A held query, read from the query channel.
struct dns_filter_t {
  uint32_t pktid;        // the module's identifier of the held query
  char ip_addr[64];      // client IP address, NUL-terminated text
  unsigned char mac[6];  // client MAC address, raw bytes
  char fqdn[256];        // queried domain name, NUL-terminated text
  // 2 bytes of padding: ignored
};
static_assert(sizeof(dns_filter_t) == 332);
static_assert(offsetof(dns_filter_t, pktid) == 0);
static_assert(offsetof(dns_filter_t, ip_addr) == 4);
static_assert(offsetof(dns_filter_t, mac) == 68);
static_assert(offsetof(dns_filter_t, fqdn) == 74);

// A verdict, written to the verdict channel.
struct dns_verdict_t {
  uint32_t pktid;
  int32_t is_detected;  // 1: the daemon reached a verdict; 0: pass without one
  int32_t is_bad;       // 1: block
  char category[64];    // "Blacklist", a category name or number; empty for none
};
static_assert(sizeof(dns_verdict_t) == 76);
static_assert(offsetof(dns_verdict_t, is_detected) == 4);
static_assert(offsetof(dns_verdict_t, is_bad) == 8);
static_assert(offsetof(dns_verdict_t, category) == 12);

// The module's settings: the text "%d %d %d %d" (fake_ttl, logging, block,
// kernel_dbg_lvl), NUL-terminated, in a 16-byte record.
inline constexpr size_t DNS_FILTER_CONFIG_LEN = 16;
struct dns_filter_config_t {
  char text[DNS_FILTER_CONFIG_LEN];
};
static_assert(sizeof(dns_filter_config_t) == 16);

// Kernel module debug levels.
enum : int {
  DNS_FILTER_DBG_LEVEL_NONE = 0,
  DNS_FILTER_DBG_LEVEL_ERROR = 1,
  DNS_FILTER_DBG_LEVEL_WARN = 2,
  DNS_FILTER_DBG_LEVEL_INFO = 3,
};

// The channel files the module offers.
inline constexpr char DNS_REQ_PATH[] = "/proc/dns/dns_req";
inline constexpr char DNS_RESP_PATH[] = "/proc/dns/dns_resp";
inline constexpr char DNS_CONFIG_PATH[] = "/proc/dns/config";
