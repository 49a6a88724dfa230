// The query thread's read of the query channel, for the fuzz target and the
// tests. Not part of the daemon's interface: nothing but pipeline.cpp, its
// tests and its fuzz target include it.
#pragma once

#include <cstddef>

#include "dns_filter_records.h"

namespace pipeline_internal {

// Whole query records from recv_req_fd into recs (at most max), as many as
// one read gives, each text field made to end inside its field; the bytes of
// the read beyond its last whole record are dropped with a debug line. Waits
// until a read gives at least one whole record (a read error or end of file
// pauses and reads again). Query thread only.
size_t read_queries(dns_filter_t* recs, size_t max);

}  // namespace pipeline_internal
