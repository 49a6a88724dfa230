// Stand-in for the platform's event-log library: the record the daemon hands
// over, and keslog2(), which appends one text line per record to
// "/var/log/keslog.log" under this library's own root prefix.
//
// Root prefix: the library does not know the daemon's paths. A process sets it
// once with keslog_set_root() before its threads start (the daemon's main does
// so right after choosing its own root); without that the environment variable
// KESLOG_ROOT is used, and without that the real path.
#pragma once

#include <netinet/in.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

// Values the DNS filter daemon sets.
inline constexpr uint8_t KESLOG_SRC_DNS_FILTER = 79;
inline constexpr uint8_t KESLOG_FAC_DNS_FILTER = 79;
// Priorities are the syslog levels.
inline constexpr uint8_t KESLOG_PRI_INFO = 6;

inline constexpr size_t KESLOG_MESSAGE_LEN = 1024;

struct keslog_traffic_log {
  uint32_t duration;
  uint32_t sent;
  uint32_t received;
  char dir[98];
  uint16_t proto;
  char proto_name[16];
  char client_mac[20];
};

// The platform names the first member of the next two records "class", which
// C++ reserves.
struct keslog_idp_log {
  char class_[32];
  char act[16];
  uint32_t sid;
  char ob[16];
  char ob_mac[16];
};

struct keslog_firewall_log {
  char class_[32];
  char ob[16];
  char ob_mac[16];
  char dir[66];
  uint16_t proto;
  char proto_name[16];
};

// One event, exactly as the platform library lays it out (native byte order).
// message is NUL-terminated text; keslog2 never reads past its 1024 bytes.
struct keslog_entry {
  in6_addr srcip6;
  in6_addr dstip6;
  uint32_t srcip;
  uint32_t dstip;
  uint16_t sport;
  uint16_t dport;
  char message[KESLOG_MESSAGE_LEN];
  char note[32];
  char username[64];
  char srciface[16];
  char dstiface[16];
  char proto_name[16];
  union {
    keslog_traffic_log traffic_log;
    keslog_idp_log idp_log;
    keslog_firewall_log firewall_log;
  } u;
  uint8_t source;
  uint8_t facility;
  uint8_t priority;
  uint8_t padding;  // the platform's "__padding"; a reserved name in C++
  time_t timestamp;
  timeval tv;
  uint16_t count;
  int32_t need_mail;
  int32_t force_alert;
  int32_t debug;
  int32_t no_suppress;
  int32_t flags;
  uint32_t csum;
};

static_assert(sizeof(time_t) == 8, "the record carries a 64-bit time_t");
static_assert(sizeof(timeval) == 16, "the record carries two 64-bit words for tv");
static_assert(sizeof(in6_addr) == 16);
static_assert(sizeof(keslog_traffic_log) == 148);
static_assert(offsetof(keslog_traffic_log, dir) == 12);
static_assert(offsetof(keslog_traffic_log, proto) == 110);
static_assert(offsetof(keslog_traffic_log, proto_name) == 112);
static_assert(offsetof(keslog_traffic_log, client_mac) == 128);
static_assert(sizeof(keslog_idp_log) == 84);
static_assert(offsetof(keslog_idp_log, act) == 32);
static_assert(offsetof(keslog_idp_log, sid) == 48);
static_assert(offsetof(keslog_idp_log, ob) == 52);
static_assert(offsetof(keslog_idp_log, ob_mac) == 68);
static_assert(sizeof(keslog_firewall_log) == 148);
static_assert(offsetof(keslog_firewall_log, ob) == 32);
static_assert(offsetof(keslog_firewall_log, ob_mac) == 48);
static_assert(offsetof(keslog_firewall_log, dir) == 64);
static_assert(offsetof(keslog_firewall_log, proto) == 130);
static_assert(offsetof(keslog_firewall_log, proto_name) == 132);
static_assert(sizeof(keslog_entry::u) == 148);

static_assert(sizeof(keslog_entry) == 1424);
static_assert(offsetof(keslog_entry, srcip6) == 0);
static_assert(offsetof(keslog_entry, dstip6) == 16);
static_assert(offsetof(keslog_entry, srcip) == 32);
static_assert(offsetof(keslog_entry, dstip) == 36);
static_assert(offsetof(keslog_entry, sport) == 40);
static_assert(offsetof(keslog_entry, dport) == 42);
static_assert(offsetof(keslog_entry, message) == 44);
static_assert(offsetof(keslog_entry, note) == 1068);
static_assert(offsetof(keslog_entry, username) == 1100);
static_assert(offsetof(keslog_entry, srciface) == 1164);
static_assert(offsetof(keslog_entry, dstiface) == 1180);
static_assert(offsetof(keslog_entry, proto_name) == 1196);
static_assert(offsetof(keslog_entry, u) == 1212);
static_assert(offsetof(keslog_entry, source) == 1360);
static_assert(offsetof(keslog_entry, facility) == 1361);
static_assert(offsetof(keslog_entry, priority) == 1362);
static_assert(offsetof(keslog_entry, padding) == 1363);
static_assert(offsetof(keslog_entry, timestamp) == 1368);
static_assert(offsetof(keslog_entry, tv) == 1376);
static_assert(offsetof(keslog_entry, count) == 1392);
static_assert(offsetof(keslog_entry, need_mail) == 1396);
static_assert(offsetof(keslog_entry, force_alert) == 1400);
static_assert(offsetof(keslog_entry, debug) == 1404);
static_assert(offsetof(keslog_entry, no_suppress) == 1408);
static_assert(offsetof(keslog_entry, flags) == 1412);
static_assert(offsetof(keslog_entry, csum) == 1416);

// Appends "<priority> <message>\n" to "/var/log/keslog.log" under the root,
// creating the folder when missing. Line breaks inside the message become
// spaces, so one record is always one line. flags is ignored (callers pass 0).
// 0 when the line was written, -1 otherwise (null entry, folder or file not
// writable). Callable from any thread; the record is only read.
int keslog2(const keslog_entry* entry, int flags);

// Sets the root prefix (a folder; "" for none; nullptr to go back to
// KESLOG_ROOT or none). Copies the text. Thread-safe, but meant to be called
// once before the process's threads start.
void keslog_set_root(const char* dir);

// Sees every record handed to keslog2 before it is written (nullptr: none).
// For tests, which check the record a caller built.
using keslog_observer = void (*)(const keslog_entry* entry);
void keslog_set_observer(keslog_observer observer);
