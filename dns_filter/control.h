// The control socket "/tmp/dns_filterd_tool.sock" (Unix datagrams) with its
// four commands and "explain", the statistics replies, and the proceed list.
#pragma once

// The lists the proceed entries live in (daemon_state.h).
struct FqdnLists;

inline constexpr char CONTROL_SOCKET[] = "/tmp/dns_filterd_tool.sock";
inline constexpr int CONTROL_REPLY_LEN = 128;
inline constexpr int CONTROL_CMD_LEN = 512;

// Control thread entry (argument ignored); returns only when the socket fails
// (cannot be made, its path does not fit a socket address, bind or chmod
// fails, a receive fails). The socket file is owner-only (0600): whoever can
// write to it commands the daemon. A command is cut to 511 bytes and each
// argument word to its field; a reply waits about a second at most for a
// client that does not read, then the command is given up.
void* recv_event(void* argv);

// Sends the statistics replies for stats_type. The last send's result;
// negative when a send failed.
int get_statistic(int sockfd, const char* stats_type);

// Adds one proceed entry (dropping the oldest beyond PROCEED_MAX) and replies
// "success".
void add_proceed_node(int sockfd, const char* sta_mac, const char* proceed_fqdn);

// Empties the proceed list. Takes fqdn_list_mutex.
void clear_proceed();

// Sets the kernel debug level from its word, writes the settings record and
// replies; an unknown word changes nothing.
void set_kernel_dbg_lvl(int sockfd, const char* dbg_lvl);

// Six groups of two hex digits at positions 3i, 3i+1; never reads past the
// text's end (missing groups give 0).
void str2mac(const char* str, unsigned char* mac);

// 1 when the proceed list holds this MAC and exactly this name. lists: held
// through fqdn_list_mutex.
int proceed_match(const FqdnLists& lists, const unsigned char mac[6], const char* fqdn);
