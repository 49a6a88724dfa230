// dns_filter_kmod: a user-space stand-in for the kernel DNS-filter module.
#include <arpa/inet.h>

#include <charconv>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "forwarder.h"
#include "paths.h"

namespace {

constexpr char kUsage[] =
    "usage: dns_filter_kmod [--root DIR] --listen ADDR:PORT --upstream ADDR:PORT\n"
    "                       [--verdict-timeout-ms N] [--block-ipv4 A] [--block-ipv6 A] [--max-held N]\n"
    "                       [--syslog]\n"
    "\n"
    "A user-space stand-in for the kernel DNS-filter module: a DNS forwarder (UDP and\n"
    "TCP) that holds each query, asks dns_filterd about its name through the channel\n"
    "FIFOs /proc/dns/dns_req, /proc/dns/dns_resp and /proc/dns/config (made, mode 0600,\n"
    "when missing; start it before the daemon), and then answers: a blocked name gets\n"
    "a fake answer, anything else the upstream resolver's answer. It stays in the\n"
    "foreground; SIGINT or SIGTERM ends it.\n"
    "\n"
    "  --root DIR               resolve the channel files, the neighbour table and the\n"
    "                           log under DIR\n"
    "  --listen ADDR:PORT       where clients ask (127.0.0.1:5353, [::1]:5353)\n"
    "  --upstream ADDR:PORT     the resolver that answers passed queries\n"
    "  --verdict-timeout-ms N   forward a query with no verdict after N ms (2000)\n"
    "  --block-ipv4 A           the A answer for a blocked name (0.0.0.0)\n"
    "  --block-ipv6 A           the AAAA answer for a blocked name (::)\n"
    "  --max-held N             forward at once, unasked, while N queries are held (4096)\n"
    "  --syslog                 send the blocked-query lines to syslog (facility daemon,\n"
    "                           level info) instead of the log file\n"
    "  --help                   this text\n"
    "\n"
    "Queries go upstream over UDP; a truncated answer to a TCP client's query is\n"
    "fetched again over TCP. Blocked queries are logged to\n"
    "DIR/var/log/dns_filter_kmod.log while the daemon's settings turn logging on;\n"
    "diagnostics go to standard error by the daemon's kernel debug level.\n"
    "The counters (queries, blocked, passed, failed open, upstream errors, held now)\n"
    "are rewritten every 5 s and at the end to DIR/var/run/dns_filter_kmod.state,\n"
    "which dns_filter_tool metrics reads.\n";

// Succeeds only when all of text is a decimal number within [min, max]. "12x" fails because end
// stops at 'x', and "-5" with min 0 fails the range check.
bool parse_count(std::string_view text, long min, long max, long* out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size() && *out >= min && *out <= max;
}

// Prints "dns_filter_kmod: what: value (see --help)", leaving out ": value" when value is null. It
// returns 2, apart from run_forwarder's 0 and 1.
int usage_error(const char* what, const char* value) {
  (void)std::fprintf(stderr, "dns_filter_kmod: %s%s%s (see --help)\n", what, value != nullptr ? ": " : "",
                     value != nullptr ? value : "");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  kmod::KmodOptions opts;
  bool have_listen = false, have_upstream = false, use_syslog = false;
  // Every flag except --help, -h and --syslog takes the next argument as its value. A flag given
  // twice keeps its last value.
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      (void)std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--syslog") {
      use_syslog = true;
      continue;
    }
    // A last argument that takes a value cannot be told apart from an unknown one, hence the joint
    // message.
    if (i + 1 >= argc) return usage_error("unknown argument or missing value", argv[i]);
    // Taking the value moves i past it, so the flag itself is argv[i - 1] in the unknown-argument
    // case.
    const char* v = argv[++i];
    long n = 0;
    if (a == "--root") {
      opts.root = v;
    } else if (a == "--listen") {
      if (!kmod::parse_endpoint(v, &opts.listen)) return usage_error("bad --listen address", v);
      have_listen = true;
    } else if (a == "--upstream") {
      if (!kmod::parse_endpoint(v, &opts.upstream)) return usage_error("bad --upstream address", v);
      have_upstream = true;
    } else if (a == "--verdict-timeout-ms") {
      // The limit is one hour in milliseconds.
      if (!parse_count(v, 1, 3600000, &n)) return usage_error("--verdict-timeout-ms wants 1 to 3600000", v);
      opts.verdict_timeout = std::chrono::milliseconds(n);
    } else if (a == "--max-held") {
      // Zero is accepted here.
      if (!parse_count(v, 0, 1000000, &n)) return usage_error("--max-held wants 0 to 1000000", v);
      opts.max_held = static_cast<size_t>(n);
    } else if (a == "--block-ipv4") {
      // inet_pton returns 1 only on success and writes straight into the option's array.
      if (::inet_pton(AF_INET, v, opts.block_ipv4.data()) != 1) return usage_error("bad --block-ipv4 address", v);
    } else if (a == "--block-ipv6") {
      if (::inet_pton(AF_INET6, v, opts.block_ipv6.data()) != 1) return usage_error("bad --block-ipv6 address", v);
    } else {
      return usage_error("unknown argument", argv[i - 1]);
    }
  }
  // Checked after the loop, so the flags may come in any order.
  if (!have_listen || !have_upstream) return usage_error("--listen and --upstream are required", nullptr);
  dnsf_set_root(opts.root);
  // The sink is owned here and stays alive until main returns, past run_forwarder, because opts
  // holds only a raw pointer to it.
  std::unique_ptr<SyslogSink> sink;
  if (use_syslog) {
    sink = std::make_unique<SyslogSink>("dns_filter_kmod");
    opts.blocked_sink = sink.get();
  }
  return kmod::run_forwarder(opts);
}
