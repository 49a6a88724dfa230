// The control socket: the control thread runs on a real socket in a scratch
// root and test clients talk to it; the settings channel is a pipe. Also
// dns_filter_tool, started as a child process against the same thread.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config.h"
#include "control.h"
#include "daemon_state.h"
#include "debug.h"
#include "paths.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Ms = std::chrono::milliseconds;
using Mac = std::array<unsigned char, 6>;

// The six bytes every accepted MAC spelling in the proceed tests must turn into.
constexpr Mac kMac = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
// Long enough for any reply the thread owes, even after one send time-out.
constexpr Ms kReplyWait{10000};

// Empty when the file cannot be opened.
std::string read_file(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// A client socket, bound in the scratch root unless told otherwise.
class Client {
 public:
  // The daemon's address is the control socket under root; binding to a path in root's /tmp,
  // unique through the shared counter, gives the daemon an address to reply to.
  Client(const std::string& root, bool bound = true) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    daemon_.sun_family = AF_UNIX;
    std::snprintf(daemon_.sun_path, sizeof daemon_.sun_path, "%s%s", root.c_str(), CONTROL_SOCKET);
    // An unbound client can send but has no address to be answered at.
    if (!bound) return;
    static std::atomic<int> serial{0};
    path_ = root + "/tmp/client." + std::to_string(serial++) + ".sock";
    sockaddr_un me{};
    me.sun_family = AF_UNIX;
    std::snprintf(me.sun_path, sizeof me.sun_path, "%s", path_.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&me), sizeof me), 0) << std::strerror(errno);
  }
  ~Client() {
    close(fd_);
    if (!path_.empty()) unlink(path_.c_str());
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  int fd() const { return fd_; }

  // Sends one datagram; waits (bounded) for the control thread to have
  // bound its socket.
  bool send(std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + kReplyWait;
    for (;;) {
      if (sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&daemon_), sizeof daemon_) >= 0) {
        return true;
      }
      // ENOENT means the socket file does not exist yet and ECONNREFUSED that nothing is bound to
      // it; both are retried each millisecond until kReplyWait passes, any other error fails at
      // once.
      if ((errno != ENOENT && errno != ECONNREFUSED) || std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(Ms(1));
    }
  }

  // The next reply's text; it must be a whole 128-byte reply.
  std::optional<std::string> reply(Ms wait = kReplyWait) {
    pollfd p{fd_, POLLIN, 0};
    // No datagram within wait gives nullopt.
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    return take();
  }

  // The replies already queued.
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    pollfd p{fd_, POLLIN, 0};
    while (poll(&p, 1, 0) > 0) out.push_back(take());
    return out;
  }

 private:
  std::string take() {
    // One byte more than a reply, so an oversized datagram shows in n instead of being cut
    // silently; the zeroed buffer ends the text at its first NUL.
    char buf[CONTROL_REPLY_LEN + 1] = {};
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    EXPECT_EQ(n, CONTROL_REPLY_LEN);
    return std::string(buf, strnlen(buf, CONTROL_REPLY_LEN));
  }

  int fd_ = -1;
  sockaddr_un daemon_{};
  std::string path_;
};

// Without a handler, SIGUSR2's default action would end the whole test process.
void on_stop_signal(int) {}

class ControlTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Ends the control thread: its receive fails with EINTR.
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    // sa_flags stays 0, so without SA_RESTART the thread's blocked receive fails with EINTR
    // instead of being restarted.
    sigaction(SIGUSR2, &sa, nullptr);
  }

  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    fs::create_directories(root() + "/tmp");
    dnsf_set_root(root());
    daemon_state_reset();
    // The proceed list is emptied explicitly so each test starts without entries.
    clear_proceed();
    ASSERT_EQ(pipe2(channel_, O_NONBLOCK | O_CLOEXEC), 0);
    daemon_state().channels.config_fd = channel_[1];
    // Started last, once the root, state and channel are in place.
    start();
  }
  void TearDown() override {
    // The thread is stopped before the pipe and root go, since it may still log or write settings
    // until it ends.
    stop();
    daemon_state().channels.config_fd = 0;
    close(channel_[0]);
    close(channel_[1]);
    dnsf_set_root("");
  }

  virtual std::string root() const { return dir_.path(); }

  void start() {
    std::promise<void> ended;
    ended_ = ended.get_future();
    // The promise moves into the thread, which fulfils it once recv_event returns, so stop() can
    // tell an ended thread from one still receiving.
    thread_ = std::thread([done = std::move(ended)]() mutable {
      recv_event(nullptr);
      done.set_value();
    });
  }
  // Interrupts the thread's receive until the thread has ended (a signal
  // that lands elsewhere, in a reply's send, is simply sent again).
  void stop() {
    if (!thread_.joinable()) return;
    // At most 100 rounds of about 100 ms: each signals the thread and waits; join then waits for
    // good.
    for (int i = 0; i < 100 && ended_.wait_for(Ms(0)) != std::future_status::ready; ++i) {
      pthread_kill(thread_.native_handle(), SIGUSR2);
      ended_.wait_for(Ms(100));
    }
    thread_.join();
  }

  std::string log() const { return read_file(root() + DBG_FILE_NAME); }
  size_t logged(const std::string& msg) const { return count_of(log(), "]" + msg); }

  // Sends text from a fresh client and returns every reply it caused: a
  // second client's status request, handled after it, marks the end.
  std::vector<std::string> ask(std::string_view text) {
    // The marker's request enters the socket queue after the client's, so the marker's reply comes
    // once the client's request is handled.
    Client client(root());
    Client marker(root());
    EXPECT_TRUE(client.send(text));
    EXPECT_TRUE(marker.send("cloud-db-status"));
    std::vector<std::string> replies;
    const auto deadline = std::chrono::steady_clock::now() + kReplyWait;
    for (;;) {
      // Both sockets are watched; the client's replies are drained as they arrive so a long reply
      // set never fills its queue.
      pollfd p[2] = {{client.fd(), POLLIN, 0}, {marker.fd(), POLLIN, 0}};
      const auto left = std::chrono::duration_cast<Ms>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || poll(p, 2, static_cast<int>(left.count())) <= 0) {
        ADD_FAILURE() << "no end marker";
        return replies;
      }
      if (p[1].revents & POLLIN) break;
      for (auto& r : client.drain()) replies.push_back(std::move(r));
    }
    // Takes replies that arrived together with the marker's; an empty result means the request
    // drew no reply at all.
    for (auto& r : client.drain()) replies.push_back(std::move(r));
    return replies;
  }

  std::vector<std::string> records() const {
    std::vector<std::string> out;
    dns_filter_config_t rec;
    ssize_t n;
    while ((n = read(channel_[0], &rec, sizeof rec)) > 0) {
      EXPECT_EQ(n, static_cast<ssize_t>(sizeof rec));
      out.emplace_back(rec.text, strnlen(rec.text, sizeof rec.text));
    }
    return out;
  }

  static int listed(const Mac& mac, const std::string& fqdn) {
    // The list lock is held while proceed_match reads.
    const auto held = daemon_state().fqdn_list_mutex.lock();
    return proceed_match(*held, mac.data(), fqdn.c_str());
  }

  TempDir dir_;
  int channel_[2] = {-1, -1};
  std::thread thread_;
  std::future<void> ended_;
};

// The counters and selection the statistics tests read.
void set_statistics() {
  daemon_state().stats.total_fqdn_scan = 7;
  daemon_state().stats.hit_white_list_count = 2;
  daemon_state().stats.hit_black_list_count = 3;
  daemon_state().stats.hit_category_count[0] = 4;
  // Category 109's count, with all bits set, is printed as -1.
  daemon_state().stats.hit_category_count[108] = 0xffffffffu;  // printed signed
  daemon_state().stats.hit_category_count[199] = 9;
  // Slot c - 1 selects category c.
  for (int c : {1, 20, 109}) daemon_state().settings.check_category_idx[c - 1] = 1;
}

