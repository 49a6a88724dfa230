// dns_filter_tool: sends one command to the daemon's control socket and
// prints each reply on its own line, until no reply has come for a quiet
// period. Exit status 0 when at least one reply came, 1 when none came, 2 on
// usage errors. `metrics` asks "statistic all" and "cloud-db-status" and
// prints the answers in the Prometheus text format instead.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "control.h"
#include "daemon_state.h"
#include "errno_text.h"
#include "metrics.h"
#include "paths.h"

namespace {

constexpr char kUsage[] =
    "usage: dns_filter_tool [--root DIR] [--timeout-ms N] COMMAND\n"
    "\n"
    "Sends COMMAND to dns_filterd's control socket (/tmp/dns_filterd_tool.sock) and\n"
    "prints each reply on its own line until none has come for the quiet period.\n"
    "\n"
    "  statistic WORD        hit counters: WORD all lists every category, any other\n"
    "                        word the selected ones\n"
    "  cloud-db-status       connected or disconneted\n"
    "  proceed MAC FQDN      let the client MAC visit FQDN despite its verdict\n"
    "  dbg-lvl LEVEL         kernel module debug level: none, error, warn or info\n"
    "  explain FQDN [MAC]    why the daemon would pass or block FQDN (for the client\n"
    "                        MAC): bypass, proceed entry, the white or black list entry\n"
    "                        and its line, the client's local answer, the verdict;\n"
    "                        changes nothing in the daemon\n"
    "  raw TEXT              send TEXT as it is\n"
    "  metrics [--textfile DIR]\n"
    "                        the daemon's counters (and the module stand-in's, from\n"
    "                        /var/run/dns_filter_kmod.state) in the Prometheus text\n"
    "                        format; with --textfile, written atomically to\n"
    "                        DIR/dns_filterd.prom instead of standard output\n"
    "\n"
    "  --root DIR            the daemon's root prefix (default: none)\n"
    "  --timeout-ms N        stop after N ms without a reply (default 300)\n"
    "  --help                this text\n"
    "\n"
    "Exit status: 0 when a reply came, 1 when none came (metrics: the daemon did not\n"
    "answer; dns_filterd_up 0 is still printed or written), 2 on usage errors.\n";

// The stand-in's state file and the textfile collector's file name.
constexpr char kKmodStateFile[] = "/var/run/dns_filter_kmod.state";
constexpr char kTextfileName[] = "dns_filterd.prom";
// The state file is a dozen short lines; anything much longer is not it.
constexpr size_t kKmodStateMax = 4096;
// The category table has at most one line per category, each short.
constexpr size_t kCategoryTableMax = size_t{256} * 1024;
// "statistic all": the three totals and one line per category.
constexpr int kStatisticReplies = 3 + CATEGORY_MAX;
static_assert(metrics::kCategories == CATEGORY_MAX);
constexpr char kCategoryTable[] = "/etc/kestrin/security/dns_filter/id_name_table";

constexpr int kDefaultQuietMs = 300;
constexpr int kMaxQuietMs = 600000;

struct Options {
  bool help = false;
  std::string root;
  int quiet_ms = kDefaultQuietMs;
  std::string datagram;
  bool metrics = false;
  std::string textfile_dir;  // metrics --textfile DIR
  bool explain = false;
};

// Parses the command line into options and the datagram to send; nullopt
// (after saying why on stderr) on a usage error.
std::optional<Options> parse_args(int argc, char** argv) {
  Options opts;
  int i = 1;
  auto fail = [](const char* what) -> std::optional<Options> {
    (void)std::fprintf(stderr, "dns_filter_tool: %s\n%s", what, kUsage);
    return std::nullopt;
  };
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
    const std::string_view opt = argv[i];
    if (opt == "--help") {
      opts.help = true;
      return opts;
    }
    if (opt == "--root" && i + 1 < argc) {
      opts.root = argv[++i];
    } else if (opt == "--timeout-ms" && i + 1 < argc) {
      char* end = nullptr;
      errno = 0;
      const long v = std::strtol(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || errno != 0 || v < 1 || v > kMaxQuietMs) return fail("bad --timeout-ms");
      opts.quiet_ms = static_cast<int>(v);
    } else {
      return fail("unknown option or missing value");
    }
  }
  if (i >= argc) return fail("missing command");
  const std::string_view command = argv[i++];
  const int nargs = argc - i;
  struct Command {
    std::string_view name;
    int args;
  };
  static constexpr Command kCommands[] = {
      {"statistic", 1}, {"cloud-db-status", 0}, {"proceed", 2}, {"dbg-lvl", 1}, {"raw", 1}, {"metrics", 0},
      {"explain", 1},
  };
  const Command* found = nullptr;
  for (const Command& c : kCommands) {
    if (c.name == command) found = &c;
  }
  if (found == nullptr) return fail("unknown command");
  if (command == "metrics") {
    opts.metrics = true;
    if (nargs == 0) return opts;
    if (nargs == 2 && std::string_view(argv[i]) == "--textfile" && argv[i + 1][0] != '\0') {
      opts.textfile_dir = argv[i + 1];
      return opts;
    }
    return fail("metrics takes only --textfile DIR");
  }
  // explain takes the client's MAC as an optional second word.
  const bool args_ok = nargs == found->args || (command == "explain" && nargs == 2);
  if (!args_ok) return fail("wrong number of arguments");
  opts.explain = command == "explain";
  if (command == "raw") {
    opts.datagram = argv[i];
  } else {
    opts.datagram = command;
    for (; i < argc; ++i) {
      if (argv[i][0] == '\0' || std::strpbrk(argv[i], " \t\n\v\f\r") != nullptr) {
        return fail("an argument is empty or holds white space");
      }
      opts.datagram += ' ';
      opts.datagram += argv[i];
    }
  }
  if (opts.datagram.empty() || opts.datagram.size() > static_cast<size_t>(CONTROL_CMD_LEN)) {
    return fail("the command must be 1 to 512 bytes");
  }
  return opts;
}

