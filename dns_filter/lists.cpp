#include "lists.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "c_handles.h"
#include "daemon_state.h"
#include "debug.h"
#include "list_index.h"
#include "paths.h"
#include "unique_fd.h"

namespace {

// One read of the list file: large enough that a 100,000-entry file takes a
// few dozen reads, small enough to sit beside the lists for the rebuild.
constexpr size_t kReadChunk = size_t{64} * 1024;

// Insert lines written with one write of the debug file: each write takes
// the file's lock and checks its identity, which a line a write would pay
// 100,000 times for a large list.
constexpr size_t kDebugLinesPerWrite = 256;

std::unique_ptr<const ListIndex>& slot_of(FqdnLists& lists, int type) {
  return type == WHT_LIST ? lists.white_list : lists.black_list;
}
const ListIndex* list_of(const FqdnLists& lists, int type) {
  return (type == WHT_LIST ? lists.white_list : lists.black_list).get();
}

// The list file, if it is a regular file. A FIFO or a device planted in the
// world-writable folder would otherwise block or feed the load forever;
// opening without blocking lets us look first.
Fd open_list_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st;
  if (fd.valid() && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) fd.reset();
  return fd;
}

// Adds one entry and writes its debug lines.
bool add_entry(int type, ListIndex& index, std::string_view entry, uint32_t line) {
  bool added = false;
  const ListEntryKind kind = index.add(entry, line, &added);
  if (!added) {
    dns_filter_debug("list(%d) is full at line %u, the rest of the file is left out\n", type, line);
    return false;
  }
  const int len = static_cast<int>(entry.size());
  if (entry.find('*') != std::string_view::npos) {
    const std::string expr = list_wildcard_expression(entry);
    dns_filter_debug("insert new list(%d) domain %.*s(%s)\n", type, len, entry.data(), expr.c_str());
  } else {
    dns_filter_debug("insert new list(%d) domain %.*s\n", type, len, entry.data());
  }
  if (kind == ListEntryKind::unmatchable) {
    dns_filter_debug("list(%d) domain %.*s holds a character no host name has, it never matches\n", type, len,
                     entry.data());
  }
  return true;
}

// Splits the file into entries: a line is cut into pieces of at most
// kListEntryMax characters, each an entry; a line that was cut exactly at
// its end adds no empty entry for its line feed; an empty line is an empty
// entry; a last line without a line feed counts as a line.
void load_entries(int type, ListIndex& index, int fd) {
  std::vector<char> chunk(kReadChunk);
  std::string piece;
  piece.reserve(kListEntryMax);
  uint32_t line = 1;
  bool cut = false;  // the current line has already given a full piece
  size_t since_write = 0;
  std::optional<DebugBatch> batch;
  batch.emplace();
  auto emit = [&] {
    if (++since_write == kDebugLinesPerWrite) {
      batch.reset();
      batch.emplace();
      since_write = 0;
    }
    return add_entry(type, index, piece, line);
  };
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    std::string_view rest(chunk.data(), static_cast<size_t>(got));
    while (!rest.empty()) {
      const size_t eol = rest.find('\n');
      const std::string_view text = rest.substr(0, eol);
      for (size_t pos = 0; pos < text.size();) {
        const size_t take = std::min(text.size() - pos, kListEntryMax - piece.size());
        piece.append(text.substr(pos, take));
        pos += take;
        if (piece.size() == kListEntryMax) {
          if (!emit()) return;
          piece.clear();
          cut = true;
        }
      }
      if (eol == std::string_view::npos) break;
      if (!(piece.empty() && cut) && !emit()) return;
      piece.clear();
      cut = false;
      ++line;
      rest.remove_prefix(eol + 1);
    }
  }
  if (!piece.empty()) emit();
}

void give_back_memory() {
#ifdef __GLIBC__
  // glibc keeps freed heap pages for later; the old list's smaller blocks
  // and the rebuild's temporaries are not needed.
  malloc_trim(0);
#endif
}

}  // namespace

void update_customized_list(int type) {
  const std::string path = dnsf_path(type == WHT_LIST ? WHT_LIST_FILE : BLK_LIST_FILE);
  DaemonState& state = daemon_state();
  // Rebuilds one at a time, so that the list a rebuild found (and reported
  // as released or empty) is the one it replaces.
  MutexLock rebuilding(state.rebuild_mutex);

  bool had_entries;
  {
    const auto lists = state.fqdn_list_mutex.lock();
    const ListIndex* list = list_of(*lists, type);
    had_entries = list != nullptr && !list->empty();
  }
  if (had_entries) {
    dns_filter_debug("release old list(%d)\n", type);
  } else {
    dns_filter_debug("customized_list(%d) is empty\n", type);
  }

  auto fresh = std::make_unique<ListIndex>();
  if (Fd fd = open_list_file(path); fd.valid()) {
    struct stat st;
    if (::fstat(fd.get(), &st) == 0) fresh->reserve(static_cast<size_t>(st.st_size));
    load_entries(type, *fresh, fd.get());
  }
  fresh->seal();

  std::unique_ptr<const ListIndex> old;
  {
    const auto lists = state.fqdn_list_mutex.lock();
    old = std::exchange(slot_of(*lists, type), std::move(fresh));
  }
  old.reset();
  give_back_memory();
}

void expand_wildcard(fqdn_t* node) {
  const std::string expr = list_wildcard_expression(std::string_view(node->fqdn, strnlen(node->fqdn, kListEntryMax)));
  const size_t len = expr.size() <= kListEntryMax ? expr.size() : 0;
  std::memcpy(node->regexp_fqdn, expr.data(), len);
  node->regexp_fqdn[len] = '\0';
}

int isMatchWildcard(const char* fqdn, const char* regexp_fqdn) {
  if (fqdn == nullptr || regexp_fqdn == nullptr) return 0;
  const CompiledRegex regex(regexp_fqdn, REG_EXTENDED);
  if (!regex.compiled()) return 0;
  regmatch_t match[1];
  const int rc = regexec(regex.get(), fqdn, 1, match, 0);
  // Only a reported match counts: an execution error must not put a name on
  // a list.
  return rc == 0 ? 1 : 0;
}

int customized_list_match(const FqdnLists& lists, int type, const char* fqdn) {
  const ListIndex* list = list_of(lists, type);
  if (fqdn == nullptr || list == nullptr) return 0;
  return list->find(fqdn, ListMatch::any) ? 1 : 0;
}

std::optional<customized_list_entry> customized_list_first_match(const FqdnLists& lists, int type, const char* fqdn) {
  const ListIndex* list = list_of(lists, type);
  if (fqdn == nullptr || list == nullptr) return std::nullopt;
  const std::optional<uint32_t> hit = list->find(fqdn, ListMatch::first);
  if (!hit) return std::nullopt;
  return customized_list_entry{std::string(list->text(*hit)), list->line(*hit)};
}
