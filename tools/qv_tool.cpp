// qv_tool: the classification client's URL analysis and keys, from the
// command line. One output line per argument (candidates: a block per
// argument). Exit status 0 when every argument was valid, 1 otherwise, 2 on
// usage errors.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/md5.h"
#include "db_command.h"
#include "lookup_command.h"
#include "qvcsdk.h"
#include "thread_stack.h"
#include "url/qv_lcp.h"
#include "url/qv_tld.h"
#include "url/qv_url.h"

namespace {

// Printed to stdout for --help and after each usage error on stderr, and passed to the lookup and
// db-* subcommands, which print it themselves.
constexpr char kUsage[] =
    "usage: qv_tool COMMAND ARG...\n"
    "\n"
    "  normalize URL...                  normalized URL, or (invalid)\n"
    "  host URL...                       normalized host, or (invalid)\n"
    "  valid URL...                      what a lookup request would classify, or (invalid)\n"
    "  candidates [--limit N] URL...     lookup candidates, most specific first, then an empty line\n"
    "                                    (default limit 6)\n"
    "  tld-plus-one HOST...              registrable domain, or (none)\n"
    "  is-tld HOST...                    1 when HOST is a public suffix, else 0\n"
    "  key TEXT...                       the two 64-bit words of TEXT's URL key, in hex\n"
    "\n"
    "  lookup [--mode rep|dss] --server HOST [--port N] [--cert FILE] --oem ID --device ID --uid ID\n"
    "         [--cache-mb N] [--timeout S] [--proxy HOST:PORT] [--proxy-user U] [--proxy-pass-file FILE]\n"
    "         [--sdk manual|auto] [--enable-db] [--enable-rtu] [--enable-rtu-score] [--rtu-cache N]\n"
    "         [--dbpath DIR] [-v] URL...\n"
    "                                    asks the classification service; one line per URL:\n"
    "                                    URL LCP SOURCE SCORE ONE_CAT CAT:CONF...\n"
    "                                    (SOURCE: RTU, DB, CACHED, CLOUD, or FAILED); with --sdk auto\n"
    "                                    the first database and update cycle runs before the lookups\n"
    "\n"
    "  db-build [--type T] [--version V] [--date D] OUT < LIST\n"
    "                                    writes a database file; LIST has one record per line:\n"
    "                                    LOOKUP [CAT:CONF[,CAT:CONF...]] [score=N] [onecat]\n"
    "  db-dump [-v] FILE                 header, then KEY0 KEY1 SCORE ONE_CAT CAT:CONF... per record\n"
    "  db-lookup [--mode rep|dss] [-v] FILE URL...\n"
    "                                    what the loaded file answers, in the lookup line format\n"
    "                                    (SOURCE: DB or FAILED)\n"
    "\n"
    "Exit status: 0 when every argument was valid, 1 otherwise, 2 on usage errors.\n";

// Returns 2, the usage-error exit status, so callers can return its result directly from main.
int usage_error(const char* what) {
  (void)std::fprintf(stderr, "qv_tool: %s\n%s", what, kUsage);
  return 2;
}

using Command = bool (*)(const char* arg);  // prints its line(s); false = invalid

bool cmd_normalize(const char* url) {
  char out[QV_URL_LEN];
  // Any nonzero result from qv_extract_url makes the argument invalid; out is printed only on
  // success.
  const bool ok = qv_extract_url(out, url, sizeof out) == 0;
  std::printf("%s\n", ok ? out : "(invalid)");
  return ok;
}

bool cmd_host(const char* url) {
  char out[QV_HOST_LEN];
  const bool ok = qv_extract_host(out, url, sizeof out) == 0;
  std::printf("%s\n", ok ? out : "(invalid)");
  return ok;
}

bool cmd_valid(const char* url) {
  // The one static request is reinitialised by qv_init_request for each argument, and only its lcp
  // field is printed.
  static qv_url_request req;  // large: keep it off the stack
  const bool ok = qv_init_request(&req, url, 0) == 0;
  std::printf("%s\n", ok ? req.lcp : "(invalid)");
  return ok;
}

// Prints one block per argument ending in an empty line, even for an invalid URL, so blocks stay
// aligned with arguments. A URL for which qv_parse_lcp yields no candidates still counts as valid.
// How many candidates appear is governed by the lcp_loop_limit set in main before any command
// runs.
bool cmd_candidates(const char* url) {
  char normalized[QV_URL_LEN];
  if (qv_extract_url(normalized, url, sizeof normalized) != 0) {
    std::printf("(invalid)\n\n");
    return false;
  }
  qv_lcp_context ctx;
  char candidate[QV_URL_LEN];
  if (qv_parse_lcp(&ctx, normalized) > 0) {
    while (qv_next_lcp(&ctx, candidate, sizeof candidate) == 1) std::printf("%s\n", candidate);
  }
  std::printf("\n");
  return true;
}

// ASCII-only lowering: bytes outside A..Z, including UTF-8 bytes, pass through unchanged, so
// "Example.COM" becomes "example.com".
std::string lower(const char* s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Always true: "(none)" is an answer, not an invalid argument, so it never makes the exit status
// 1.
bool cmd_tld_plus_one(const char* host) {
  const std::string h = lower(host);
  const char* domain = qv_tld_plus_one(h.c_str());
  std::printf("%s\n", domain != nullptr ? domain : "(none)");
  return true;
}

bool cmd_is_tld(const char* host) {
  std::printf("%d\n", qv_is_tld(lower(host).c_str()));
  return true;
}

bool cmd_key(const char* text) {
  uint64_t key[2];
  // The length comes from strlen, so the key covers the text up to its first NUL.
  md5_strtokey(text, std::strlen(text), key);
  // Each word is printed as 16 zero-padded hex digits.
  std::printf("%016" PRIx64 " %016" PRIx64 "\n", key[0], key[1]);
  return true;
}

struct CommandEntry {
  std::string_view name;
  Command run;
};
// Names are unique here, so the linear scan in main finds at most one entry. lookup and the db-*
// commands are dispatched before this table is searched.
constexpr CommandEntry kCommands[] = {
    {"normalize", cmd_normalize},       {"host", cmd_host},     {"valid", cmd_valid},
    {"candidates", cmd_candidates},     {"is-tld", cmd_is_tld}, {"tld-plus-one", cmd_tld_plus_one},
    {"key", cmd_key},
};

// Parses "--limit N" (or "--limit=N") for candidates; -1 on a bad value.
long parse_limit(const char* text) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  // Rejects an empty value, trailing text such as "5x", negatives, and anything above 1000000; "0"
  // is accepted. The cap keeps the later cast to uint32_t exact.
  if (end == text || *end != '\0' || v < 0 || v > 1000000) return -1;
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  (void)thread_stack_set_default();  // before any thread; the libc default otherwise
  if (argc < 2) return usage_error("missing command");
  const std::string_view name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    (void)std::fputs(kUsage, stdout);
    return 0;
  }
  // Each subcommand gets only the words after its name, parses its own options and decides the
  // exit status.
  if (name == "lookup") return run_lookup(argc - 2, argv + 2, kUsage);
  if (name == "db-build") return run_db_build(argc - 2, argv + 2, kUsage);
  if (name == "db-dump") return run_db_dump(argc - 2, argv + 2, kUsage);
  if (name == "db-lookup") return run_db_lookup(argc - 2, argv + 2, kUsage);
  const CommandEntry* command = nullptr;
  for (const auto& c : kCommands) {
    if (c.name == name) command = &c;
  }
  if (command == nullptr) return usage_error("unknown command");

