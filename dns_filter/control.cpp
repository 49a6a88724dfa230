/*
 * Runs the daemon's control thread. recv_event binds an owner-only Unix datagram socket and, for
 * each datagram, records the sender's address in the shared ControlClient before the text reaches
 * handle_command, so every reply sent while that command runs goes back to that sender.
 * handle_command picks the handler by the leading word, cuts the argument words into fixed buffers
 * and calls the statistics, proceed, debug-level or explain handler. The proceed list lives in
 * FqdnLists under fqdn_list_mutex: add_proceed_node appends at the tail and drops the head when
 * full, clear_proceed empties it, and proceed_match reads it under a lock its caller already
 * holds.
 */
#include "control.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "config.h"
#include "control_internal.h"
#include "daemon_state.h"
#include "debug.h"
#include "errno_text.h"
#include "explain.h"
#include "paths.h"
#include "unique_fd.h"

namespace {

// A client that stops reading may hold a reply this long; the kernel queues
// only a few datagrams for a receiver, so replies must be able to wait.
constexpr timeval kReplyTimeout = {1, 0};

// Argument buffer sizes include the NUL: 18 holds a 17-character "aa:bb:cc:dd:ee:ff", and 256
// matches bypass_t::fqdn.
constexpr size_t STATS_TYPE_LEN = 16;
constexpr size_t MAC_TEXT_LEN = 18;
constexpr size_t FQDN_LEN = 256;
// Seven characters and a NUL, more than the longest level word ("error", five letters).
constexpr size_t DBG_LVL_LEN = 8;


// Sends one 128-byte reply holding text to the current client.
ssize_t send_reply(int sockfd, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
ssize_t send_reply(int sockfd, const char* fmt, ...) {
  const ControlClient& client = daemon_state().control_client;
  // Zeroed, so the whole 128 bytes always go out and text longer than 127 characters is cut by
  // vsnprintf.
  char reply[CONTROL_REPLY_LEN] = {};
  va_list ap;
  va_start(ap, fmt);
  (void)std::vsnprintf(reply, sizeof reply, fmt, ap);
  va_end(ap);
  // Goes to the address of the command received last, so it is only meaningful while that command
  // is being handled.
  return sendto(sockfd, reply, sizeof reply, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&client.cli_addr),
                client.cli_addr_len);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The next white-space separated word of text; empty at the end.
std::string_view next_word(std::string_view& text) {
  // Leading blanks are skipped; for example, "  proceed aa" gives "proceed" and leaves " aa" in
  // text.
  size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  size_t end = i;
  while (end < text.size() && !is_space(text[end])) ++end;
  const std::string_view word = text.substr(i, end - i);
  text.remove_prefix(end);
  return word;
}

// The command's arguments: the words after the first, each cut to fit its
// buffer (a word too long is cut, and its rest does not spill into the
// next argument). False when fewer than count words follow.
template <size_t... Sizes>
bool take_args(std::string_view text, char (&... out)[Sizes]) {
  // Skips the command word, which handle_command has already matched.
  next_word(text);  // the command
  bool complete = true;
  auto take = [&](char* buf, size_t size) {
    const std::string_view word = next_word(text);
    // A missing word still stores an empty string, so every buffer ends in a NUL even when false
    // is returned.
    if (word.empty()) complete = false;
    // Keeps size - 1 bytes; a 20-character MAC word in an 18-byte buffer keeps its first 17.
    const size_t n = std::min(word.size(), size - 1);
    std::memcpy(buf, word.data(), n);
    buf[n] = '\0';
  };
  (take(out, Sizes), ...);
  return complete;
}

// The unique_ptr takes the node and deletes it on leaving scope, pairing with make_unique in
// add_proceed_node.
void free_node(bypass_t* node) { std::unique_ptr<bypass_t> owned(node); }

// Binds the control socket, owner-only. None (not valid) after writing why.
Fd open_control_socket() {
  Fd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    dns_filter_debug("socket() failed\n");
    return fd;
  }
  const std::string path = dnsf_path(CONTROL_SOCKET);
  sockaddr_un srv_addr{};
  srv_addr.sun_family = AF_UNIX;
  // sun_path must also hold the NUL, so the path may be at most one byte shorter than the field.
  if (path.size() >= sizeof srv_addr.sun_path) {
    dns_filter_debug("control socket path too long(%s)\n", path.c_str());
    return Fd();
  }
  std::memcpy(srv_addr.sun_path, path.c_str(), path.size() + 1);
  // Anyone who may write to the socket file may command the daemon. The
  // mode of the socket before bind becomes the file's mode, so the file
  // never exists with a wider one; the chmod after bind keeps it so where
  // that does not hold.
  [[maybe_unused]] const int early_mode = fchmod(fd.get(), 0600);
  // Removes a socket file left by an earlier run; bind fails on an existing path.
  unlink(path.c_str());
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&srv_addr), sizeof srv_addr) != 0) {
    dns_filter_debug("bind() failed\n");
    return Fd();
  }
  if (chmod(path.c_str(), 0600) != 0) {
    const int e = errno;
    dns_filter_debug("chmod(%s) failed (%d,%s)\n", path.c_str(), e, ErrnoText(e).c_str());
    // The bound file is removed so that no socket file with a mode other than 0600 stays behind.
    unlink(path.c_str());
    return Fd();
  }
  // A failure here is only logged and the socket is still returned.
  if (setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &kReplyTimeout, sizeof kReplyTimeout) != 0) {
    const int e = errno;
    dns_filter_debug("setsockopt(SO_SNDTIMEO) failed (%d,%s)\n", e, ErrnoText(e).c_str());
  }
  return fd;
}

