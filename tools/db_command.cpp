/*
 * Implements three qv_tool subcommands for database files. db-build reads a text list from
 * standard input, turns each line into an MD5 key and a chain of 16-bit words, sorts the records
 * by key and writes a text header followed by little-endian binary records. db-dump inspects a
 * file, prints its header, then prints records until the announced count is reached. db-lookup
 * loads a file, normalizes each URL with qv_init_request, and prints either the answer or FAILED.
 * Usage errors return 2 and runtime failures return 1.
 */
#include "db_command.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/md5.h"
#include "base/qv_log.h"
#include "base/qv_string.h"
#include "qvcsdk.h"
#include "store/qv_db.h"
#include "store/qv_db_file.h"
#include "url/qv_lcp.h"

namespace {

// Returns 2 so that callers can pass it straight out as the exit status, distinct from the 1 used
// for runtime failures.
int usage_error(const char* command, const char* what, const char* usage) {
  (void)std::fprintf(stderr, "qv_tool %s: %s\n%s", command, what, usage);
  return 2;
}

// Accepts 1 to 10 ASCII digits only, with no sign, blanks or hex, and a value no greater than max;
// out is left untouched on failure. With max 255, "255" gives true, while "256", "" and "+1" give
// false.
bool parse_number(std::string_view text, unsigned long max, unsigned long* out) {
  if (text.empty() || text.size() > 10) return false;
  unsigned long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  if (v > max) return false;
  *out = v;
  return true;
}

// ---- db-build ----------------------------------------------------------------

struct BuildRecord {
  // The two halves of the MD5 of text, the answer words in file order, and the lookup text itself,
  // which is kept only for error messages.
  uint64_t key[2];
  std::vector<uint16_t> words;
  std::string text;
};

// One line of the list into rec; an error text, or empty when it is fine.
std::string parse_list_line(const std::string& line, BuildRecord* rec) {
  // The first whitespace-separated token is the lookup string. Each later token is "onecat",
  // "score=N", or a comma-separated list of CAT:CONF pairs, and pairs may be spread over several
  // tokens.
  std::istringstream in(line);
  std::string lookup;
  in >> lookup;
  // Rejects lookup strings of QV_URL_LEN characters or more.
  if (lookup.size() >= QV_URL_LEN) return "lookup string longer than 1023 characters";
  std::vector<uint16_t> pairs;
  // -1 means that no score was given; a later score= token overrides an earlier one.
  int score = -1;
  bool one_cat = false;
  std::string token;
  while (in >> token) {
    unsigned long n = 0;
    if (token == "onecat") {
      one_cat = true;
    } else if (token.starts_with("score=")) {
      if (!parse_number(std::string_view(token).substr(6), 255, &n)) return "score is 0 to 255: " + token;
      score = static_cast<int>(n);
    } else {
      std::string_view rest = token;
      while (!rest.empty()) {
        const size_t comma = rest.find(',');
        const std::string_view pair = rest.substr(0, comma);
        const size_t colon = pair.find(':');
        unsigned long cat = 0, conf = 0;
        // A category of 0 is refused because print_answer stops at the first zero category, and
        // REPUTATION_CATEGORY is refused because that category is reserved for the score word.
        if (colon == std::string_view::npos || !parse_number(pair.substr(0, colon), 127, &cat) || cat == 0 ||
            cat == REPUTATION_CATEGORY || !parse_number(pair.substr(colon + 1), 255, &conf)) {
          return "expected CAT:CONF (CAT 1 to 127 but not 84, CONF 0 to 255), score=N or onecat: " + token;
        }
        // The category goes in the high byte and the confidence in the low byte, so "7:60" becomes
        // (7 << 8) | 60 = 1852. A category of at most 127 keeps the top bit of the word clear.
        pairs.push_back(static_cast<uint16_t>((cat << 8) | conf));
        // A trailing comma, as in "7:60,", ends the loop. An empty pair, as in ",," or a leading
        // comma, has no colon and is reported as an error.
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    }
  }
  // Checked before the score word is added, so the score does not count toward the limit.
  if (pairs.size() > QV_MAX_CATCONF) return "more than 5 categories";
  rec->text = lookup;
  // The key is computed from the exact text of the line, with no normalization.
  md5_strtokey(lookup.data(), lookup.size(), rec->key);
  // The first word is the one-category flag. "example.com 7:60 score=80" gives three words: 0,
  // 1852 and (REPUTATION_CATEGORY << 8) | 80.
  rec->words.assign(1, one_cat ? 1 : 0);
  rec->words.insert(rec->words.end(), pairs.begin(), pairs.end());
  if (score >= 0) rec->words.push_back(static_cast<uint16_t>((REPUTATION_CATEGORY << 8) | score));
  // Every word except the last gets DB_WORD_MORE, so the end of the chain can be found.
  for (size_t i = 0; i + 1 < rec->words.size(); ++i) rec->words[i] |= DB_WORD_MORE;
  return {};
}

// Appends the low `bytes` bytes, least significant first, so put_le(s, 0x0102, 2) appends 0x02 and
// then 0x01.
void put_le(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

int run_db_build(int argc, char** argv, const char* usage) {
  std::string type = "url", version = "0.0", date = "00000000";
  const char* out_path = nullptr;
  for (int i = 0; i < argc; ++i) {
    const std::string_view a = argv[i];
    // Options may come before or after the output path, and when an option repeats, its last value
    // wins.
    std::string* field = a == "--type" ? &type : a == "--version" ? &version : a == "--date" ? &date : nullptr;
    if (field != nullptr) {
      if (i + 1 >= argc) return usage_error("db-build", "an option needs a value", usage);
      *field = argv[++i];
      // The values are joined with spaces into the header line, so a blank inside a value would
      // break the header apart.
      if (field->empty() || field->size() >= DB_TOKEN_LEN || field->find_first_of(" \t\r\n\v\f") != std::string::npos) {
        return usage_error("db-build", "--type, --version and --date are 1 to 31 characters without blanks", usage);
      }
    } else if (a.starts_with("-") && a.size() > 1) {
      return usage_error("db-build", "unknown option", usage);
    } else if (out_path == nullptr) {
      out_path = argv[i];
    } else {
      return usage_error("db-build", "one output file", usage);
    }
  }
  if (out_path == nullptr) return usage_error("db-build", "missing output file", usage);

  std::vector<BuildRecord> records;
  std::string line;
  for (int number = 1; std::getline(std::cin, line); ++number) {
    // Strips the CR of CRLF input. Blank lines and '#' lines are skipped but still counted, so
    // reported line numbers match the input.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    BuildRecord rec;
    // The first bad line stops the build before the output file is opened, so nothing is written.
    const std::string error = parse_list_line(line, &rec);
    if (!error.empty()) {
      (void)std::fprintf(stderr, "qv_tool db-build: line %d: %s\n", number, error.c_str());
      return 1;
    }
    records.push_back(std::move(rec));
  }
  // The loader searches by key and keeps one record per first key half.
  std::sort(records.begin(), records.end(),
            [](const BuildRecord& a, const BuildRecord& b) { return md5_key_compare(a.key, b.key) < 0; });
  // After sorting, records with equal first key halves sit next to each other, so a single pass
  // finds every clash.
  for (size_t i = 1; i < records.size(); ++i) {
    if (records[i].key[0] == records[i - 1].key[0]) {
      (void)std::fprintf(stderr, "qv_tool db-build: %s and %s share a key\n", records[i - 1].text.c_str(),
                         records[i].text.c_str());
      return 1;
    }
  }

  // The header is a text line with type, version, date and record count, followed by a "999" line.
  // Each record is then 16 key bytes and 2 bytes per word.
  std::string image = type + " " + version + " " + date + " " + std::to_string(records.size()) + "\n999\n";
  for (const BuildRecord& rec : records) {
    put_le(image, rec.key[0], 8);
    put_le(image, rec.key[1], 8);
    for (uint16_t w : rec.words) put_le(image, w, 2);
  }
  // trunc replaces any existing file; a failure to open or to write shows up in the stream state,
  // which is checked after close.
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  out.write(image.data(), static_cast<std::streamsize>(image.size()));
  out.close();
  if (!out) {
    (void)std::fprintf(stderr, "qv_tool db-build: cannot write %s\n", out_path);
    return 1;
  }
  return 0;
}

// ---- db-dump -----------------------------------------------------------------

namespace {

// Prints the score, the flags masked with QV_FLAG_ONE_CAT, and then each CAT:CONF pair up to the
// first zero category.
void print_answer(const qv_url_data& d) {
  std::printf("%u %u", static_cast<unsigned>(d.score), static_cast<unsigned>(d.flags & QV_FLAG_ONE_CAT));
  for (const qv_cc& cc : d.cc) {
    if (cc.category == 0) break;
    std::printf(" %u:%u", static_cast<unsigned>(cc.category), static_cast<unsigned>(cc.confidence));
  }
  std::printf("\n");
}

// Removes every "-v" from argv in place, keeping the remaining arguments in order and shrinking
// argc to match.
bool verbose_flag(int* argc, char** argv) {
  bool verbose = false;
  int kept = 0;
  for (int i = 0; i < *argc; ++i) {
    if (std::strcmp(argv[i], "-v") == 0) {
      verbose = true;
    } else {
      argv[kept++] = argv[i];
    }
  }
  *argc = kept;
  return verbose;
}

}  // namespace

int run_db_dump(int argc, char** argv, const char* usage) {
  qv_log_open(verbose_flag(&argc, argv) ? 1 : 0);
  // "-" alone is accepted as a FILE; any other argument that starts with a dash is refused.
  if (argc != 1 || (argv[0][0] == '-' && argv[0][1] != '\0')) return usage_error("db-dump", "one FILE", usage);
  qv_db_context ctx;
  if (qv_db_inspect(&ctx, argv[0]) != 0) {
    (void)std::fprintf(stderr, "qv_tool db-dump: %s is not a readable database file\n", argv[0]);
    return 1;
  }
  std::printf("type=%s version=%s date=%s count=%u file_version=%u.%u\n", ctx.type, ctx.version, ctx.date,
              ctx.record_count, static_cast<unsigned>(ctx.major), static_cast<unsigned>(ctx.minor));
  // Reads no more than the header's count and stops early when qv_db_next does not return 1. A
  // shortfall is reported after the records that were read have been printed.
  const uint32_t announced = ctx.record_count;
  uint32_t read = 0;
  qv_db_record rec;
  while (read < announced && qv_db_next(&ctx, &rec) == 1) {
    ++read;
    // Each key half is printed as 16 zero-padded hex digits.
    std::printf("%016" PRIx64 " %016" PRIx64 " ", rec.md5[0], rec.md5[1]);
    print_answer(rec.data);
  }
  qv_db_close(&ctx);
  if (read < announced) {
    (void)std::fprintf(stderr, "qv_tool db-dump: %s: %u of %u records read\n", argv[0], read, announced);
    return 1;
  }
  return 0;
}

// ---- db-lookup ---------------------------------------------------------------

int run_db_lookup(int argc, char** argv, const char* usage) {
  qv_log_open(verbose_flag(&argc, argv) ? 1 : 0);
  qv_init_params params{};
  params.lookup_mode = QV_MODE_REP;
  params.lcp_loop_limit = 6;
  std::vector<const char*> args;
  for (int i = 0; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--mode") {
      // --mode with no value compares an empty string and ends in a usage error.
      const char* v = i + 1 < argc ? argv[++i] : "";
      if (std::strcmp(v, "rep") == 0) {
        params.lookup_mode = QV_MODE_REP;
      } else if (std::strcmp(v, "dss") == 0) {
        params.lookup_mode = QV_MODE_DSS;
      } else {
        return usage_error("db-lookup", "--mode is rep or dss", usage);
      }
    } else if (a == "--") {
      // Everything after "--" is taken as an argument, including words that start with a dash.
      for (++i; i < argc; ++i) args.push_back(argv[i]);
    } else if (a.starts_with("-") && a.size() > 1) {
      return usage_error("db-lookup", "unknown option", usage);
    } else {
      args.push_back(argv[i]);
    }
  }
  if (args.size() < 2) return usage_error("db-lookup", "FILE and at least one URL", usage);

  (void)qv_lcp_init(&params);
  (void)qv_db_init(&params);
  qv_db_context ctx;
  // On a failed inspect or load, the database layer is shut down before returning.
  if (qv_db_inspect(&ctx, args[0]) != 0 || qv_db_load(&ctx) != 0) {
    (void)std::fprintf(stderr, "qv_tool db-lookup: cannot load %s\n", args[0]);
    qv_db_shutdown();
    return 1;
  }
  bool all = true;
  // One request is reused for every URL, and qv_init_request resets it each time.
  auto req = std::make_unique<qv_url_request>();
  for (size_t i = 1; i < args.size(); ++i) {
    const bool valid = qv_init_request(req.get(), args[i], 0) == 0;
    // An invalid URL is never looked up: its lcp prints as "-" and its answer as zeros.
    const bool found = valid && qv_db_lookup(req.get(), nullptr) == 1;
    all = all && found;
    std::printf("%s %s %s ", args[i], valid ? req->lcp : "-", found ? "DB" : "FAILED");
    print_answer(found ? req->data : qv_url_data{});
  }
  qv_db_shutdown();
  // The exit status is 0 only when every URL was found.
  return all ? 0 : 1;
}
