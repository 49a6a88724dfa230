// The stand-in for the kernel DNS-filter module: a DNS forwarder that holds
// each client query, asks the daemon about its name through the channel
// FIFOs, and answers by the daemon's verdict and the daemon's settings.
//
//   query in --> held, query record to the daemon --> verdict back:
//     bad while the settings say block --> fake answer (settings' TTL)
//     anything else                    --> forwarded upstream, answer relayed
//   no verdict in time, or too many held --> forwarded (fail open)
//
// Everything runs on one thread in one epoll loop; nothing blocks.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include "log_sink.h"
#include "net.h"

namespace kmod {

struct KmodOptions {
  std::string root;  // prefix of every absolute path ("" for none)
  Endpoint listen;
  Endpoint upstream;
  std::chrono::milliseconds verdict_timeout{2000};
  std::chrono::milliseconds upstream_timeout{3000};
  std::array<uint8_t, 4> block_ipv4{};   // the A answer for a blocked name
  std::array<uint8_t, 16> block_ipv6{};  // the AAAA answer
  size_t max_held = 4096;
  // When set, the blocked-query lines go here (without their time stamp:
  // syslog gives each line its own) instead of to KMOD_LOG_PATH.
  LogSink* blocked_sink = nullptr;
};

// Bytes of held queries at once, whatever --max-held allows: 4096 queries of
// 512 bytes, a generous size for a real query. Beyond, a query is forwarded
// at once, unasked.
inline constexpr size_t KMOD_MAX_HELD_BYTES = 2u << 20;
// Query records waiting for room in the channel while the daemon does not
// read (the channel itself holds about 3,000 more). The daemon is then far
// behind; a query beyond is forwarded at once, unasked, rather than held for
// a verdict that would come too late.
inline constexpr size_t KMOD_MAX_BACKLOG = 256;

// The log of blocked queries (when the settings turn logging on), under the root.
inline constexpr char KMOD_LOG_PATH[] = "/var/log/dns_filter_kmod.log";

// Makes the channel files (when missing), opens them, binds the listen
// address and opens the upstream socket, then serves until SIGINT or
// SIGTERM. Returns the exit status: 0 after a signal, 1 when start-up failed
// (with the reason on standard error).
int run_forwarder(const KmodOptions& opts);

}  // namespace kmod