// Sends the decision walk for fqdn, one reply per line; the last one
// begins with "verdict:".
void explain(int sockfd, const char* fqdn, const char* mac_text) {
  unsigned char mac[6];
  // mac is filled only when a MAC word was given; otherwise a null pointer is passed instead.
  if (mac_text != nullptr) str2mac(mac_text, mac);
  for (const std::string& line : explain_decision(fqdn, mac_text != nullptr ? mac : nullptr)) {
    if (send_reply(sockfd, "%s", line.c_str()) < 0) {
      const int e = errno;
      dns_filter_debug("explain sendto() failed (%d,%s)\n", e, ErrnoText(e).c_str());
      // The first failed send ends the walk, so later lines are not sent.
      return;
    }
  }
}

void handle_command(int sockfd, const char* buf) {
  // A prefix match: the first word is then skipped by take_args whatever its remaining letters
  // are.
  if (std::strncmp(buf, "statistic", 9) == 0) {
    dns_filter_debug("Recv \"%s\"\n", buf);
    char stats_type[STATS_TYPE_LEN];
    // A missing argument gets no reply at all, only the debug line above.
    if (!take_args(buf, stats_type)) return;
    if (get_statistic(sockfd, stats_type) < 0) dns_filter_debug("get_statistic() failed\n");
  } else if (std::strcmp(buf, "cloud-db-status") == 0) {
    dns_filter_debug("Recv cloud-db-status\n");
    const int status = daemon_state().health.connect_status.load(std::memory_order_relaxed);
    if (send_reply(sockfd, "%s", status != 0 ? "connected" : "disconneted") < 0) {
      const int e = errno;
      dns_filter_debug("conneted_status=%d send failed (%d,%s)\n", status, e, ErrnoText(e).c_str());
    }
  } else if (std::strncmp(buf, "proceed", 7) == 0) {
    dns_filter_debug("Recv \"%s\"\n", buf);
    char mac[MAC_TEXT_LEN];
    char fqdn[FQDN_LEN];
    // Both the MAC and the name are required; a command with only one is dropped silently.
    if (!take_args(buf, mac, fqdn)) return;
    add_proceed_node(sockfd, mac, fqdn);
  } else if (std::strncmp(buf, "dbg-lvl", 7) == 0) {
    dns_filter_debug("Recv \"%s\"\n", buf);
    char level[DBG_LVL_LEN];
    if (!take_args(buf, level)) return;
    set_kernel_dbg_lvl(sockfd, level);
  } else if (std::strncmp(buf, "explain", 7) == 0) {
    dns_filter_debug("Recv \"%s\"\n", buf);
    char fqdn[FQDN_LEN];
    char mac_text[MAC_TEXT_LEN];
    // The MAC is optional: with_mac is false when only a name follows.
    const bool with_mac = take_args(buf, fqdn, mac_text);
    // No name at all means nothing is sent.
    if (fqdn[0] == '\0') return;
    explain(sockfd, fqdn, with_mac ? mac_text : nullptr);
  }
}

}  // namespace

