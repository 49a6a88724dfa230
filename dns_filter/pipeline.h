// The query channel and the verdict pipeline: the query thread with its
// decision order (bypass, proceed list, white list, black list, lookup), the
// pending-query list, lookup submission and completion with the verdict
// rule, and the lookup-health state that switches to a timed fail-open bypass
// while the classification service keeps failing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dns_filter_records.h"
#include "qvcsdk.h"

inline constexpr char ID_NAME_TABLE[] = "/etc/kestrin/security/dns_filter/id_name_table";

// The most queries the daemon keeps pending (one client request each). The
// module holds at most 4096 queries at once (the stand-in's --max-held) and
// lets each go unanswered after its verdict time-out (2 s): a query beyond
// 4096 pending means the service is answering slower than the module is
// willing to wait, and the oldest pending ones have been let go already. A
// query beyond the bound gets the fail-open verdict (0, 0) at once, what the
// module would do at its time-out anyway, instead of growing the pending list
// and the client's request queue without limit. The client's queue holds
// one request per pending query, so it is bounded by this too (twice this
// for a moment after a reload resubmits every pending query).
inline constexpr size_t PENDING_MAX = 4096;

enum cloud_reponse_type : int { RESET = 0, SUCCESS = 1, FAIL = 2 };

// Query thread entry (argument ignored); reads query records for ever,
// several whole records per read when several are waiting. A read error or
// the channel's end of file pauses the thread briefly (a debug line at most
// every 10 s) rather than spinning; the bytes of a read beyond its last
// whole record are dropped with a debug line.
void* recv_dns_req(void* argv);

// Decides one query record: bypass, proceed, white and black list, or a
// lookup (the query thread's work for each record read).
void handle_query(const dns_filter_t& q);

// Submits one lookup for url tagged with pktid; when the client refuses it,
// answers (0, 0) at once (counted as a failure unless the name was invalid or
// the client is down for a restart). The pending node for pktid must already
// be queued: the completion may run before qv_lookup returns, on this thread.
void lookup_url_single(const char* url, uint32_t pktid);

// The completion handed to qv_lookup: computes and writes the verdict, feeds
// the health state, removes the pending node and frees the request. Runs on a
// client thread, or on the submitting thread inside qv_lookup (an answer the
// client has at hand); it takes no lock its submitters hold.
void lookup_callback(qv_url_request* req, int rc);

// Removes the oldest pending query with this packet ID; constant time however
// many are pending.
void release_query_node(uint32_t pktid);

// Feeds one event into the lookup-health state. Any thread.
void check_failed_req_count(cloud_reponse_type type);

// The category that makes an answer bad: the first of its categories (in
// the answer's order) that is selected while the answer's score is at most
// the risk level; 0 when none does. Changes nothing.
int blocking_category(const qv_url_data& data);

// Writes the debug line describing an answered request.
void print_req(const qv_url_request* req);

// Writes "[%d]Send result to kernel, ..." and one 76-byte verdict record,
// the calling thread's collected debug lines first.
void send_verdict(uint32_t pktid, int is_detected, int is_bad, const char* category);

// Appends a pending node for the query (under mutex). False, and nothing
// queued, when PENDING_MAX queries are pending already. (A node that cannot
// be allocated is not queued either, but true: the completion still writes
// its verdict.)
bool queue_pending(const dns_filter_t& query);

// Collects the packet IDs and names of every pending query (under mutex), then
// submits each again after unlocking. Used by the reload.
void resubmit_pending();
