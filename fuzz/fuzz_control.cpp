// Control datagrams through the control thread's handler, with the replies
// read back from the other end of a socketpair. The input is up to
// kMaxDatagrams datagrams separated by the byte 0x1e; an empty one before a
// separator stands for SIGUSR1 (the proceed list emptied). The proceed list
// is full at the start of every input, so each entry added drops the oldest;
// after an input that emptied it, it is filled again (a list that grew or
// shrank across inputs would look like a leak to the fuzzer, which then
// searches the whole heap after every input). Checked after each
// datagram: the number and form of the replies (computed here from the words
// of the command, independently of the handler), the list's bound, that a
// name just added is found, and the settings record a debug level writes.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "control.h"
#include "control_internal.h"
#include "daemon_state.h"
#include "debug.h"
#include "scratch_root.h"

namespace {

// Enough for every command and its variants; more adds nothing but time.
constexpr size_t kMaxDatagrams = 64;
constexpr char kSeparator = '\x1e';
constexpr size_t kReplyLen = CONTROL_REPLY_LEN;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Channels {
  int control[2] = {-1, -1};   // [0] the daemon's end, [1] the client's
  int settings[2] = {-1, -1};  // the kernel settings channel
  Channels() {
    check(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, control) == 0);
    // A reply that cannot be queued must show as a missing reply, not hang.
    check(fcntl(control[0], F_SETFL, O_NONBLOCK) == 0 && fcntl(control[1], F_SETFL, O_NONBLOCK) == 0);
    // "statistic all" sends 203 replies before anyone reads.
    const int big = 1 << 20;
    check(setsockopt(control[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big) == 0);
    check(setsockopt(control[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big) == 0);
    check(pipe2(settings, O_CLOEXEC | O_NONBLOCK) == 0);
  }
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

// The replies waiting at the client's end.
std::vector<std::string> drain_replies(int fd) {
  std::vector<std::string> out;
  char buf[kReplyLen + 1];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) return out;
    check(n == static_cast<ssize_t>(kReplyLen));  // every reply is one whole record
    check(std::memchr(buf, '\0', kReplyLen) != nullptr);
    out.emplace_back(buf);
  }
}

void check_settings_records(int fd) {
  dns_filter_config_t rec;
  while (read(fd, &rec, sizeof rec) > 0) {
    check(strnlen(rec.text, sizeof rec.text) < sizeof rec.text);
    int a, b, c, lvl = -1;
    check(std::sscanf(rec.text, "%d %d %d %d", &a, &b, &c, &lvl) == 4 && lvl == daemon_state().settings.kernel_dbg_lvl);
  }
}

// Fills the proceed list to its bound. Replies go nowhere; the debug lines
// are written at once.
void fill_proceed_list() {
  const DebugBatch batch;
  for (int i = control_internal::proceed_list_size(); i < PROCEED_MAX; ++i) {
    add_proceed_node(-1, "02:00:00:00:00:01", ("fill" + std::to_string(i) + ".example").c_str());
  }
}

int selected_categories() {
  int n = 0;
  for (const auto& c : daemon_state().settings.check_category_idx) n += c == 1;
  return n;
}

void one_datagram(const Channels& ch, std::string_view datagram) {
  // What the handler sees: the text up to the first NUL, at most 511 bytes.
  std::string_view text = datagram.substr(0, std::min(datagram.find('\0'), datagram.size()));
  text = text.substr(0, std::min<size_t>(text.size(), CONTROL_CMD_LEN - 1));
  const std::vector<std::string> words = words_of(text);
  const size_t args = words.empty() ? 0 : words.size() - 1;
  const int before = control_internal::proceed_list_size();

  control_internal::handle_datagram(ch.control[0], datagram.data(), datagram.size());

  const std::vector<std::string> replies = drain_replies(ch.control[1]);
  check_settings_records(ch.settings[0]);
  const int after = control_internal::proceed_list_size();
  check(after >= 0 && after <= PROCEED_MAX);

  if (text.starts_with("statistic")) {
    if (args < 1) return check(replies.empty());
    const size_t expected = 3 + static_cast<size_t>(words[1] == "all" ? CATEGORY_MAX : selected_categories());
    check(replies.size() == expected && replies[0].starts_with("Total fqdn scan: "));
  } else if (text == "cloud-db-status") {
    check(replies.size() == 1 && (replies[0] == "connected" || replies[0] == "disconneted"));
  } else if (text.starts_with("proceed")) {
    if (args < 2) return check(replies.empty() && after == before);
    check(replies.size() == 1 && replies[0] == "success" && after == std::min(before + 1, PROCEED_MAX));
    // Each word is cut to its field: 17 characters of MAC text, 255 of name.
    unsigned char mac[6];
    str2mac(words[1].substr(0, 17).c_str(), mac);
    const std::string fqdn = words[2].substr(0, 255);
    const auto held = daemon_state().fqdn_list_mutex.lock();
    check(proceed_match(*held, mac, fqdn.c_str()) == 1);
  } else if (text.starts_with("dbg-lvl")) {
    static constexpr std::string_view kWords[] = {"none", "error", "warn", "info"};
    const std::string level = args < 1 ? "" : words[1].substr(0, 7);
    const auto* known = std::find(std::begin(kWords), std::end(kWords), level);
    if (known == std::end(kWords)) return check(replies.empty());
    const int n = static_cast<int>(known - std::begin(kWords));
    check(replies.size() == 1 && daemon_state().settings.kernel_dbg_lvl == n &&
          replies[0] == "kernel module debug_level: " + level + "(" + std::to_string(n) + ")");
  } else if (text.starts_with("explain")) {
    // The walk of a decision answers, ends with its verdict and changes
    // nothing: no proceed entry is added or used up.
    if (args < 1) return check(replies.empty() && after == before);
    check(!replies.empty() && replies.back().starts_with("verdict:") && after == before);
  } else {
    check(replies.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_scratch_root();
  static const Channels ch = [] {
    Channels c;
    daemon_state().channels.config_fd = c.settings[1];
    update_check_category_idx("1,7,42,200");
    fill_proceed_list();
    return c;
  }();
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (size_t n = 0; n < kMaxDatagrams; ++n) {
    const size_t end = std::min(rest.find(kSeparator), rest.size());
    const std::string_view datagram = rest.substr(0, end);
    if (datagram.empty()) {
      if (end == rest.size()) break;
      clear_proceed();
      check(control_internal::proceed_list_size() == 0);
    } else {
      one_datagram(ch, datagram);
    }
    if (end == rest.size()) break;
    rest.remove_prefix(end + 1);
  }
  fill_proceed_list();
  return 0;
}