namespace control_internal {

void handle_datagram(int sockfd, const char* data, size_t len) {
  // One byte short of the buffer, so the text always ends in a NUL.
  char buf[CONTROL_CMD_LEN] = {};
  // At most 511 bytes are copied into the zeroed buffer, so handle_command sees the text up to its
  // first NUL.
  std::memcpy(buf, data, std::min(len, sizeof buf - 1));
  handle_command(sockfd, buf);
}

// The lock is held only for the read; the count may change as soon as it returns.
int proceed_list_size() { return daemon_state().fqdn_list_mutex.lock()->proceed_count; }

}  // namespace control_internal

void* recv_event(void*) {
  const Fd sock = open_control_socket();
  if (!sock.valid()) return nullptr;
  const int sockfd = sock.get();
  ControlClient& client = daemon_state().control_client;
  sockaddr_un& cli_addr = client.cli_addr;
  for (;;) {
    char buf[CONTROL_CMD_LEN];
    // Cleared each round so a path left by the previous client cannot show through.
    cli_addr = sockaddr_un{};
    // recvfrom reads and rewrites the length, so it must be set to the full size before each call.
    client.cli_addr_len = sizeof cli_addr;
    const ssize_t n =
        recvfrom(sockfd, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr*>(&cli_addr), &client.cli_addr_len);
    if (n < 0) {
      const int e = errno;
      dns_filter_debug("recvfrom() failed (%d,%s)\n", e, ErrnoText(e).c_str());
      // A failed receive ends the thread; no further commands are handled.
      return nullptr;
    }
    // A path of the full 108 bytes has no NUL of its own.
    const size_t path_max =
        client.cli_addr_len > offsetof(sockaddr_un, sun_path)
            ? std::min<size_t>(client.cli_addr_len - offsetof(sockaddr_un, sun_path), sizeof cli_addr.sun_path)
            : 0;
    dns_filter_debug("cli_addr.sun_path = %.*s\n", static_cast<int>(strnlen(cli_addr.sun_path, path_max)),
                     cli_addr.sun_path);
    control_internal::handle_datagram(sockfd, buf, static_cast<size_t>(n));
  }
}

int get_statistic(int sockfd, const char* stats_type) {
  const DaemonState& state = daemon_state();
  const FilterStatistics& stats = state.stats;
  ssize_t ret = send_reply(sockfd, "Total fqdn scan: %d",
                           static_cast<int>(stats.total_fqdn_scan.load(std::memory_order_relaxed)));
  if (ret < 0) {
    const int e = errno;
    dns_filter_debug("sendto() failed (total_fqdn_scan) (%d,%s)\n", e, ErrnoText(e).c_str());
    return static_cast<int>(ret);
  }
  ret = send_reply(sockfd, "White list: %d",
                   static_cast<int>(stats.hit_white_list_count.load(std::memory_order_relaxed)));
  if (ret < 0) {
    const int e = errno;
    dns_filter_debug("sendto() failedi(hit_white_list_count) (%d,%s)\n", e, ErrnoText(e).c_str());
    return static_cast<int>(ret);
  }
  ret = send_reply(sockfd, "Black list: %d",
                   static_cast<int>(stats.hit_black_list_count.load(std::memory_order_relaxed)));
  if (ret < 0) {
    const int e = errno;
    dns_filter_debug("sendto() failed (hit_black_list_count) (%d,%s)\n", e, ErrnoText(e).c_str());
    return static_cast<int>(ret);
  }
  // With "all" every one of the 200 categories is reported; any other word reports only the
  // selected ones, as "Category_1" for index 0.
  const bool all = std::strcmp(stats_type, "all") == 0;
  for (int i = 0; i < CATEGORY_MAX; ++i) {
    if (!all && state.settings.check_category_idx[i].load(std::memory_order_relaxed) == 0) continue;
    ret = send_reply(sockfd, "Category_%d: %d", i + 1,
                     static_cast<int>(stats.hit_category_count[i].load(std::memory_order_relaxed)));
    if (ret < 0) {
      const int e = errno;
      dns_filter_debug("sendto() failed (Category[%d]) (%d,%s)\n", i + 1, e, ErrnoText(e).c_str());
      return static_cast<int>(ret);
    }
  }
  // When no category is sent, this is still the result of the "Black list" send.
  return static_cast<int>(ret);
}

