// dns_filterd: start-up, the three service threads, and the orderly end.
#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "config.h"
#include "control.h"
#include "daemon_state.h"
#include "check.h"
#include "debug.h"
#include "keslog.h"
#include "lifecycle.h"
#include "log_sink.h"
#include "paths.h"
#include "pipeline.h"
#include "thread_stack.h"

namespace {

constexpr char kUsage[] =
    "usage: dns_filterd [--root DIR] [--syslog]\n"
    "       dns_filterd --check [--root DIR]\n"
    "\n"
    "The DNS-filtering daemon. It stays in the foreground; SIGHUP reloads the\n"
    "configuration and the lists.\n"
    "  --root DIR   resolve every absolute path (channel files, configuration, lists,\n"
    "               credentials, certificates, control socket, logs) under DIR\n"
    "  --syslog     send the debug lines to syslog (facility daemon, level info)\n"
    "               instead of the debug file /tmp/dns_filter.log\n"
    "  --check      read the configuration, both lists, the deployment settings, the\n"
    "               credentials and the CA bundle as a start would, print what was\n"
    "               found and exit: 0 when usable, 1 with the problems; starts\n"
    "               nothing\n"
    "  --help       this text\n"
    "  --version    the version\n";

constexpr char kVersion[] = "dns_filterd 0.1.0\n";

#ifdef __GLIBC__
constexpr int kMallocArenas = 2;
#endif

// Opens one channel file read-write; 0 on failure (a descriptor never opened).
int open_channel(const char* abs, const char* failure) {
  const std::string path = dnsf_path(abs);
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    dns_filter_debug(failure, path.c_str());
    return 0;
  }
  dns_filter_debug("open dns node (%s)\n", path.c_str());
  return fd;
}

// The end: reached only when start-up fails or a thread cannot be started.
int the_end() {
  dns_filter_debug("dns_filterd is end\n");
  ChannelFds& ch = daemon_state().channels;
  for (int* fd : {&ch.recv_req_fd, &ch.send_resp_fd, &ch.config_fd}) {
    if (*fd != 0) ::close(*fd);
  }
  shutdown_velkor();
  return 0;
}

bool start(std::thread& t, void* (*entry)(void*), void* arg, const char* failure) {
  try {
    t = std::thread(entry, arg);
    return true;
  } catch (const std::system_error&) {
    dns_filter_debug("%s", failure);
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  (void)thread_stack_set_default();  // before any thread; the libc default otherwise
  bool use_syslog = false, check = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      (void)std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--version") {
      (void)std::fputs(kVersion, stdout);
      return 0;
    }
    if (a == "--root" && i + 1 < argc) {
      dnsf_set_root(argv[++i]);
      continue;
    }
    if (a == "--syslog") {
      use_syslog = true;
      continue;
    }
    if (a == "--check") {
      check = true;
      continue;
    }
    (void)std::fprintf(stderr, "dns_filterd: unknown argument %s\n%s", argv[i], kUsage);
    return 2;
  }
  if (check) return dns_filter_check(stdout) == 0 ? 0 : 1;
  keslog_set_root(dnsf_root().c_str());
  // Lives until the process ends: the threads log until then.
  static std::unique_ptr<SyslogSink> syslog_sink;
  if (use_syslog) {
    syslog_sink = std::make_unique<SyslogSink>("dns_filterd");
    dns_filter_debug_set_sink(syslog_sink.get());
  }
#ifdef __GLIBC__
  // glibc gives each thread that allocates its own arena, up to eight per
  // core: the client's ten workers would each keep one, mostly free. Two
  // arenas keep contention low on a router's one or two cores. (musl has a
  // single allocator and no such knob.)
  mallopt(M_ARENA_MAX, kMallocArenas);  // NOLINT(concurrency-mt-unsafe): no thread runs yet
#endif

  dns_filter_debug("dns_filterd is start\n");

  static sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGHUP);
  sigaddset(&signals, SIGUSR1);
  // Before any thread exists, so every thread (the client's too) inherits it
  // and only the signal thread receives these two.
  if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) {
    dns_filter_debug("set pthread_sigmask failed\n");
    return the_end();
  }

  daemon_settings settings;
  if (load_daemon_settings(&settings) != 0) {
    dns_filter_debug("cannot read %s, using the defaults\n", SETTINGS_FILE);
  }
  if (cloud_db_initialize_retry() != 0) return the_end();

  DaemonState& state = daemon_state();
  ChannelFds& ch = state.channels;
  if ((ch.recv_req_fd = open_channel(DNS_REQ_PATH, "cannot open dns re node (%s)\n")) == 0 ||
      (ch.send_resp_fd = open_channel(DNS_RESP_PATH, "cannot open dns wr node (%s)\n")) == 0 ||
      (ch.config_fd = open_channel(DNS_CONFIG_PATH, "cannot open dns config node (%s)\n")) == 0) {
    return the_end();
  }

  if (load_config() == 0) {
    dns_filter_debug("load_config failed\n");
    return the_end();
  }
  state.health.bypass = 0;
  state.health.sustained_failed_req_count = 0;

  std::thread query, control, signal;
  if (!start(query, recv_dns_req, nullptr, "pthread_create recv_dns_req fail\n") ||
      !start(control, recv_event, nullptr, "pthread_create recv_event fail\n") ||
      !start(signal, recv_signal, &signals, "pthread_create recv_signal fail\n")) {
    const int rc = the_end();
    // Threads already started keep running until the process exits.
    std::_Exit(rc);
  }
  query.join();
  control.join();
  signal.join();
  return the_end();
}