// Three totals, then one line per category: every category when all is true, else only 1, 20 and
// 109, with the counts set_statistics stored.
std::vector<std::string> expected_statistics(bool all) {
  std::vector<std::string> out = {"Total fqdn scan: 7", "White list: 2", "Black list: 3"};
  for (int c = 1; c <= CATEGORY_MAX; ++c) {
    if (!all && c != 1 && c != 20 && c != 109) continue;
    const int count = c == 1 ? 4 : c == 109 ? -1 : c == 200 ? 9 : 0;
    out.push_back("Category_" + std::to_string(c) + ": " + std::to_string(count));
  }
  return out;
}

TEST_F(ControlTest, StatisticRepliesFollowTheWordAndTheSelection) {
  set_statistics();
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // The first word need only start with "statistic" and be followed by whitespace and a second
  // word; exactly "all" covers every category, any other word the selected ones, and a missing
  // second word or a leading space gets no reply.
  const Case cases[] = {
      {"statistic all", expected_statistics(true)},
      {"statistic\tall\n", expected_statistics(true)},
      {"statistic selected", expected_statistics(false)},
      {"statistics x", expected_statistics(false)},                       // a prefix is enough
      {"statistic " + std::string(40, 'a'), expected_statistics(false)},  // cut, not "all"
      {"statistic", {}},
      {"statistic ", {}},
      {"statisticall", {}},
      {" statistic all", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ask(c.text), c.want);
  }
}

