// What the control thread does with one received datagram, without its
// socket, for the fuzz target and the tests. Not part of the daemon's
// interface: nothing but control.cpp, its tests and its fuzz target include it.
#pragma once

#include <cstddef>

namespace control_internal {

// Handles one datagram of len bytes as the control thread does: the text up
// to its first NUL, cut to CONTROL_CMD_LEN - 1 bytes. Replies go to sockfd
// with the address of the last client received (none before the first, which
// suits a connected socket such as one end of a socketpair). Control thread
// only.
void handle_datagram(int sockfd, const char* data, size_t len);

// The entries on the proceed list (at most PROCEED_MAX). Takes fqdn_list_mutex.
int proceed_list_size();

}  // namespace control_internal