bool make_addr(const std::string& path, sockaddr_un& addr) {
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Our own socket's path, removed on every way out.
std::string OwnPath;
volatile sig_atomic_t Interrupted = 0;

void on_signal(int sig) { Interrupted = sig; }

void remove_own_socket() {
  if (!OwnPath.empty()) unlink(OwnPath.c_str());
  OwnPath.clear();
}

// Binds fd to a fresh owner-only path beside the daemon's socket, so only
// the daemon (or its owner) can answer us.
bool bind_own_socket(int fd) {
  const std::string dir = dnsf_path("/tmp");
  std::random_device rd;
  [[maybe_unused]] const int early_mode = fchmod(fd, 0600);  // the file's mode at bind on Linux
  for (int attempt = 0; attempt < 16; ++attempt) {
    char name[96];
    (void)std::snprintf(name, sizeof name, "/dns_filter_tool.%ld.%08x.sock", static_cast<long>(getpid()), rd());
    const std::string path = dir + name;
    sockaddr_un addr;
    if (!make_addr(path, addr)) {
      (void)std::fprintf(stderr, "dns_filter_tool: socket path too long: %s\n", path.c_str());
      return false;
    }
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      OwnPath = path;
      if (chmod(path.c_str(), 0600) != 0) {
        std::perror("dns_filter_tool: chmod");
        return false;
      }
      return true;
    }
    if (errno != EADDRINUSE) {
      (void)std::fprintf(stderr, "dns_filter_tool: bind %s: %s\n", path.c_str(), ErrnoText(errno).c_str());
      return false;
    }
  }
  (void)std::fprintf(stderr, "dns_filter_tool: no free socket name in %s\n", dir.c_str());
  return false;
}

// Connects fd to the daemon's socket, with sends that give up after the
// quiet period. False after saying why.
bool connect_daemon(int fd, const Options& opts) {
  sockaddr_un daemon_addr;
  const std::string daemon_path = dnsf_path(CONTROL_SOCKET);
  if (!make_addr(daemon_path, daemon_addr)) {
    (void)std::fprintf(stderr, "dns_filter_tool: socket path too long: %s\n", daemon_path.c_str());
    return false;
  }
  // Connected, the socket takes datagrams from the daemon only.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&daemon_addr), sizeof daemon_addr) != 0) {
    (void)std::fprintf(stderr, "dns_filter_tool: %s: %s\n", daemon_path.c_str(), ErrnoText(errno).c_str());
    return false;
  }
  // A daemon whose queue is full gets as long as a reply would.
  const timeval send_timeout = {opts.quiet_ms / 1000, static_cast<suseconds_t>(opts.quiet_ms % 1000) * 1000};
  if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout) != 0) {
    (void)std::fprintf(stderr, "dns_filter_tool: setsockopt: %s\n", ErrnoText(errno).c_str());
    return false;
  }
  return true;
}

