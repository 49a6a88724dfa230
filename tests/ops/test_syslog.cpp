// Log lines through syslog(3) (--syslog): the daemon's debug lines reach the
// sink with the file's texts; and end to end, the stand-in's blocked-query
// lines and the daemon's debug lines arrive at /dev/log. syslog(3) always
// writes to /dev/log, so those tests move into a private mount namespace
// where /dev is a scratch copy and the test binds /dev/log itself; without
// the privilege for that they are skipped.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "debug.h"
#include "log_sink.h"
#include "paths.h"
#include "support/child_process.h"
#include "support/kmod_stack.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Ms = std::chrono::milliseconds;

class Recorder : public LogSink {
 public:
  void write(int priority, std::string_view line) override {
    priorities.push_back(priority);
    lines.emplace_back(line);
  }
  std::vector<int> priorities;
  std::vector<std::string> lines;
};

TEST(DebugSink, LinesGoToTheSinkInsteadOfTheFileWithoutStamps) {
  TempDir root;
  fs::create_directories(root.file("tmp"));
  dnsf_set_root(root.path());
  Recorder rec;
  dns_filter_debug_set_sink(&rec);
  dns_filter_debug("dns_filterd is start\n");
  {
    DebugBatch batch;  // not held back for the batch: syslog takes line by line
    dns_filter_debug("[%d]Receive request from kernel, FQDN: %s\n", 7, "a.example");
    EXPECT_EQ(rec.lines.size(), 2u);
  }
  dns_filter_debug("two\nlines\n\n");
  dns_filter_debug("%s", std::string(3000, 'x').c_str());  // longer than the stack buffer
  dns_filter_debug_set_sink(nullptr);
  EXPECT_EQ(rec.lines, (std::vector<std::string>{"dns_filterd is start", "[7]Receive request from kernel, FQDN: a.example",
                                                 "two", "lines", std::string(3000, 'x')}));
  EXPECT_EQ(rec.priorities, std::vector<int>(5, LOG_INFO));
  EXPECT_FALSE(fs::exists(root.file("tmp/dns_filter.log")));
  // Back to the file, stamped as before.
  dns_filter_debug("after\n");
  std::ifstream in(root.file("tmp/dns_filter.log"));
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line.front(), '[');
  EXPECT_TRUE(line.ends_with("]after")) << line;
  dnsf_set_root("");
}

TEST(DebugSink, TrimmedToOneBoundedLine) {
  EXPECT_EQ(log_sink_trim("text\r\n\n"), "text");
  EXPECT_EQ(log_sink_trim(std::string(2000, 'y')).size(), LOG_SINK_MAX_LINE);
  EXPECT_EQ(log_sink_trim(""), "");
}

// The test process's own /dev/log, in a private mount namespace.
class PrivateDevLog {
 public:
  explicit PrivateDevLog(const std::string& scratch) {
    if (::unshare(CLONE_NEWNS) != 0) {
      why_ = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why_ = std::string("private mounts: ") + std::strerror(errno);
      return;
    }
    // The device files that the programs and the test's helpers open,
    // carried over into the scratch /dev.
    const char* kDevices[] = {"null", "zero", "urandom", "random"};
    const std::string keep = scratch + "/devkeep";
    fs::create_directories(keep);
    for (const char* d : kDevices) {
      std::ofstream(keep + "/" + d).close();
      (void)::mount(("/dev/" + std::string(d)).c_str(), (keep + "/" + d).c_str(), nullptr, MS_BIND, nullptr);
    }
    if (::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) {
      why_ = std::string("tmpfs on /dev: ") + std::strerror(errno);
      return;
    }
    for (const char* d : kDevices) {
      std::ofstream("/dev/" + std::string(d)).close();
      (void)::mount((keep + "/" + d).c_str(), ("/dev/" + std::string(d)).c_str(), nullptr, MS_BIND, nullptr);
    }
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/dev/log");
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      why_ = std::string("bind /dev/log: ") + std::strerror(errno);
      return;
    }
    ok_ = true;
  }
  ~PrivateDevLog() {
    if (fd_ >= 0) ::close(fd_);
  }
  PrivateDevLog(const PrivateDevLog&) = delete;
  PrivateDevLog& operator=(const PrivateDevLog&) = delete;

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }

  // Datagrams until one holds needle (all of them, in order), within wait.
  std::vector<std::string> until(const std::string& needle, Ms wait = Ms(5000)) {
    std::vector<std::string> got;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left = std::chrono::duration_cast<Ms>(deadline - std::chrono::steady_clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) return got;
      char buf[2048];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return got;
      std::string datagram(buf, static_cast<size_t>(n));
      // musl's syslog(3) ends every message with a newline, glibc's sends
      // none; a syslog daemon drops it either way.
      if (datagram.ends_with('\n')) datagram.pop_back();
      got.push_back(std::move(datagram));
      if (got.back().find(needle) != std::string::npos) return got;
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string why_;
};

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& l : v) s += l + "\n";
  return s;
}

