// Query records through the query thread's read and its decisions: bypass,
// proceed list, white and black list, the pending bound and the lookup. The
// classification client is never initialized, so every lookup is refused at
// once and answered (0, 0), as while the client is down. The first input
// byte sets the state (see the k* flags); the rest is written to the query
// channel in one piece and read back as the query thread does (whole records
// only; a partial record behind them is dropped). Every record must get
// exactly one verdict with its packet ID, a list verdict where an exact list
// entry names it, and no pending query may be left behind.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string_view>

#include "clock.h"
#include "config.h"
#include "control.h"
#include "control_internal.h"
#include "daemon_state.h"
#include "lists.h"
#include "paths.h"
#include "pipeline.h"
#include "pipeline_internal.h"
#include "scratch_root.h"

namespace {

// Records per input: one read's worth of the query thread.
constexpr size_t kBatch = 32;
constexpr time_t kNow = 1'700'000'000;

constexpr uint8_t kBypassRunning = 0x01;  // bypass on, ending in a minute
constexpr uint8_t kBypassOver = 0x02;     // bypass on, its end passed
constexpr uint8_t kProceedFirst = 0x04;   // the first record's client and name on the proceed list
constexpr uint8_t kClientDown = 0x08;     // a reload has the client down

constexpr char kWhite[] = "white.example.com";
constexpr char kBlack[] = "black.example.com";

void check(bool ok) {
  if (!ok) std::abort();
}

void write_file(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  check(out.good());
}

struct Channels {
  int queries[2] = {-1, -1};
  int verdicts[2] = {-1, -1};
  Channels() {
    check(pipe2(queries, O_CLOEXEC) == 0);
    check(pipe2(verdicts, O_CLOEXEC | O_NONBLOCK) == 0);
  }
};

const Channels& setup() {
  static const Channels ch = [] {
    fuzz_scratch_root();
    write_file(dnsf_path(WHT_LIST_FILE), std::string(kWhite) + "\n*.good.example\n");
    write_file(dnsf_path(BLK_LIST_FILE), std::string(kBlack) + "\n*.bad.example\nads*.example\n");
    update_customized_list(WHT_LIST);
    update_customized_list(BLK_LIST);
    daemon_set_clock([] { return kNow; }, nullptr);
    return Channels{};
  }();
  return ch;
}

size_t pending_count() {
  std::lock_guard lock(mutex);
  return query_event_index.size();
}

void decide(const Channels& ch, const dns_filter_t& q, uint8_t flags) {
  const bool bypassing = (flags & kBypassRunning) != 0;
  const bool proceeding = [&] {
    std::lock_guard lock(fqdn_list_mutex);
    return proceed_match(q.mac, q.fqdn) == 1;
  }();
  handle_query(q);

  dns_verdict_t v;
  check(read(ch.verdicts[0], &v, sizeof v) == static_cast<ssize_t>(sizeof v));
  check(read(ch.verdicts[0], &v, 1) < 0);  // exactly one verdict
  check(v.pktid == q.pktid && (v.is_detected == 0 || v.is_detected == 1) && (v.is_bad == 0 || v.is_bad == 1));
  check(strnlen(v.category, sizeof v.category) < sizeof v.category);
  // No lookup is ever answered, so a block can only come from the black list.
  check(v.is_bad == 0 || std::strcmp(v.category, "Blacklist") == 0);
  if (bypassing) {
    check(v.is_detected == 0 && v.is_bad == 0);
  } else if (proceeding || std::strcmp(q.fqdn, kWhite) == 0) {
    check(v.is_detected == 1 && v.is_bad == 0);
  } else if (std::strcmp(q.fqdn, kBlack) == 0) {
    check(v.is_detected == 1 && v.is_bad == 1);
  }
  check(pending_count() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Channels& ch = setup();
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, std::min(size - 1, kBatch * sizeof(dns_filter_t)));
  const size_t whole = bytes.size() / sizeof(dns_filter_t);
  // The query thread waits for a whole record; a read of less would block.
  if (whole == 0) return 0;

  daemon_state_reset();
  recv_req_fd = ch.queries[0];
  send_resp_fd = ch.verdicts[1];
  update_check_category_idx("all");
  if ((flags & (kBypassRunning | kBypassOver)) != 0) {
    bypass = 1;
    bypass_timestamp = (flags & kBypassRunning) != 0 ? kNow + 60 : kNow - 1;
  }
  client_down = (flags & kClientDown) != 0 ? 1 : 0;
  clear_proceed();

  check(write(ch.queries[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
  dns_filter_t recs[kBatch];
  check(pipeline_internal::read_queries(recs, kBatch) == whole);
  for (size_t i = 0; i < whole; ++i) {
    // What was read is what was written, but for the texts' forced ends.
    dns_filter_t expected;
    std::memcpy(&expected, bytes.data() + i * sizeof expected, sizeof expected);
    expected.ip_addr[sizeof expected.ip_addr - 1] = '\0';
    expected.fqdn[sizeof expected.fqdn - 1] = '\0';
    check(std::memcmp(&expected, &recs[i], offsetof(dns_filter_t, fqdn) + sizeof expected.fqdn) == 0);
  }
  if ((flags & kProceedFirst) != 0) {
    char mac[18];
    std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", recs[0].mac[0], recs[0].mac[1], recs[0].mac[2],
                  recs[0].mac[3], recs[0].mac[4], recs[0].mac[5]);
    add_proceed_node(-1, mac, recs[0].fqdn);  // its reply goes nowhere
  }
  for (size_t i = 0; i < whole; ++i) decide(ch, recs[i], flags);
  return 0;
}