TEST_F(ControlTest, AllStatisticsReachAClientThatReadsSlowly) {
  set_statistics();
  Client client(root());
  ASSERT_TRUE(client.send("statistic all"));
  // Read nothing until the kernel's queue for us is full, so the thread has
  // to wait before it can send the rest: peek at queued replies one by one
  // without taking them.
  const int queue_max = std::stoi(read_file("/proc/sys/net/unix/max_dgram_qlen")) + 1;
  int peek_offset = 0;
  // With SO_PEEK_OFF set, each MSG_PEEK starts after the data already peeked, so successive peeks
  // walk the queue without removing anything.
  ASSERT_EQ(setsockopt(client.fd(), SOL_SOCKET, SO_PEEK_OFF, &peek_offset, sizeof peek_offset), 0);
  const timeval wait = {10, 0};
  // Each peek waits up to 10 seconds for the thread's next reply.
  ASSERT_EQ(setsockopt(client.fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
  for (int i = 0; i < std::min(queue_max, 203); ++i) {
    char buf[CONTROL_REPLY_LEN];
    ASSERT_EQ(recv(client.fd(), buf, sizeof buf, MSG_PEEK), CONTROL_REPLY_LEN) << "reply " << i;
  }
  std::vector<std::string> got;
  // Only now are replies taken; all 203 arriving in order with no failure logged shows the thread
  // waited for room instead of dropping any.
  while (got.size() < 203) {
    const auto r = client.reply();
    if (!r) break;
    got.push_back(*r);
  }
  EXPECT_EQ(got, expected_statistics(true));
  EXPECT_EQ(logged("get_statistic() failed\n"), 0u);
}

TEST_F(ControlTest, ClientThatNeverReadsHoldsTheThreadForOneSendTimeOut) {
  set_statistics();
  Client stuck(root());
  ASSERT_TRUE(stuck.send("statistic all"));
  // Answered once the thread has given up on the stuck client.
  Client other(root());
  ASSERT_TRUE(other.send("cloud-db-status"));
  // This reply proves the thread moved on; the log then holds one failure of the whole answer and
  // one failed send carrying EAGAIN's text.
  EXPECT_EQ(other.reply(), "disconneted");
  EXPECT_EQ(logged("get_statistic() failed\n"), 1u);
  EXPECT_EQ(count_of(log(), "]sendto() failed (Category["), 1u);
  EXPECT_EQ(count_of(log(), std::string(",") + std::strerror(EAGAIN) + ")\n"), 1u);
}

TEST_F(ControlTest, CloudDbStatusIsAnExactCommand) {
  struct Case {
    int status;
    const char* text;
    std::vector<std::string> want;
  };
  // The reply follows health.connect_status, 0 for "disconneted" and 1 for "connected"; the text
  // must be the command exactly, with no line feed, argument or extra character.
  const Case cases[] = {
      {0, "cloud-db-status", {"disconneted"}},
      {1, "cloud-db-status", {"connected"}},
      {1, "cloud-db-status\n", {}},
      {1, "cloud-db-status x", {}},
      {1, "cloud-db-statusx", {}},
      {1, "cloud-db", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    daemon_state().health.connect_status = c.status;
    std::vector<std::string> replies = ask(c.text);
    EXPECT_EQ(replies, c.want);
  }
}

TEST_F(ControlTest, ProceedStoresTheSameBytesForEveryMacSpelling) {
  const char* cases[] = {
      "proceed aa:bb:cc:dd:ee:ff example.com",        // as the tools write it
      "proceed AA:BB:CC:DD:EE:FF example.com",        // upper case
      "proceed aa-bb-cc-dd-ee-ff example.com",        // other separators
      "proceedings AA-bb-CC-dd-EE-ff example.com",    // a prefix is enough
      "proceed aa:bb:cc:dd:ee:ff:00:11 example.com",  // cut to 17; the rest is not the name
      "proceed\taa:bb:cc:dd:ee:ff\texample.com\n",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    clear_proceed();
    // Each spelling gives one success reply and the same six bytes, and the name matches
    // case-sensitively: a MAC differing in its last byte and "Example.com" both fail.
    EXPECT_EQ(ask(text), std::vector<std::string>{"success"});
    EXPECT_EQ(listed(kMac, "example.com"), 1);
    EXPECT_EQ(listed({0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xfe}, "example.com"), 0);
    EXPECT_EQ(listed(kMac, "Example.com"), 0);
  }
}

TEST_F(ControlTest, ProceedNeedsBothWords) {
  for (const char* text : {"proceed", "proceed aa:bb:cc:dd:ee:ff", "proceedaa:bb:cc:dd:ee:ff example.com"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ask(text), std::vector<std::string>{});
  }
  // None of the requests above added an entry, since no "to proceed_list_head" line was logged.
  EXPECT_EQ(count_of(log(), "to proceed_list_head\n"), 0u);
}

TEST_F(ControlTest, ProceedNameIsCutToItsField) {
  const std::string name(300, 'n');
  // A 300-character name is stored as its first 255.
  EXPECT_EQ(ask("proceed aa:bb:cc:dd:ee:ff " + name), std::vector<std::string>{"success"});
  EXPECT_EQ(listed(kMac, name.substr(0, 255)), 1);
}

TEST_F(ControlTest, ProceedListKeepsTheNewest1024AndDuplicates) {
  Client client(root());
  // PROCEED_MAX + 1 additions, each awaited; the last pushes the oldest, d0, out with one
  // "Oversize" line, and its Add line counts 1024.
  for (int i = 0; i <= PROCEED_MAX; ++i) {
    ASSERT_TRUE(client.send("proceed aa:bb:cc:dd:ee:ff d" + std::to_string(i) + ".example"));
    ASSERT_EQ(client.reply(), "success") << i;
  }
  EXPECT_EQ(count_of(log(), "]Oversize, remove "), 1u);
  EXPECT_EQ(logged("Oversize, remove d0.example from proceed_list_head\n"), 1u);
  EXPECT_EQ(logged("Add d1024.example(1024) to proceed_list_head\n"), 1u);
  EXPECT_EQ(listed(kMac, "d0.example"), 0);
  EXPECT_EQ(listed(kMac, "d1.example"), 1);
  EXPECT_EQ(listed(kMac, "d1024.example"), 1);

  clear_proceed();
  EXPECT_EQ(listed(kMac, "d1.example"), 0);
  // The same pair sent twice is stored twice: the second Add line shows a count of 2.
  EXPECT_EQ(ask("proceed aa:bb:cc:dd:ee:ff dup.example"), std::vector<std::string>{"success"});
  EXPECT_EQ(ask("proceed aa:bb:cc:dd:ee:ff dup.example"), std::vector<std::string>{"success"});
  EXPECT_EQ(logged("Add dup.example(2) to proceed_list_head\n"), 1u);
}

TEST(Str2Mac, ReadsSixGroupsAndNeverPastTheText) {
  struct Case {
    const char* text;
    Mac want;
  };
  // Byte i comes from the characters at 3i and 3i+1, read as hex until a non-hex character,
  // whatever the separators: "00112233445566" gives 00, 12, 33, 45, 66, and byte 5 starts past the
  // end, so it is 0.
  const Case cases[] = {
      {"aa:bb:cc:dd:ee:ff", {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}},
      {"AA-BB-CC-DD-EE-FF", {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}},
      {"00112233445566", {0x00, 0x12, 0x33, 0x45, 0x66, 0x00}},  // positions 3i, 3i+1
      {"0a:1b:2c", {0x0a, 0x1b, 0x2c, 0, 0, 0}},
      {"aa:bb:cc:dd:ee:f", {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x0f}},
      {"a", {0x0a, 0, 0, 0, 0, 0}},
      {"", {0, 0, 0, 0, 0, 0}},
      {"zz:1g:g1:..:ff:ff", {0x00, 0x01, 0x00, 0x00, 0xff, 0xff}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Exactly as long as the text, so a read past it is caught by ASan.
    const size_t len = std::strlen(c.text) + 1;
    auto text = std::make_unique<char[]>(len);
    std::memcpy(text.get(), c.text, len);
    Mac mac;
    // Prefilled with 0x55 so every byte str2mac writes, zeros included, shows.
    mac.fill(0x55);
    str2mac(text.get(), mac.data());
    EXPECT_EQ(mac, c.want);
  }
}

TEST_F(ControlTest, DbgLvlSetsTheLevelWritesTheSettingsAndReplies) {
  struct Case {
    std::string text;
    std::vector<std::string> replies;
    int level;
    std::vector<std::string> records;
  };
  // The command word need only start with "dbg-lvl", and the level must be exactly none, error,
  // warn or info in lower case, giving 0 to 3. A known level is stored, written as one record
  // ending in it and answered; an unknown one is logged cut to seven characters and changes
  // nothing.
  const Case cases[] = {
      {"dbg-lvl info", {"kernel module debug_level: info(3)"}, 3, {"3600 0 0 3"}},
      {"dbg-lvl none", {"kernel module debug_level: none(0)"}, 0, {"3600 0 0 0"}},
      {"dbg-lvl error", {"kernel module debug_level: error(1)"}, 1, {"3600 0 0 1"}},
      {"dbg-lvl warn", {"kernel module debug_level: warn(2)"}, 2, {"3600 0 0 2"}},
      {"dbg-lvls info", {"kernel module debug_level: info(3)"}, 3, {"3600 0 0 3"}},
      {"dbg-lvl debug", {}, 2, {}},
      {"dbg-lvl INFO", {}, 2, {}},
      {"dbg-lvl informational", {}, 2, {}},  // cut to "informa"
      {"dbg-lvl", {}, 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    daemon_state().settings.kernel_dbg_lvl = DNS_FILTER_DBG_LEVEL_WARN;
    EXPECT_EQ(ask(c.text), c.replies);
    EXPECT_EQ(daemon_state().settings.kernel_dbg_lvl, c.level);
    EXPECT_EQ(records(), c.records);
  }
  EXPECT_EQ(logged("get wrong dbg_lvl(debug)\n"), 1u);
  EXPECT_EQ(logged("get wrong dbg_lvl(informa)\n"), 1u);
}

TEST_F(ControlTest, FullSizeDatagramIsCutToItsFirst511Bytes) {
  // The word ends at byte 511; a 512th byte read as text would change it.
  std::string text = "dbg-lvl";
  // "dbg-lvl", 500 spaces and "info" make 511 bytes; the X makes the datagram 512.
  text += std::string(511 - text.size() - 4, ' ') + "info";
  ASSERT_EQ(text.size(), 511u);
  EXPECT_EQ(ask(text + "X"), std::vector<std::string>{"kernel module debug_level: info(3)"});
  // "statistic " and 502 letters are 512 bytes; cut to 511 the word is still not "all", and with
  // nothing selected only the three totals come back.
  EXPECT_EQ(ask("statistic " + std::string(502, 'a')).size(), 3u);
}

TEST_F(ControlTest, SocketIsForItsOwnerOnly) {
  // Asking first makes sure the thread has bound its socket before its mode is read.
  ASSERT_EQ(ask("cloud-db-status"), std::vector<std::string>{"disconneted"});
  struct stat st {};
  ASSERT_EQ(stat((root() + CONTROL_SOCKET).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(ControlTest, UnboundClientGetsNoReplyAndTheThreadGoesOn) {
  Client unbound(root(), false);
  // The thread cannot answer an address-less client: it logs the empty client path and the failed
  // send, then answers the next request.
  ASSERT_TRUE(unbound.send("cloud-db-status"));
  EXPECT_EQ(ask("cloud-db-status"), std::vector<std::string>{"disconneted"});
  EXPECT_EQ(logged("cli_addr.sun_path = \n"), 1u);
  EXPECT_EQ(count_of(log(), "]conneted_status=0 send failed ("), 1u);
}

TEST_F(ControlTest, FailedReceiveEndsTheThreadAndClosesTheSocket) {
  ASSERT_EQ(ask("cloud-db-status"), std::vector<std::string>{"disconneted"});
  // The signal makes the blocked receive fail with EINTR, which is logged and ends the thread.
  stop();
  EXPECT_EQ(logged("recvfrom() failed (" + std::to_string(EINTR) + "," + std::strerror(EINTR) + ")\n"), 1u);
  Client late(root());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s%s", root().c_str(), CONTROL_SOCKET);
  // ECONNREFUSED rather than ENOENT: the socket file is still there, but nothing receives on it.
  EXPECT_EQ(sendto(late.fd(), "x", 1, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
}

// The thread ends at once when it cannot have its socket.
TEST(ControlStart, SocketThatCannotBeBoundEndsTheThread) {
  struct Case {
    const char* name;
    std::string subdir;   // the root, under a scratch folder
    const char* blocker;  // a folder made where the socket goes
    std::string message;
  };
  // A 100-character folder makes root plus CONTROL_SOCKET longer than sun_path holds; in the other
  // case a directory with an entry inside sits where the socket would be bound.
  const Case cases[] = {
      {"path too long", "/" + std::string(100, 'd'), nullptr, "control socket path too long("},
      {"bind fails", "", "/tmp/dns_filterd_tool.sock/x", "bind() failed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string root = dir.path() + c.subdir;
    fs::create_directories(root + "/tmp");
    if (c.blocker != nullptr) fs::create_directories(root + c.blocker);
    dnsf_set_root(root);
    // recv_event returns nullptr at once on the test's own thread, so no thread has to be stopped.
    EXPECT_EQ(recv_event(nullptr), nullptr);
    dnsf_set_root("");
    EXPECT_EQ(count_of(read_file(root + DBG_FILE_NAME), "]" + c.message), 1u);
  }
}

// dns_filter_tool against the running control thread.
class ToolTest : public ControlTest {
 protected:
  // The tool does not wait for the socket to appear; the thread must be up.
  void SetUp() override {
    ControlTest::SetUp();
    ASSERT_EQ(ask("cloud-db-status"), std::vector<std::string>{"disconneted"});
  }

  int run(std::vector<std::string> args, std::string* out = nullptr) {
    // The tool's path and its --root come before the case's arguments; its output goes to tool.out
    // in the root.
    args.insert(args.begin(), {DNSF_BIN_DIR "/dns_filter_tool", "--root", root()});
    const std::string file = root() + "/tool.out";
    const int status = ChildProcess::run(args, file);
    if (out != nullptr) *out = read_file(file);
    return status;
  }
  std::vector<std::string> tool_sockets() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root() + "/tmp")) {
      const std::string name = e.path().filename();
      // Sockets the tool makes start with "dns_filter_tool."; an empty result shows each run
      // removed its own.
      if (name.rfind("dns_filter_tool.", 0) == 0) out.push_back(name);
    }
    return out;
  }
};

TEST_F(ToolTest, PrintsEachReplyOnItsOwnLine) {
  ASSERT_TRUE(fs::exists(DNSF_BIN_DIR "/dns_filter_tool"));
  for (int c : {1, 20}) daemon_state().settings.check_category_idx[c - 1] = 1;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  // Status 0 means replies came, each printed on its own line; 1 means none came within the
  // time-out, as for "raw statistic" and the unknown level "debug", which keeps the warn set just
  // before.
  const Case cases[] = {
      {{"statistic", "x"}, 0, "Total fqdn scan: 0\nWhite list: 0\nBlack list: 0\nCategory_1: 0\nCategory_20: 0\n"},
      {{"cloud-db-status"}, 0, "disconneted\n"},
      {{"proceed", "aa:bb:cc:dd:ee:ff", "tool.example"}, 0, "success\n"},
      {{"dbg-lvl", "warn"}, 0, "kernel module debug_level: warn(2)\n"},
      {{"--timeout-ms", "500", "raw", "cloud-db-status"}, 0, "disconneted\n"},
      {{"raw", "statistic"}, 1, ""},
      {{"--timeout-ms", "50", "dbg-lvl", "debug"}, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    std::string out;
    EXPECT_EQ(run(c.args, &out), c.status);
    EXPECT_EQ(out, c.out);
  }
  EXPECT_EQ(listed(kMac, "tool.example"), 1);
  EXPECT_EQ(daemon_state().settings.kernel_dbg_lvl, DNS_FILTER_DBG_LEVEL_WARN);
  EXPECT_EQ(tool_sockets(), std::vector<std::string>{});
}

TEST_F(ToolTest, UsageErrors) {
  // Each of these ends with status 2: no or unknown command, a wrong number of words, an empty
  // level, a 513-byte raw text, and a time-out that is not a positive number or is missing.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"statistic"},
      {"statistic", "a", "b"},
      {"cloud-db-status", "x"},
      {"proceed", "aa:bb:cc:dd:ee:ff"},
      {"proceed", "aa:bb:cc:dd:ee:ff", "two words"},
      {"dbg-lvl", ""},
      {"raw", std::string(513, 'a')},
      {"--timeout-ms", "abc", "cloud-db-status"},
      {"--timeout-ms", "0", "cloud-db-status"},
      {"--timeout-ms"},
      {"--bogus", "cloud-db-status"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.empty() ? "(none)" : args[0] + " " + args.back());
    EXPECT_EQ(run(args), 2);
  }
  std::string out;
  EXPECT_EQ(run({"--help"}, &out), 0);
  EXPECT_NE(out.find("cloud-db-status"), std::string::npos);
}

TEST_F(ToolTest, NoDaemonMeansNoReply) {
  TempDir elsewhere;
  fs::create_directories(elsewhere.path() + "/tmp");
  // With no control thread under that root the tool gets no reply and exits with 1.
  EXPECT_EQ(ChildProcess::run({DNSF_BIN_DIR "/dns_filter_tool", "--root", elsewhere.path(), "cloud-db-status"}), 1);
}

TEST_F(ToolTest, RemovesItsSocketWhenTerminated) {
  // A ten-minute time-out on a request that gets no reply keeps the tool waiting while its socket
  // is checked.
  ChildProcess tool({DNSF_BIN_DIR "/dns_filter_tool", "--root", root(), "--timeout-ms", "600000", "raw", "statistic"},
                    root() + "/tool.out");
  ASSERT_TRUE(tool.started());
  const auto deadline = std::chrono::steady_clock::now() + kReplyWait;
  while (tool_sockets().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(Ms(5));
  ASSERT_EQ(tool_sockets().size(), 1u) << read_file(root() + "/tool.out");
  struct stat st {};
  ASSERT_EQ(stat((root() + "/tmp/" + tool_sockets()[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // After stop() the socket is gone, so the tool removes it when terminated, not only when it
  // exits by itself.
  tool.stop();
  EXPECT_EQ(tool_sockets(), std::vector<std::string>{});
}

}  // namespace
