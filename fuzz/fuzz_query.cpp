// Query records through the query thread's read and its decisions: bypass,
// proceed list, white and black list, the pending bound and the lookup; or
// through a completion and the verdict rule. The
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
#include <string>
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
#include "qv_alloc.h"
#include "scratch_root.h"

namespace {

// Records per input: one read's worth of the query thread.
constexpr size_t kBatch = 32;
constexpr time_t kNow = 1'700'000'000;

constexpr uint8_t kBypassRunning = 0x01;  // bypass on, ending in a minute
constexpr uint8_t kBypassOver = 0x02;     // bypass on, its end passed
constexpr uint8_t kProceedFirst = 0x04;   // the first record's client and name on the proceed list
constexpr uint8_t kClientDown = 0x08;     // a reload has the client down
// Each record is queued and answered by a completion built from the first
// bytes of its ip_addr field (see answer_of) instead of going through the
// decisions: the verdict rule and the completion's bookkeeping.
constexpr uint8_t kAnswered = 0x10;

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

size_t pending_count() { return daemon_state().mutex.lock()->query_event_index.size(); }

void decide(const Channels& ch, const dns_filter_t& q, uint8_t flags) {
  const bool bypassing = (flags & kBypassRunning) != 0;
  const bool proceeding = [&] {
    const auto held = daemon_state().fqdn_list_mutex.lock();
    return proceed_match(*held, q.mac, q.fqdn) == 1;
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

// The completion the client would hand over for q: ip_addr[0] odd means no
// answer (rc -1); else ip_addr[1..10] are the five category/confidence
// pairs, [11] the score, [12] the flags.
qv_url_request* answer_of(const dns_filter_t& q, int* rc) {
  auto* req = static_cast<qv_url_request*>(qv_calloc(1, sizeof(qv_url_request)));
  check(req != nullptr);
  std::snprintf(req->url, sizeof req->url, "%s", q.fqdn);
  req->serial = q.pktid;
  const auto* b = reinterpret_cast<const uint8_t*>(q.ip_addr);
  *rc = (b[0] & 1) != 0 ? -1 : 0;
  if (*rc == 0) {
    req->status = 1;
    for (int i = 0; i < QV_MAX_CATCONF; ++i) req->data.cc[i] = {b[1 + 2 * i], b[2 + 2 * i]};
    req->data.score = b[11];
    req->data.flags = b[12];
  }
  return req;
}

// The verdict rule, written plainly: the first category of the answer,
// before an empty slot, that is selected, with the score at most the risk.
int expected_category(const qv_url_request& req) {
  for (const qv_cc& cc : req.data.cc) {
    if (cc.category == 0) return 0;
    if (cc.category <= CATEGORY_MAX && daemon_state().settings.check_category_idx[cc.category - 1] == 1 &&
        req.data.score <= daemon_state().settings.category_risk) {
      return cc.category;
    }
  }
  return 0;
}

void answer(const Channels& ch, const dns_filter_t& q) {
  int rc = 0;
  qv_url_request* req = answer_of(q, &rc);
  const int category = rc == 0 ? expected_category(*req) : 0;
  check(queue_pending(q));
  lookup_callback(req, rc);  // frees req

  dns_verdict_t v;
  check(read(ch.verdicts[0], &v, sizeof v) == static_cast<ssize_t>(sizeof v));
  check(read(ch.verdicts[0], &v, 1) < 0);
  check(v.pktid == q.pktid && v.is_detected == (rc == 0 ? 1 : 0) && v.is_bad == (category != 0 ? 1 : 0));
  check(category == 0 ? v.category[0] == '\0' : std::to_string(category) == v.category);
  check(pending_count() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Channels& ch = setup();
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1,
                               std::min(size - 1, kBatch * sizeof(dns_filter_t)));
  const size_t whole = bytes.size() / sizeof(dns_filter_t);
  // The query thread waits for a whole record; a read of less would block.
  if (whole == 0) return 0;

  daemon_state_reset();
  daemon_state().channels.recv_req_fd = ch.queries[0];
  daemon_state().channels.send_resp_fd = ch.verdicts[1];
  // Every other category, so that the rule's selection matters.
  static const std::string kSelection = [] {
    std::string list;
    for (int c = 1; c <= CATEGORY_MAX; c += 2) list += std::to_string(c) + ",";
    return list;
  }();
  update_check_category_idx(kSelection.c_str());
  if ((flags & (kBypassRunning | kBypassOver)) != 0) {
    daemon_state().health.bypass = 1;
    daemon_state().health.bypass_timestamp = (flags & kBypassRunning) != 0 ? kNow + 60 : kNow - 1;
  }
  daemon_state().health.client_down = (flags & kClientDown) != 0 ? 1 : 0;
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
  for (size_t i = 0; i < whole; ++i) {
    if ((flags & kAnswered) != 0) {
      answer(ch, recs[i]);
    } else {
      decide(ch, recs[i], flags);
    }
  }
  return 0;
}
