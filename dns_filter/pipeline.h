// The query channel and the verdict pipeline: the query thread with its
// decision order (bypass, proceed list, white list, black list, lookup), the
// pending-query list, lookup submission and completion with the verdict
// rule, and the lookup-health state that switches to a timed fail-open bypass
// while the classification service keeps failing.
#pragma once

#include <cstdint>

#include "qvcsdk.h"

inline constexpr char ID_NAME_TABLE[] = "/etc/kestrin/security/dns_filter/id_name_table";

enum cloud_reponse_type : int { RESET = 0, SUCCESS = 1, FAIL = 2 };

// Query thread entry (argument ignored); reads query records for ever.
void* recv_dns_req(void* argv);

// Submits one lookup for url tagged with pktid; when the client refuses it,
// answers (0, 0) at once. The pending node for pktid must already be queued.
void lookup_url_single(const char* url, uint32_t pktid);
inline void lookup_url(const char* url, uint32_t pktid) { lookup_url_single(url, pktid); }

// The completion handed to qv_lookup: computes and writes the verdict, feeds
// the health state, removes the pending node and frees the request.
void lookup_callback(qv_url_request* req, int rc);

// Removes the oldest pending query with this packet ID (is_bad unused).
void release_query_node(uint32_t pktid, int is_bad);

// Feeds one event into the lookup-health state. Any thread.
void check_failed_req_count(cloud_reponse_type type);

// Writes the debug line describing an answered request.
void print_req(const qv_url_request* req);

// Writes "[%d]Send result to kernel, ..." and one 76-byte verdict record.
void send_verdict(uint32_t pktid, int is_detected, int is_bad, const char* category);

// Appends a pending node for the query (under mutex).
void queue_pending(const struct dns_filter_t& query);

// Collects the packet IDs and names of every pending query (under mutex), then
// submits each again after unlocking. Used by the reload.
void resubmit_pending();
