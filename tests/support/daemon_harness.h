// Runs dns_filterd as a child process in a scratch root and plays the kernel
// module through the three channel FIFOs: queries in, verdicts and settings
// records out. The classification service is a TestService.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dns_filter_records.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/test_service.h"

class DaemonHarness {
 public:
  using Ms = std::chrono::milliseconds;

  struct Options {
    std::string config = "Category=7,12\nCategory_risk=40\nAction=block\n";
    std::string white_list;  // written when non-empty
    std::string black_list;
    std::string credentials = "oem-1\ndevice-1\nunit-1\n";
    std::string id_name_table = "7,Gambling\n12,Adult Content\n3,News\n";
    int init_retry_sec = 0;
    bool channels = true;      // make the three FIFOs
    bool config_file = true;   // write the configuration file
    std::string extra_settings;  // more lines for the daemon's settings file
  };

  DaemonHarness(TestService* svc, Options opts) : svc_(svc), opts_(std::move(opts)) {}
  ~DaemonHarness() {
    daemon_.reset();
    for (int fd : {req_fd_, resp_fd_, config_fd_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  std::string path(const std::string& abs) const { return root_.path() + abs; }

  void write_file(const std::string& abs, const std::string& text) const {
    std::filesystem::create_directories(std::filesystem::path(path(abs)).parent_path());
    std::ofstream(path(abs), std::ios::binary | std::ios::trunc) << text;
  }

  std::string read_file(const std::string& abs) const {
    std::ifstream in(path(abs), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Prepares the root and starts the daemon; true once its control socket
  // exists (its threads run) or, with expect_end, once it has exited.
  bool start(bool expect_end = false) {
    namespace fs = std::filesystem;
    for (const char* dir : {"/proc/dns", "/tmp", "/var/kestrin", "/var/log", "/etc/kestrin/cert",
                            "/etc/kestrin/security/dns_filter"}) {
      fs::create_directories(path(dir));
    }
    if (opts_.channels) {
      for (const char* ch : {DNS_REQ_PATH, DNS_RESP_PATH, DNS_CONFIG_PATH}) ::mkfifo(path(ch).c_str(), 0600);
    }
    write_file("/var/kestrin/credentials", opts_.credentials);
    write_file("/etc/kestrin/security/dns_filter/id_name_table", opts_.id_name_table);
    if (svc_ != nullptr) {
      fs::copy_file(svc_->ca_path(), path("/etc/kestrin/cert/cacert.pem"), fs::copy_options::overwrite_existing);
    }
    write_file("/etc/kestrin/dns_filterd.conf",
               "Server=localhost\nServer_port=" + std::to_string(svc_ != nullptr ? svc_->port() : 9) +
                   "\nInit_retry_sec=" + std::to_string(opts_.init_retry_sec) + "\n" + opts_.extra_settings);
    if (opts_.config_file) write_file("/tmp/dns_filter.conf", opts_.config);
    if (!opts_.white_list.empty()) write_file("/tmp/dns_filter_wht_list.conf", opts_.white_list);
    if (!opts_.black_list.empty()) write_file("/tmp/dns_filter_blk_list.conf", opts_.black_list);

    daemon_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{DNSF_BIN_DIR "/dns_filterd", "--root", root_.path()}, root_.file("daemon.out"));
    if (!daemon_->started()) return false;
    if (opts_.channels) {
      // Read-write, as the module's side never blocks on the other end.
      // Non-blocking like the module's side: a full channel is waited out
      // while the verdicts are read (see put_query).
      req_fd_ = ::open(path(DNS_REQ_PATH).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      resp_fd_ = ::open(path(DNS_RESP_PATH).c_str(), O_RDWR | O_CLOEXEC);
      config_fd_ = ::open(path(DNS_CONFIG_PATH).c_str(), O_RDWR | O_CLOEXEC);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (expect_end) {
        if (!daemon_->running()) return true;
      } else {
        if (!daemon_->running()) return false;
        if (::access(path("/tmp/dns_filterd_tool.sock").c_str(), F_OK) == 0) return true;
      }
      std::this_thread::sleep_for(Ms(5));
    }
    return false;
  }

  ChildProcess& process() { return *daemon_; }
  int exit_status() { return daemon_->wait(); }

  void query(uint32_t pktid, const std::string& fqdn, const unsigned char* mac = nullptr,
             const char* ip = "192.168.1.10") {
    dns_filter_t q{};
    q.pktid = pktid;
    std::snprintf(q.ip_addr, sizeof q.ip_addr, "%s", ip);
    if (mac != nullptr) std::memcpy(q.mac, mac, 6);
    std::snprintf(q.fqdn, sizeof q.fqdn, "%s", fqdn.c_str());
    put_query(&q, sizeof q);
  }

  // Raw bytes on the query channel (a short or odd record).
  void raw_query(const void* bytes, size_t n) { put_query(bytes, n); }

  // The next verdict record, or false when none came in time.
  bool next_verdict(dns_verdict_t* v, Ms timeout = Ms(10000)) { return read_record(resp_fd_, v, sizeof *v, timeout); }

  // Verdicts until every listed packet ID has one (later ones for the same
  // ID are kept too, in verdicts_).
  bool verdicts_for(const std::vector<uint32_t>& ids, Ms timeout = Ms(20000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      bool all = true;
      for (uint32_t id : ids) all = all && verdicts_.count(id) != 0;
      if (all) return true;
      const auto left = std::chrono::duration_cast<Ms>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      dns_verdict_t v;
      if (next_verdict(&v, left)) verdicts_.emplace(v.pktid, v);
    }
  }
  // Writes bytes to the query channel. While it is full, the verdicts are
  // read meanwhile, as the module does: the daemon may be waiting to write
  // a verdict before it reads the next query, and a writer that only waited
  // would wait for ever.
  void put_query(const void* bytes, size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (::write(req_fd_, bytes, n) < 0 && (errno == EAGAIN || errno == EINTR) &&
           std::chrono::steady_clock::now() < deadline) {
      drain();
      std::this_thread::sleep_for(Ms(1));
    }
  }

  // Takes every verdict already waiting, without blocking.
  void drain() {
    dns_verdict_t v;
    while (next_verdict(&v, Ms(0))) verdicts_.emplace(v.pktid, v);
  }

  const dns_verdict_t& verdict(uint32_t id) const { return verdicts_.find(id)->second; }
  size_t verdict_count(uint32_t id) const { return verdicts_.count(id); }

  // Asks and waits for one verdict.
  dns_verdict_t ask(uint32_t pktid, const std::string& fqdn, const unsigned char* mac = nullptr) {
    query(pktid, fqdn, mac);
    dns_verdict_t v{};
    v.is_detected = -1;
    if (verdicts_for({pktid})) v = verdict(pktid);
    return v;
  }

  bool next_settings(std::string* text, Ms timeout = Ms(5000)) {
    dns_filter_config_t rec{};
    if (!read_record(config_fd_, &rec, sizeof rec, timeout)) return false;
    rec.text[sizeof rec.text - 1] = '\0';
    *text = rec.text;
    return true;
  }

  std::string debug_log() const { return read_file("/tmp/dns_filter.log"); }
  std::string event_log() const { return read_file("/var/log/keslog.log"); }

  bool wait_log(const std::string& needle, Ms timeout = Ms(10000), const char* file = "/tmp/dns_filter.log") {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (read_file(file).find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(Ms(10));
    }
    return false;
  }

  // One control command; the text of every reply until a quiet period.
  std::vector<std::string> control(const std::string& cmd, Ms quiet = Ms(400)) {
    std::vector<std::string> replies;
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un me{}, daemon{};
    me.sun_family = daemon.sun_family = AF_UNIX;
    const std::string mine = path("/tmp/test-client.sock");
    ::unlink(mine.c_str());
    std::snprintf(me.sun_path, sizeof me.sun_path, "%s", mine.c_str());
    std::snprintf(daemon.sun_path, sizeof daemon.sun_path, "%s", path("/tmp/dns_filterd_tool.sock").c_str());
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0 ||
        ::sendto(fd, cmd.data(), cmd.size(), 0, reinterpret_cast<sockaddr*>(&daemon), sizeof daemon) < 0) {
      if (fd >= 0) ::close(fd);
      return replies;
    }
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
      char buf[129] = {};
      if (::recv(fd, buf, 128, 0) <= 0) break;
      replies.emplace_back(buf);
    }
    ::close(fd);
    ::unlink(mine.c_str());
    return replies;
  }

  int signal(int sig) { return daemon_ && daemon_->pid() > 0 ? ::kill(daemon_->pid(), sig) : -1; }

 private:
  static bool read_record(int fd, void* out, size_t n, Ms timeout) {
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    return ::read(fd, out, n) == static_cast<ssize_t>(n);
  }

  TestService* svc_;
  Options opts_;
  TempDir root_;
  std::unique_ptr<ChildProcess> daemon_;
  int req_fd_ = -1, resp_fd_ = -1, config_fd_ = -1;
  std::multimap<uint32_t, dns_verdict_t> verdicts_;
};
