#include "daemon_state.h"

#include <memory>
#include <new>

#include "list_index.h"
#include "qv_alloc.h"

FqdnLists::~FqdnLists() {
  LIST_FOR_EACH_SAFE(pos, tmp, &proceed_list_head) {
    list_del(pos);
    delete LIST_ENTRY(pos, bypass_t, list);
  }
}

void PendingQueries::clear() {
  LIST_FOR_EACH_SAFE(pos, tmp, &query_event_list_head) {
    list_del(pos);
    qv_free(LIST_ENTRY(pos, dns_query_t, list));
  }
  query_event_index.clear();
  query_event_arrivals = 0;
}

DaemonState& daemon_state() {
  // Never destroyed: the service threads and the client's workers may still
  // use it while the process exits.
  alignas(DaemonState) static unsigned char storage[sizeof(DaemonState)];
  static DaemonState* const state = new (storage) DaemonState;
  return *state;
}

namespace {

// Builds a part of the state anew in its place: its initial values are
// written once, in its declaration.
template <typename T>
void renew(T& part) {
  std::destroy_at(&part);
  std::construct_at(&part);
}

}  // namespace

void daemon_state_reset() {
  DaemonState& s = daemon_state();
  renew(s.settings);
  renew(s.stats);
  renew(s.health);
  renew(s.channels);
  s.mutex.lock()->clear();
}
