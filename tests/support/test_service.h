// Runs the loopback classification service (tests/service/qv_test_service.py)
// as a child process for a test or a fixture.
//
//   TestService svc(R"({"urls": {"bad.example.com": {"cats": [[11, 95]], "reputation": 12}}})");
//   ASSERT_TRUE(svc.ok()) << svc.error();
//   ... point the client at 127.0.0.1:svc.port() with svc.ca_path() ...
//   svc.fault(R"({"drop": true})");          // the next request gets no answer
//   EXPECT_EQ(svc.requests("/1.0/url getinfo"), 2);
//
// Database versions and downloads:
//   svc.put_file("db_5.2.dat", bytes);        // served at svc.file_link("db_5.2.dat")
//   svc.set_localdb(R"({"major": 5, "minor": 2, "file": "db_5.2.dat",
//                       "updates": [{"order": 1, "content": "rtu_1.txt"}]})");
//   EXPECT_EQ(svc.requests("GET /files/db_5.2.dat"), 1);
//
// The data format, the fault rules, the counters and what the version answers
// hold are described at the top of qv_test_service.py.  Nothing here throws: a failure makes ok() false and
// error() says why, and the control calls return false, "" or -1.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cjson/cJSON.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifndef DNSF_SOURCE_DIR
#error "DNSF_SOURCE_DIR must name the source tree"
#endif

extern char** environ;

namespace test_service_detail {

using Clock = std::chrono::steady_clock;

struct JsonFree {
  void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonFree>;

inline std::string temp_root() {
  const char* t = std::getenv("TMPDIR");
  return (t != nullptr && *t != '\0') ? t : "/tmp";
}

// mkdtemp under $TMPDIR; "" on failure.
inline std::string make_temp_dir(const char* prefix) {
  std::string tmpl = temp_root() + "/" + prefix + "XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  return mkdtemp(buf.data()) != nullptr ? std::string(buf.data()) : std::string();
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string base64(const std::string& in) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8 |
                       static_cast<unsigned char>(in[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
  }
  if (i < in.size()) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << 16;
    if (i + 1 < in.size()) v |= static_cast<uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// {"name": name, member: value} as compact JSON text (value a string, or
// true when null); "" when out of memory.
inline std::string named_object(const std::string& name, const char* member, const std::string* value) {
  JsonPtr obj(cJSON_CreateObject());
  if (!obj || cJSON_AddStringToObject(obj.get(), "name", name.c_str()) == nullptr ||
      (value != nullptr ? cJSON_AddStringToObject(obj.get(), member, value->c_str())
                        : cJSON_AddTrueToObject(obj.get(), member)) == nullptr)
    return {};
  char* text = cJSON_PrintUnformatted(obj.get());
  if (text == nullptr) return {};
  std::string out(text);
  cJSON_free(text);
  return out;
}

inline bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

// Starts argv[0] (looked up in PATH) with stdin from /dev/null and stdout and
// stderr appended to log_path.  The child starts with no blocked signals and
// default dispositions, whatever the test process (or the daemon code under
// test) has set up.  Returns the pid, or -1 with errno-style text in err.
inline pid_t spawn(const std::vector<std::string>& args, const std::string& log_path,
                   std::string& err) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // A client socket inherited by the service would outlive the test's close
  // of it, and the service would never see that connection end.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
#endif
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2, SIGPIPE, SIGCHLD, SIGALRM})
    sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    err = "cannot start " + args[0] + ": " + std::strerror(rc);
    return -1;
  }
  return pid;
}