  std::vector<const char*> args;
  // The usage text documents this default.
  uint32_t limit = 6;
  for (int i = 2; i < argc; ++i) {
    const std::string_view a = argv[i];
    // --help anywhere before "--" wins, even after arguments have been collected.
    if (a == "--help") {
      (void)std::fputs(kUsage, stdout);
      return 0;
    }
    // --limit is recognised only for candidates; for every other command it is treated as an
    // ordinary argument. When it is repeated, the last value wins.
    if (command->run == cmd_candidates && (a == "--limit" || a.starts_with("--limit="))) {
      // "--limit=" is 8 characters, so argv[i] + 8 is its value. A bare --limit as the last word
      // has no value and becomes a usage error.
      const char* value = a == "--limit" ? (i + 1 < argc ? argv[++i] : nullptr) : argv[i] + 8;
      const long v = value != nullptr ? parse_limit(value) : -1;
      if (v < 0) return usage_error("--limit needs a number");
      limit = static_cast<uint32_t>(v);
      continue;
    }
    // Everything after "--" is taken literally, including words such as --help or --limit.
    if (a == "--") {
      for (++i; i < argc; ++i) args.push_back(argv[i]);
      break;
    }
    args.push_back(argv[i]);
  }
  if (args.empty()) return usage_error("missing argument");

  // qv_lcp_init runs for every command, not only candidates, and its result is ignored.
  qv_init_params params{};
  params.lcp_loop_limit = limit;
  (void)qv_lcp_init(&params);

  bool all_valid = true;
  // run is called before the && so that every argument is processed and printed even after an
  // earlier one failed.
  for (const char* a : args) all_valid = command->run(a) && all_valid;
  return all_valid ? 0 : 1;
}