// Sends datagram and hands each reply to on_reply, until a quiet period has
// passed, `expected` replies came (0: no limit) or on_reply returns false. The number of replies, or
// -1 when the command could not be sent.
template <typename OnReply>
int send_and_read_replies(int fd, const Options& opts, const std::string& datagram, int expected, OnReply on_reply) {
  if (send(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL) < 0) {
    (void)std::fprintf(stderr, "dns_filter_tool: send: %s\n", ErrnoText(errno).c_str());
    return -1;
  }
  int replies = 0;
  while (Interrupted == 0 && (expected == 0 || replies < expected)) {
    pollfd p = {fd, POLLIN, 0};
    const int ready = poll(&p, 1, opts.quiet_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;  // quiet period over
    char reply[CONTROL_REPLY_LEN + 1] = {};
    const ssize_t n = recv(fd, reply, CONTROL_REPLY_LEN, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      (void)std::fprintf(stderr, "dns_filter_tool: recv: %s\n", ErrnoText(errno).c_str());
      break;
    }
    ++replies;
    if (!on_reply(reply)) break;
  }
  return replies;
}

// The plain commands: every reply on its own line, as it comes.
int run_command(int fd, const Options& opts) {
  if (!connect_daemon(fd, opts)) return -1;
  return send_and_read_replies(fd, opts, opts.datagram, 0, [](const char* reply) {
    std::printf("%s\n", reply);
    (void)std::fflush(stdout);
    return true;
  });
}

// "7" in "category 7" and "7 (confidence" with the category table's name
// added, so that the reader need not look numbers up.
std::string with_names(const std::string& line, const std::map<int, std::string>& names) {
  static const std::regex kNumber(R"((category |\b)(\d{1,3})( \(confidence|[,)]|$))");
  std::string out;
  auto last = line.cbegin();
  for (std::sregex_iterator it(line.begin(), line.end(), kNumber), end; it != end; ++it) {
    const std::smatch& m = *it;
    if (m[1].length() == 0 && m[3].str() != " (confidence") continue;
    const auto name = names.find(std::atoi(m[2].str().c_str()));
    if (name == names.end()) continue;
    out.append(last, m[2].second);
    out += " " + name->second;
    last = m[2].second;
  }
  out.append(last, line.cend());
  return out;
}

// explain: the walk's lines as they come, category numbers named, until the
// verdict line.
int run_explain(int fd, const Options& opts) {
  if (!connect_daemon(fd, opts)) return -1;
  std::map<int, std::string> names;
  if (const auto table = metrics::read_small_file(dnsf_path(kCategoryTable), kCategoryTableMax)) {
    names = metrics::parse_category_names(*table);
  }
  return send_and_read_replies(fd, opts, opts.datagram, 0, [&](const char* reply) {
    const std::string_view r = reply;
    const bool named = r.starts_with("local answer:") || r.starts_with("verdict:");
    std::printf("%s\n", named ? with_names(reply, names).c_str() : reply);
    (void)std::fflush(stdout);
    return !r.starts_with("verdict:");
  });
}

// metrics: two commands, their replies turned into the exposition text. A
// daemon that does not answer still gives dns_filterd_up 0 (so a textfile
// does not go on showing old counters). The number of daemon replies.
int run_metrics(int fd, bool bound, const Options& opts) {
  metrics::DaemonCounters counters;
  int replies = 0;
  if (bound && connect_daemon(fd, opts)) {
    auto take = [&](const char* reply) {
      (void)metrics::take_reply(reply, &counters);
      return true;
    };
    const int stats = send_and_read_replies(fd, opts, "statistic all", kStatisticReplies, take);
    // One more quiet period would only wait: a daemon that did not answer
    // the first command is not there.
    if (stats > 0) {
      replies += stats;
      replies += std::max(0, send_and_read_replies(fd, opts, "cloud-db-status", 1, take));
    }
  }
  std::map<int, std::string> names;
  if (const auto table = metrics::read_small_file(dnsf_path(kCategoryTable), kCategoryTableMax)) {
    names = metrics::parse_category_names(*table);
  }
  std::optional<metrics::KmodState> kmod;
  if (const auto state = metrics::read_small_file(dnsf_path(kKmodStateFile), kKmodStateMax)) {
    kmod = metrics::parse_kmod_state(*state);
    if (!kmod)
      (void)std::fprintf(stderr, "dns_filter_tool: ignoring malformed %s\n", dnsf_path(kKmodStateFile).c_str());
  }
  const std::string text = metrics::render(counters, names, kmod);
  if (opts.textfile_dir.empty()) {
    // The text is the tool's product: a scrape or a redirect that did not
    // get all of it must not look like a success.
    if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
      (void)std::fprintf(stderr, "dns_filter_tool: writing the metrics: %s\n", ErrnoText(errno).c_str());
      return -1;
    }
  } else if (!metrics::write_textfile(opts.textfile_dir, kTextfileName, text)) {
    return -1;
  }
  return counters.answered ? replies : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> opts = parse_args(argc, argv);
  if (!opts) return 2;
  if (opts->help) {
    (void)std::fputs(kUsage, stdout);
    return 0;
  }
  dnsf_set_root(opts->root);

  struct sigaction sa {};
  sa.sa_handler = on_signal;  // no SA_RESTART: poll returns and we clean up
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::perror("dns_filter_tool: socket");
    return 1;
  }
  int replies = -1;
  const bool bound = bind_own_socket(fd);
  if (opts->metrics) {
    replies = run_metrics(fd, bound, *opts);
  } else if (bound && opts->explain) {
    replies = run_explain(fd, *opts);
  } else if (bound) {
    replies = run_command(fd, *opts);
  }
  close(fd);
  remove_own_socket();
  if (Interrupted != 0) {
    (void)signal(Interrupted, SIG_DFL);
    (void)raise(Interrupted);
  }
  return replies > 0 ? 0 : 1;
}