// Waits for pid up to timeout; true with its wait status when it ended.
inline bool wait_for(pid_t pid, std::chrono::milliseconds timeout, int& status) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return true;  // not ours any more (already reaped)
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Ends pid: SIGTERM, then SIGKILL if it has not gone within 3 seconds.
inline void stop(pid_t pid) {
  int status = 0;
  kill(pid, SIGTERM);
  if (!wait_for(pid, std::chrono::seconds(3), status)) {
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

// Runs the certificate script into out_dir; "" on success, else why not.
inline std::string make_certs(const std::string& out_dir, const std::string& log_path) {
  std::string err;
  pid_t pid = spawn({"bash", DNSF_SOURCE_DIR "/scripts/make-test-certs.sh", out_dir}, log_path, err);
  if (pid < 0) return err;
  int status = 0;
  if (!wait_for(pid, std::chrono::seconds(30), status)) {
    stop(pid);
    return "make-test-certs.sh took longer than 30 s";
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "make-test-certs.sh failed: " + read_file(log_path);
  return {};
}

// One certificate set per test process, for tests that start many services.
// Removed at exit by the process that made it (not by forked children).
struct SharedCerts {
  std::string dir;
  std::string error;
  pid_t owner = getpid();
  SharedCerts() {
    dir = make_temp_dir("qv-certs-");
    if (dir.empty()) {
      error = std::string("mkdtemp: ") + std::strerror(errno);
      return;
    }
    error = make_certs(dir, dir + "/make-certs.log");
  }
  ~SharedCerts() {
    if (getpid() != owner || dir.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  SharedCerts(const SharedCerts&) = delete;
  SharedCerts& operator=(const SharedCerts&) = delete;
};

inline SharedCerts& shared_certs() {
  static SharedCerts certs;
  return certs;
}

}  // namespace test_service_detail

class TestService {
 public:
  struct Options {
    // Identity the service insists on (JSON status 401 otherwise); empty: any.
    std::string oem{}, device{}, uid{};
    // Certificate it presents: "server" (localhost, 127.0.0.1, signed by
    // ca.pem), "other" (wrong.example) or "rogue" (unknown CA).
    std::string cert = "server";
    // Keys missing from the data: "omit", "default", or "" for the data's choice.
    std::string unknown{};
    // Reuse one certificate set for the whole test process instead of
    // making one per service (about a second each).
    bool shared_certs = false;
  };

  explicit TestService(const std::string& data_json = "{}") : TestService(data_json, Options{}) {}

  TestService(const std::string& data_json, const Options& opts) {
    namespace d = test_service_detail;
    dir_ = d::make_temp_dir("qv-service-");
    if (dir_.empty()) {
      error_ = std::string("mkdtemp: ") + std::strerror(errno);
      return;
    }
    if (opts.shared_certs) {
      auto& shared = d::shared_certs();
      if (!shared.error.empty()) {
        error_ = shared.error;
        return;
      }
      cert_dir_ = shared.dir;
    } else {
      cert_dir_ = dir_ + "/certs";
      error_ = d::make_certs(cert_dir_, dir_ + "/make-certs.log");
      if (!error_.empty()) return;
    }
    const std::string data = dir_ + "/data.json";
    const std::string ready = dir_ + "/ready.json";
    log_path_ = dir_ + "/service.log";
    if (!d::write_file(data, data_json)) {
      error_ = "cannot write " + data;
      return;
    }
    std::vector<std::string> args = {
        "python3", DNSF_SOURCE_DIR "/tests/service/qv_test_service.py",
        "--port", "0", "--control-port", "0",
        "--cert", cert_dir_ + "/" + opts.cert + ".pem",
        "--key", cert_dir_ + "/" + opts.cert + ".key",
        "--data", data, "--ready-file", ready, "--exit-with-parent"};
    auto add = [&](const char* flag, const std::string& v) {
      if (!v.empty()) {
        args.emplace_back(flag);
        args.push_back(v);
      }
    };
    add("--expect-oem", opts.oem);
    add("--expect-device", opts.device);
    add("--expect-uid", opts.uid);
    add("--unknown", opts.unknown);
    pid_ = d::spawn(args, log_path_, error_);
    if (pid_ < 0) return;

    // Wait (bounded) for the ready file, which the service renames into
    // place once both ports listen, so it is never seen half-written.
    const auto deadline = d::Clock::now() + std::chrono::seconds(10);
    for (;;) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        error_ = "the service exited at start: " + d::read_file(log_path_);
        return;
      }
      if (access(ready.c_str(), R_OK) == 0) break;
      if (d::Clock::now() >= deadline) {
        error_ = "the service did not get ready within 10 s: " + d::read_file(log_path_);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    d::JsonPtr info(cJSON_Parse(d::read_file(ready).c_str()));
    const cJSON* p = cJSON_GetObjectItemCaseSensitive(info.get(), "port");
    const cJSON* c = cJSON_GetObjectItemCaseSensitive(info.get(), "control_port");
    if (!cJSON_IsNumber(p) || !cJSON_IsNumber(c)) {
      error_ = "unreadable ready file " + ready;
      return;
    }
    port_ = p->valueint;
    control_port_ = c->valueint;
    ok_ = true;
  }

  ~TestService() {
    // A forked child (a death test) must not stop its parent's service.
    if (getpid() != owner_) return;
    if (pid_ > 0) test_service_detail::stop(pid_);
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  int control_port() const { return control_port_; }
  pid_t pid() const { return pid_; }
  const std::string& cert_dir() const { return cert_dir_; }
  std::string ca_path() const { return cert_dir_ + "/ca.pem"; }
  // The service's own output (start-up line, errors), for failure messages.
  std::string log() const { return test_service_detail::read_file(log_path_); }

  // Adds a fault rule (a JSON object) or several (a JSON array).
  bool fault(const std::string& rule_json) { return command("POST", "/fault", rule_json); }
  bool clear_faults() { return command("POST", "/clear", ""); }
  // Zeroes the counters and drops all fault rules.
  bool reset() { return command("POST", "/reset", ""); }
  // Replaces the answers (a data file's text).
  bool set_data(const std::string& data_json) { return command("POST", "/data", data_json); }
  // {"expect_oem": ..., "unknown": "omit", "reverse_results": true, ...}
  bool config(const std::string& json) { return command("POST", "/config", json); }

  // Serves bytes (any content, NULs included) at file_link(name), replacing
  // an earlier file of that name.  Names: 1 to 200 of A-Z a-z 0-9 . _ ~ + -.
  bool put_file(const std::string& name, const std::string& bytes) {
    const std::string encoded = test_service_detail::base64(bytes);
    const std::string body = test_service_detail::named_object(name, "base64", &encoded);
    return !body.empty() && command("POST", "/file", body);
  }
  // The same with the content of a file on disk, read once, now.
  bool put_file_from(const std::string& name, const std::string& path) {
    const std::string body = test_service_detail::named_object(name, "path", &path);
    return !body.empty() && command("POST", "/file", body);
  }
  // Stops serving it (a download then gets 404).
  bool remove_file(const std::string& name) {
    const std::string body = test_service_detail::named_object(name, "remove", nullptr);
    return !body.empty() && command("POST", "/file", body);
  }
  // What the version requests announce: {"major": 5, "minor": 2, "file":
  // "db_5.2.dat", "hash": "...", "upper_hash": true, "updates": [{"order": 1,
  // "content": "c1.txt", "score": "s1.txt", ...}], ...}; replaces the state.
  bool set_localdb(const std::string& json) { return command("POST", "/localdb", json); }
  // The link announced for a file of this name.
  std::string file_link(const std::string& name) const {
    return "https://localhost:" + std::to_string(port_) + "/files/" + name;
  }

  // {major, minor, rtu} of every version request, in arrival order.
  std::vector<std::array<long, 3>> localdb_reports() {
    std::vector<std::array<long, 3>> out;
    test_service_detail::JsonPtr root(cJSON_Parse(stats().c_str()));
    const cJSON* report = nullptr;
    cJSON_ArrayForEach(report, cJSON_GetObjectItemCaseSensitive(root.get(), "localdb_reports")) {
      std::array<long, 3> v{};
      for (int i = 0; i < 3; ++i) {
        const cJSON* n = cJSON_GetArrayItem(report, i);
        v[static_cast<size_t>(i)] = cJSON_IsNumber(n) ? static_cast<long>(n->valuedouble) : -1;
      }
      out.push_back(v);
    }
    return out;
  }

  // The counters as JSON text; "" on failure.
  std::string stats() {
    std::string body;
    return control("GET", "/stats", "", body) ? body : std::string();
  }

  // A numeric counter ("connections", "handshakes", "requests_total", ...),
  // or a member of a counter object (counter("requests", "/1.0/url getinfo"),
  // 0 when that path and query was never asked).  -1 on failure.
  long counter(const char* name, const char* member = nullptr) {
    test_service_detail::JsonPtr root(cJSON_Parse(stats().c_str()));
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root.get(), name);
    if (item != nullptr && member != nullptr) {
      if (!cJSON_IsObject(item)) return -1;
      item = cJSON_GetObjectItemCaseSensitive(item, member);
      if (item == nullptr) return 0;
    }
    return cJSON_IsNumber(item) ? static_cast<long>(item->valuedouble) : -1;
  }
  long connections() { return counter("connections"); }
  long handshakes() { return counter("handshakes"); }
  // path_query: "/1.0/url getinfo", "/1.0/domain getinfo", "/1.0/url getscparams",
  // "/1.0/localdb geturlfile", "/1.0/localdbex get1mdssfile", "GET /files/NAME".
  long requests(const char* path_query) { return counter("requests", path_query); }

  // Number of keys in every lookup request, in arrival order.
  std::vector<long> batch_sizes() {
    std::vector<long> out;
    test_service_detail::JsonPtr root(cJSON_Parse(stats().c_str()));
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(root.get(), "batch_sizes")) {
      if (cJSON_IsNumber(item)) out.push_back(static_cast<long>(item->valuedouble));
    }
    return out;
  }

  // The statistics strings posted so far, in arrival order.
  std::vector<std::string> stats_posts() {
    std::vector<std::string> out;
    test_service_detail::JsonPtr root(cJSON_Parse(stats().c_str()));
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(root.get(), "stats_posts")) {
      if (cJSON_IsString(item)) out.emplace_back(item->valuestring);
    }
    return out;
  }

  // "last_body" or "last_head" (request line and headers) of the latest
  // request, or "last_localdb" (body of the latest version request).
  std::string last(const char* which = "last_body") {
    test_service_detail::JsonPtr root(cJSON_Parse(stats().c_str()));
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root.get(), which);
    return cJSON_IsString(item) ? std::string(item->valuestring) : std::string();
  }

  // One control request; true with the body when the answer was 200.
  bool control(const std::string& method, const std::string& path, const std::string& body,
               std::string& reply) {
    reply.clear();
    if (!ok_) return false;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    struct timeval tv {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(control_port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    bool sent = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    for (size_t off = 0; sent && off < request.size();) {
      ssize_t n = send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) sent = false;
      else off += static_cast<size_t>(n);
    }
    std::string answer;
    char buf[16384];
    while (sent) {  // the service closes after its answer
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    const size_t split = answer.find("\r\n\r\n");
    if (split == std::string::npos) return false;
    reply = answer.substr(split + 4);
    return answer.compare(0, 13, "HTTP/1.1 200 ") == 0;
  }

 private:
  bool command(const char* method, const char* path, const std::string& body) {
    std::string reply;
    return control(method, path, body, reply);
  }

  bool ok_ = false;
  std::string error_;
  std::string dir_;
  std::string cert_dir_;
  std::string log_path_;
  pid_t pid_ = -1;
  pid_t owner_ = getpid();
  int port_ = 0;
  int control_port_ = 0;
};