// <30>: facility daemon (3 * 8), level info (6); then the stamp and the
// program's name with its process ID.
bool from(const std::string& datagram, const std::string& program, const std::string& text) {
  return datagram.starts_with("<30>") && datagram.find(" " + program + "[") != std::string::npos &&
         datagram.ends_with("]: " + text);
}

TEST(SyslogEndToEnd, TheStandInsBlockedLinesReachDevLog) {
  TempDir root;
  PrivateDevLog log(root.path());
  if (!log.ok()) GTEST_SKIP() << "no private /dev/log: " << log.why();
  ScriptedUpstream upstream;
  KmodProcess kmod(root.path(), upstream.port(), {"--syslog"});
  ASSERT_TRUE(kmod.ready()) << kmod.output();
  ChannelPeer peer(root.path());
  ASSERT_TRUE(peer.valid());
  ASSERT_TRUE(peer.settings("60 1 1 0"));  // logging on, block on
  DnsSocket client(kmod.port(), /*tcp=*/false);
  ASSERT_TRUE(client.send(wire_query(1, "bad.example", 1)));
  dns_filter_t rec;
  ASSERT_TRUE(peer.next_record(&rec));
  ASSERT_TRUE(peer.verdict(rec.pktid, 1, 1, "Gambling"));
  EXPECT_FALSE(client.receive().empty());

  const std::string text = "blocked bad.example type 1 from 127.0.0.1 category Gambling";
  const std::vector<std::string> got = log.until(text);
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(from(got.back(), "dns_filter_kmod", text)) << joined(got);
  kmod.process().stop();
  EXPECT_FALSE(fs::exists(root.file("var/log/dns_filter_kmod.log"))) << "--syslog replaces the file";
}

TEST(SyslogEndToEnd, TheDaemonsDebugLinesReachDevLog) {
  TempDir root;
  PrivateDevLog log(root.path());
  if (!log.ok()) GTEST_SKIP() << "no private /dev/log: " << log.why();
  // No credentials: the daemon logs its start and its failed client start,
  // and ends at once (no pause between attempts).
  fs::create_directories(root.file("etc/kestrin"));
  fs::create_directories(root.file("tmp"));
  std::ofstream(root.file("etc/kestrin/dns_filterd.conf")) << "Init_retry_sec=0\n";
  ChildProcess daemon({DNSF_BIN_DIR "/dns_filterd", "--root", root.path(), "--syslog"}, root.file("daemon.out"));
  ASSERT_TRUE(daemon.started());
  const std::vector<std::string> got = log.until("dns_filterd is end");
  daemon.stop();
  ASSERT_GE(got.size(), 2u) << joined(got);
  EXPECT_TRUE(from(got.front(), "dns_filterd", "dns_filterd is start")) << joined(got);
  EXPECT_TRUE(from(got.back(), "dns_filterd", "dns_filterd is end")) << joined(got);
  bool credentials = false;
  for (const auto& g : got) credentials = credentials || from(g, "dns_filterd", "read_credentials failed");
  EXPECT_TRUE(credentials) << joined(got);
  EXPECT_FALSE(fs::exists(root.file("tmp/dns_filter.log"))) << "--syslog replaces the debug file";
}

}  // namespace