void add_proceed_node(int sockfd, const char* sta_mac, const char* proceed_fqdn) {
  // Built before the lock is taken so the allocation stays outside it; names longer than 255
  // characters are cut by snprintf.
  auto node = std::make_unique<bypass_t>();
  str2mac(sta_mac, node->mac);
  (void)std::snprintf(node->fqdn, sizeof node->fqdn, "%s", proceed_fqdn);
  {
    const auto lists = daemon_state().fqdn_list_mutex.lock();
    // True once the count is already 1024: the head, the oldest entry, is dropped so the count
    // never exceeds PROCEED_MAX. A duplicate entry is added like any other.
    if (lists->proceed_count > PROCEED_MAX - 1) {
      bypass_t* oldest = LIST_ENTRY(lists->proceed_list_head.next, bypass_t, list);
      list_del(&oldest->list);
      --lists->proceed_count;
      dns_filter_debug("Oversize, remove %s from proceed_list_head\n", oldest->fqdn);
      free_node(oldest);
    }
    // Released only once it is linked; from here the list owns the node.
    bypass_t* added = node.release();
    list_add_tail(&added->list, &lists->proceed_list_head);
    ++lists->proceed_count;
    dns_filter_debug("Add %s(%d) to proceed_list_head\n", added->fqdn, lists->proceed_count);
  }
  // Sent after the lock is released, so a client that does not read never holds fqdn_list_mutex.
  if (send_reply(sockfd, "success") < 0) {
    const int e = errno;
    dns_filter_debug("add_proceed_node sendto() failed (%d,%s)\n", e, ErrnoText(e).c_str());
  }
}

void clear_proceed() {
  dns_filter_debug("receive signal SIGUSR1\n");
  const auto lists = daemon_state().fqdn_list_mutex.lock();
  // The safe walk is needed because each node is freed while the walk is still on it.
  LIST_FOR_EACH_SAFE(pos, tmp, &lists->proceed_list_head) {
    list_del(pos);
    free_node(LIST_ENTRY(pos, bypass_t, list));
  }
  lists->proceed_count = 0;
  dns_filter_debug("Clear proceed_list_head\n");
}

void set_kernel_dbg_lvl(int sockfd, const char* dbg_lvl) {
  struct Level {
    const char* word;
    int level;
  };
  static constexpr Level kLevels[] = {
      {"none", DNS_FILTER_DBG_LEVEL_NONE},
      {"error", DNS_FILTER_DBG_LEVEL_ERROR},
      {"warn", DNS_FILTER_DBG_LEVEL_WARN},
      {"info", DNS_FILTER_DBG_LEVEL_INFO},
  };
  const Level* found = nullptr;
  for (const Level& l : kLevels) {
    // Only an exact, case-sensitive match of the whole word selects a level.
    if (std::strcmp(dbg_lvl, l.word) == 0) found = &l;
  }
  if (found == nullptr) {
    dns_filter_debug("get wrong dbg_lvl(%s)\n", dbg_lvl);
    return;
  }
  daemon_state().settings.kernel_dbg_lvl = found->level;
  // The new level reaches the kernel through the settings record along with the other three
  // values.
  write_kernel_settings();
  if (send_reply(sockfd, "kernel module debug_level: %s(%d)", dbg_lvl, found->level) < 0) {
    const int e = errno;
    dns_filter_debug("set_kernel_dbg_lvl sendto() failed (%d,%s)\n", e, ErrnoText(e).c_str());
  }
}

void str2mac(const char* str, unsigned char* mac) {
  const size_t len = std::strlen(str);
  for (size_t i = 0; i < 6; ++i) {
    // Only the characters the text has: a short text gives 0 for the rest.
    char group[3] = {};
    // Reads positions 3i and 3i+1, so the separators are never examined; "aa:bb:cc:dd:ee:ff" gives
    // 0xcc for i = 2, and "aa:bb" (length 5) gives 0 for groups 2 to 5.
    for (size_t j = 0; j < 2 && 3 * i + j < len; ++j) group[j] = str[3 * i + j];
    // strtol reads what hex it can: a lone "a" gives 0x0a, and "zz" gives 0.
    mac[i] = static_cast<unsigned char>(std::strtol(group, nullptr, 16));
  }
}

int proceed_match(const FqdnLists& lists, const unsigned char mac[6], const char* fqdn) {
  LIST_FOR_EACH_SAFE(pos, tmp, &lists.proceed_list_head) {
    const bypass_t* entry = LIST_ENTRY(pos, bypass_t, list);
    // All six MAC bytes and the whole name must match; the first such entry ends the walk.
    if (std::memcmp(entry->mac, mac, sizeof entry->mac) == 0 && std::strcmp(entry->fqdn, fqdn) == 0) return 1;
  }
  return 0;
}
