// Real DNS around the daemon, for end-to-end tests on loopback: dnsmasq as
// the upstream resolver answering local data, dns_filter_kmod in front of
// the daemon, dig as the client, and raw UDP/TCP exchanges for bytes that no
// real client sends.
//
//   Dnsmasq upstream({"--address=/allowed.example/192.0.2.1"}, dir.path());
//   KmodProcess kmod(root, upstream.port(), {"--verdict-timeout-ms", "300"});
//   DigAnswer a = dig(kmod.port(), "allowed.example", "A");
//   EXPECT_EQ(a.status, "NOERROR");
//   std::vector<uint8_t> reply = exchange(kmod.port(), /*tcp=*/false, wire_query(1, "x.example", 1));
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "dns_filter_records.h"
#include "support/child_process.h"
#include "support/loopback.h"

// The full path of a program in PATH (or in the sbin folders, where dnsmasq
// lives), or "" when it is not installed.
inline std::string find_program(const std::string& name) {
  std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin";
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// dnsmasq on a free loopback port, answering only its local data (and
// REFUSED for anything else): no system resolver, no hosts file.
class Dnsmasq {
 public:
  // data: options such as "--address=/name/192.0.2.1" or
  // "--txt-record=name,text"; out_dir: where its output goes.
  Dnsmasq(const std::vector<std::string>& data, const std::string& out_dir) {
    const std::string bin = find_program("dnsmasq");
    // A free port can be taken before dnsmasq binds it: then it exits, and
    // another port is tried.
    for (int attempt = 0; attempt < 3 && !ready_ && !bin.empty(); ++attempt) {
      port_ = free_loopback_port();
      std::vector<std::string> argv = {bin,
                                       "--no-daemon",
                                       "--conf-file=/dev/null",
                                       "--port=" + std::to_string(port_),
                                       "--listen-address=127.0.0.1",
                                       "--bind-interfaces",
                                       "--no-resolv",
                                       "--no-hosts",
                                       "--local-ttl=300"};
      // Run as root, it would switch to a user that this machine may not have.
      if (::getuid() == 0) argv.emplace_back("--user=root");
      argv.insert(argv.end(), data.begin(), data.end());
      child_ = std::make_unique<ChildProcess>(argv, out_dir + "/dnsmasq.out");
      ready_ = child_->started() && wait_for_listener(port_, std::chrono::seconds(10)) && child_->running();
    }
  }
  bool ready() const { return ready_; }
  int port() const { return port_; }

 private:
  int port_ = 0;
  bool ready_ = false;
  std::unique_ptr<ChildProcess> child_;
};

// dns_filter_kmod on a free loopback port, rooted at root; ready once it
// says it listens (its channel FIFOs exist by then). No probe connection:
// it would count against the client's connections.
class KmodProcess {
 public:
  KmodProcess(const std::string& root, int upstream_port, const std::vector<std::string>& extra = {}) : root_(root) {
    // As for dnsmasq: a port taken meanwhile ends the process, and another is tried.
    for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
      port_ = free_loopback_port();
      std::vector<std::string> argv = {DNSF_BIN_DIR "/dns_filter_kmod",
                                       "--root",
                                       root,
                                       "--listen",
                                       "127.0.0.1:" + std::to_string(port_),
                                       "--upstream",
                                       "127.0.0.1:" + std::to_string(upstream_port)};
      argv.insert(argv.end(), extra.begin(), extra.end());
      child_ = std::make_unique<ChildProcess>(argv, root + "/kmod.out");
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (child_->running() && std::chrono::steady_clock::now() < deadline) {
        if (output().find("dns_filter_kmod: listening on") != std::string::npos) {
          ready_ = true;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  bool ready() const { return ready_; }
  int port() const { return port_; }
  ChildProcess& process() { return *child_; }
  // Its standard error: the start-up line, diagnostics, the closing counts.
  std::string output() const { return read_text(root_ + "/kmod.out"); }
  bool wait_output(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (output().find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  std::string root_;
  int port_ = 0;
  bool ready_ = false;
  std::unique_ptr<ChildProcess> child_;
};

// What dig printed: the status of the header line and the answer records.
struct DigAnswer {
  struct Record {
    std::string name;
    long ttl = -1;
    std::string type, data;
  };
  std::string status;  // "NOERROR", "FORMERR", ...; "" when no answer came
  std::vector<Record> answers;
  std::string text;  // all of dig's output, for failure messages
};

// One query with dig to 127.0.0.1:port (over TCP when tcp), one try of two
// seconds (longer when the stand-in runs emulated); the output goes through
// out_file.
inline DigAnswer dig(int port, const std::string& name, const std::string& type, bool tcp,
                     const std::string& out_file) {
  DigAnswer a;
  std::vector<std::string> argv = {find_program("dig"), "@127.0.0.1", "-p",     std::to_string(port), name,     type,
                                   "+time=" + std::to_string(2 * kTargetSlowdown), "+tries=1", "+noall", "+comments",
                                   "+answer"};
  if (tcp) argv.emplace_back("+tcp");
  ChildProcess::run(argv, out_file);
  a.text = read_text(out_file);
  std::istringstream lines(a.text);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t at = line.find("status: ");
    if (at != std::string::npos) {
      a.status = line.substr(at + 8, line.find(',', at) - at - 8);
      continue;
    }
    if (line.empty() || line[0] == ';') continue;
    std::istringstream f(line);
    DigAnswer::Record r;
    std::string klass;
    if (f >> r.name >> r.ttl >> klass >> r.type) {
      std::getline(f >> std::ws, r.data);
      a.answers.push_back(r);
    }
  }
  return a;
}

// A DNS client socket to 127.0.0.1:port over UDP, or over one TCP
// connection with each message framed by its two-byte length.
class DnsSocket {
 public:
  // source: the loopback address to send from ("127.0.0.2": another host
  // as far as the stand-in can tell); nullptr for 127.0.0.1.
  DnsSocket(int port, bool tcp, const char* source = nullptr) : tcp_(tcp) {
    fd_ = ::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    const bool bound = source == nullptr || (::inet_pton(AF_INET, source, &from.sin_addr) == 1 &&
                                             ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0);
    if (fd_ >= 0 && (!bound || ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  bool valid() const { return fd_ >= 0; }
  // True once the peer closed the connection (TCP), within `wait`.
  bool closed_by_peer(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    char c;
    return fd_ >= 0 && ::poll(&p, 1, static_cast<int>(wait.count())) == 1 && ::recv(fd_, &c, 1, MSG_PEEK) <= 0;
  }
  ~DnsSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  DnsSocket(const DnsSocket&) = delete;
  DnsSocket& operator=(const DnsSocket&) = delete;

  bool send(const std::vector<uint8_t>& msg) {
    std::vector<uint8_t> out;
    if (tcp_) out = {static_cast<uint8_t>(msg.size() >> 8), static_cast<uint8_t>(msg.size())};
    out.insert(out.end(), msg.begin(), msg.end());
    return fd_ >= 0 && ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
  }

  // The next message, or empty when none came within `wait` (or the
  // connection closed).
  std::vector<uint8_t> receive(std::chrono::milliseconds wait = std::chrono::milliseconds(1500)) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (!tcp_ && !in_.empty()) break;
      if (tcp_ && in_.size() >= 2 && in_.size() >= 2 + static_cast<size_t>(in_[0] << 8 | in_[1])) break;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (fd_ < 0 || left.count() < 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return {};
      uint8_t buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return {};
      in_.insert(in_.end(), buf, buf + n);
    }
    if (!tcp_) return std::exchange(in_, {});
    const size_t len = static_cast<size_t>(in_[0] << 8 | in_[1]);
    std::vector<uint8_t> msg(in_.begin() + 2, in_.begin() + 2 + static_cast<long>(len));
    in_.erase(in_.begin(), in_.begin() + 2 + static_cast<long>(len));
    return msg;
  }

 private:
  bool tcp_;
  int fd_ = -1;
  std::vector<uint8_t> in_;
};

// One message out and the next one back (empty when none came in time).
inline std::vector<uint8_t> exchange(int port, bool tcp, const std::vector<uint8_t>& msg,
                                     std::chrono::milliseconds wait = std::chrono::milliseconds(1500)) {
  DnsSocket s(port, tcp);
  return s.send(msg) ? s.receive(wait) : std::vector<uint8_t>();
}

// A query in wire form: id, flags word, the name's labels ("a.b" or "" for
// the root; no escapes), type IN, and `extra` bytes appended as they are.
inline std::vector<uint8_t> wire_query(uint16_t id, std::string_view name, uint16_t type, uint16_t flags = 0x0100,
                                       uint16_t qdcount = 1) {
  std::vector<uint8_t> m = {static_cast<uint8_t>(id >> 8),
                            static_cast<uint8_t>(id),
                            static_cast<uint8_t>(flags >> 8),
                            static_cast<uint8_t>(flags),
                            static_cast<uint8_t>(qdcount >> 8),
                            static_cast<uint8_t>(qdcount),
                            0,
                            0,
                            0,
                            0,
                            0,
                            0};
  while (!name.empty()) {
    const size_t dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    m.push_back(static_cast<uint8_t>(label.size()));
    m.insert(m.end(), label.begin(), label.end());
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  }
  m.push_back(0);
  m.insert(m.end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1});
  return m;
}

// A response to a query in wire form: the query's header and question with
// QR, RA and rcode set, and one answer record (name pointing at the
// question, type A, TTL 60) when `a` is not empty.
inline std::vector<uint8_t> wire_answer(const std::vector<uint8_t>& query, std::vector<uint8_t> a = {192, 0, 2, 7},
                                        uint8_t rcode = 0) {
  std::vector<uint8_t> m = query;
  m[2] = static_cast<uint8_t>(m[2] | 0x80);
  m[3] = static_cast<uint8_t>(0x80 | rcode);
  m[6] = 0;
  m[7] = a.empty() ? 0 : 1;
  m[10] = 0;
  m[11] = 0;
  if (!a.empty()) {
    m.insert(m.end(), {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, static_cast<uint8_t>(a.size())});
    m.insert(m.end(), a.begin(), a.end());
  }
  return m;
}

// An upstream resolver that the test plays: a UDP socket on a free loopback
// port that receives the stand-in's queries, and answers as the test says
// (forged answers included, from other ports and addresses too).
class ScriptedUpstream {
 public:
  ScriptedUpstream() : fd_(bound_udp("127.0.0.1", 0)) {
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    if (fd_ >= 0 && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len) == 0) port_ = ntohs(sin.sin_port);
  }
  ~ScriptedUpstream() {
    if (fd_ >= 0) ::close(fd_);
  }
  ScriptedUpstream(const ScriptedUpstream&) = delete;
  ScriptedUpstream& operator=(const ScriptedUpstream&) = delete;
  int port() const { return port_; }

  struct Query {
    std::vector<uint8_t> msg;
    sockaddr_in from{};
    int from_port() const { return ntohs(from.sin_port); }
  };
  // The next query the stand-in sent, or false when none came within `wait`.
  bool receive(Query* q, std::chrono::milliseconds wait = std::chrono::milliseconds(3000)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
    uint8_t buf[65536];
    socklen_t len = sizeof q->from;
    const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&q->from), &len);
    if (n < 0) return false;
    q->msg.assign(buf, buf + n);
    return true;
  }
  // An answer to q's sender from the upstream's own address and port.
  bool answer(const Query& q, const std::vector<uint8_t>& msg) { return send_to(fd_, q, msg); }
  // The same from elsewhere: address:port (port 0 for any).
  static bool answer_from(const char* address, int port, const Query& q, const std::vector<uint8_t>& msg) {
    const int fd = bound_udp(address, port);
    const bool ok = fd >= 0 && send_to(fd, q, msg);
    if (fd >= 0) ::close(fd);
    return ok;
  }

 private:
  static int bound_udp(const char* address, int port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0 && (::inet_pton(AF_INET, address, &sin.sin_addr) != 1 ||
                    ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0)) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  static bool send_to(int fd, const Query& q, const std::vector<uint8_t>& msg) {
    return ::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<const sockaddr*>(&q.from), sizeof q.from) ==
           static_cast<ssize_t>(msg.size());
  }

  int fd_ = -1;
  int port_ = 0;
};

// The daemon's end of the channel FIFOs under a root, played by the test:
// the query records the stand-in writes, the verdict and settings records
// it reads.
class ChannelPeer {
 public:
  explicit ChannelPeer(const std::string& root) {
    for (auto [fd, ch] :
         {std::pair{&req_, "/proc/dns/dns_req"}, {&resp_, "/proc/dns/dns_resp"}, {&config_, "/proc/dns/config"}}) {
      *fd = ::open((root + ch).c_str(), O_RDWR | O_CLOEXEC);
    }
  }
  ~ChannelPeer() {
    for (int fd : {req_, resp_, config_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  ChannelPeer(const ChannelPeer&) = delete;
  ChannelPeer& operator=(const ChannelPeer&) = delete;
  bool valid() const { return req_ >= 0 && resp_ >= 0 && config_ >= 0; }
  int query_fd() const { return req_; }

  // The next query record, or false when none came within `wait`.
  bool next_record(dns_filter_t* rec, std::chrono::milliseconds wait = std::chrono::milliseconds(3000)) {
    pollfd p{req_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 1 && ::read(req_, rec, sizeof *rec) == sizeof *rec;
  }
  bool verdict(uint32_t pktid, int detected, int bad, const char* category = "") {
    dns_verdict_t v{};
    v.pktid = pktid;
    v.is_detected = detected;
    v.is_bad = bad;
    std::snprintf(v.category, sizeof v.category, "%s", category);
    return ::write(resp_, &v, sizeof v) == static_cast<ssize_t>(sizeof v);
  }
  bool settings(const char* text) {
    char rec[DNS_FILTER_CONFIG_LEN] = {};
    std::memcpy(rec, text, std::min(std::strlen(text), sizeof rec));
    return ::write(config_, rec, sizeof rec) == static_cast<ssize_t>(sizeof rec);
  }

 private:
  int req_ = -1, resp_ = -1, config_ = -1;
};
