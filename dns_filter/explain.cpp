/*
 * Replays a query's decision for one name against the shared daemon state and turns each step into
 * one reply line. It reads the settings and health atomics relaxed, holds the list mutex only for
 * the proceed and list lookups, and asks the client only for its local answer. The optional
 * verdict keeps the first step that decides; later steps still add their lines but cannot replace
 * it. line_of formats each line and cuts it to one control reply, and the small helpers render the
 * MAC address, the selected categories and the answer's source.
 */
#include "explain.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "control.h"
#include "daemon_state.h"
#include "lists.h"
#include "pipeline.h"
#include "qvcsdk.h"

namespace {

constexpr size_t kLineMax = CONTROL_REPLY_LEN - 1;
constexpr char kCut[] = "...";

std::string line_of(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string line_of(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  // vsnprintf returns the length the whole text would need, which can exceed the buffer, so the
  // copy takes at most the 1023 characters actually written; a negative return (an encoding error)
  // yields an empty line.
  const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::string line(buf, n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
  // sizeof kCut counts the terminator, so 3 characters are kept back: the cut line is kLineMax - 3
  // characters plus "...", exactly kLineMax long.
  if (line.size() > kLineMax) line = line.substr(0, kLineMax - (sizeof kCut - 1)) + kCut;
  return line;
}

std::string mac_text(const unsigned char* mac) {
  // Six bytes as two hex digits each with five colons: 17 characters plus the terminator.
  char buf[18];
  (void)std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return buf;
}

// "7,12,20", or "none", or "all".
std::string selected_categories(const FilterSettings& settings) {
  std::string out;
  int count = 0;
  for (int i = 0; i < CATEGORY_MAX; ++i) {
    // Only a slot holding exactly 1 counts as selected; slots are shown 1-based, so set slots 6,
    // 11 and 19 give "7,12,20".
    if (settings.check_category_idx[i].load(std::memory_order_relaxed) != 1) continue;
    if (!out.empty()) out += ',';
    out += std::to_string(i + 1);
    ++count;
  }
  // Checked before the empty case: when every slot is set the list built in out is dropped for
  // "all".
  if (count == CATEGORY_MAX) return "all";
  return count == 0 ? "none" : out;
}

const char* source_of(uint8_t flags) {
  // The flags are tested in a fixed order: real-time update wins over database, database over
  // cache; no flag set means a local source.
  if ((flags & QV_FLAG_RTU) != 0) return "real-time update";
  if ((flags & QV_FLAG_DB) != 0) return "database";
  if ((flags & QV_FLAG_CACHED) != 0) return "cache";
  return "local source";
}

// Holds a list step's label and its first matching entry by value, so the lines can be formatted
// after the list mutex is released.
struct ListHit {
  const char* step;
  std::optional<customized_list_entry> entry;
};

}  // namespace

std::vector<std::string> explain_decision(const char* fqdn, const unsigned char* mac) {
  DaemonState& state = daemon_state();
  const FilterSettings& settings = state.settings;
  const LookupHealth& health = state.health;
  std::vector<std::string> out;
  std::optional<std::string> verdict;  // the first step that decides

  const time_t now = state.clock.now();
  const time_t until = health.bypass_timestamp.load(std::memory_order_relaxed);
  // Bypass decides only while the flag is 1 and its end time is still ahead of the clock.
  if (health.bypass.load(std::memory_order_relaxed) == 1 && until > now) {
    out.push_back(line_of("bypass: on for %lld s more (the service kept failing): every name passes unchecked",
                          static_cast<long long>(until - now)));
    verdict = "verdict: pass (bypass)";
  } else if (health.bypass.load(std::memory_order_relaxed) == 1) {
    // The flag stays at 1 after its end time until a query clears it; this read leaves it set and
    // decides nothing.
    out.push_back(line_of("bypass: over; the next query ends it"));
  } else {
    out.push_back("bypass: off");
  }

  bool proceed_hit = false;
  ListHit lists[] = {{"white list", std::nullopt}, {"black list", std::nullopt}};
  {
    // One lock covers all three reads, so proceed, white list and black list come from the same
    // state of the lists.
    const auto held = state.fqdn_list_mutex.lock();
    if (mac != nullptr) proceed_hit = proceed_match(*held, mac, fqdn) != 0;
    lists[0].entry = customized_list_first_match(*held, WHT_LIST, fqdn);
    lists[1].entry = customized_list_first_match(*held, BLK_LIST, fqdn);
  }
  if (mac == nullptr) {
    out.push_back("proceed: no client MAC given, not checked");
  } else if (proceed_hit) {
    out.push_back(line_of("proceed: %s has a proceed entry for this name", mac_text(mac).c_str()));
    if (!verdict) verdict = "verdict: pass (proceed entry)";
  } else {
    out.push_back(line_of("proceed: no entry for %s", mac_text(mac).c_str()));
  }
  for (const ListHit& l : lists) {
    if (l.entry) {
      out.push_back(line_of("%s: line %u: %s", l.step, l.entry->line, l.entry->text.c_str()));
      if (!verdict) {
        // The white list is the first array element, so the address comparison tells the two steps
        // apart; a black list hit blocks only when the block setting is nonzero.
        verdict = &l == &lists[0] ? "verdict: pass (white list)"
                                  : (settings.block.load(std::memory_order_relaxed) != 0
                                         ? "verdict: block (black list, category Blacklist)"
                                         : "verdict: pass (black list, but Action=pass lets it through)");
      }
    } else {
      out.push_back(line_of("%s: no entry matches", l.step));
    }
  }

  const int risk = settings.category_risk.load(std::memory_order_relaxed);
  // The client's local sources only, in the order a query tries them; no
  // cloud call, nothing queued. The client offers no read that leaves its
  // own statistics alone: a cached answer found here counts as one cache hit
  // in what it reports to the service. Nor does it publish a cached answer's
  // remaining lifetime, so that is not shown.
  auto req = std::make_unique<qv_url_request>();
  const bool down = health.client_down.load(std::memory_order_relaxed) != 0;
  // When the client is down the lookup is never made, so no cache hit is counted then.
  const bool known = !down && qv_cache_db_lookup(req.get(), fqdn) == 1;
  if (down) {
    out.push_back("local answer: none, the client is restarting");
    if (!verdict) verdict = "verdict: pass (the client is down for a restart)";
  } else if (!known && req->url[0] == '\0') {
    out.push_back("local answer: none, the client does not take this name");
    if (!verdict) verdict = "verdict: pass (a name the client refuses)";
  } else if (!known) {
    out.push_back("local answer: not known locally");
    if (!verdict) verdict = "verdict: unknown: a query would ask the service";
  } else {
    std::string cats;
    for (const qv_cc& cc : req->data.cc) {
      // The category array ends at the first zero category; two entries render as "7 (confidence
      // 90), 12 (confidence 40)".
      if (cc.category == 0) break;
      cats += (cats.empty() ? "" : ", ") + std::to_string(cc.category) + " (confidence " +
              std::to_string(cc.confidence) + ")";
    }
    out.push_back(line_of("local answer: %s for %s, score %u, categories %s", source_of(req->data.flags),
                          req->lcp, req->data.score, cats.empty() ? "none" : cats.c_str()));
    if (!verdict) {
      // blocking_category gives 0 when no selected category qualifies at the current risk level,
      // otherwise the category that blocks.
      const int c = blocking_category(req->data);
      if (c == 0) {
        verdict = line_of("verdict: pass (no selected category with score %u <= risk level %d)", req->data.score,
                          risk);
      } else if (settings.block.load(std::memory_order_relaxed) != 0) {
        verdict = line_of("verdict: block (category %d, score %u <= risk level %d)", c, req->data.score, risk);
      } else {
        verdict = line_of("verdict: pass (category %d is bad, but Action=pass lets it through)", c);
      }
    }
  }
  out.push_back(line_of("selected: risk level %d, action %s, categories %s", risk,
                        settings.block.load(std::memory_order_relaxed) != 0 ? "block" : "pass",
                        selected_categories(settings).c_str()));
  // Every branch of the local answer step sets the verdict if no earlier step did, so it always
  // holds a value here.
  out.push_back(*verdict);
  return out;
}
