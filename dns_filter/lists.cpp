#include "lists.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "daemon_state.h"
#include "debug.h"
#include "paths.h"

namespace {

// Longest entry, and longest wildcard expression.
constexpr size_t kEntryMax = 255;
constexpr char kStarClass[] = "[a-zA-Z0-9_.-]+";

struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileClose>;

// One list and what a query needs to search it. A verdict only depends on
// whether some entry matches, so a query looks up the plain entries by hash
// and runs only the precompiled wildcard expressions; the entries themselves
// stay in file order in the intrusive list, which owns them.
// A compiled wildcard entry and a cheap test that rules most names out
// before the expression runs. For an entry made only of name characters and
// stars, every character outside the stars is one atom of the expression
// that matches exactly one character (itself, or any character for "."),
// and each star at least one: so a match is at least as long as the entry,
// starts like the text before its first star and ends like the text after
// its last. Entries with other characters always run their expression.
struct Wildcard {
  const fqdn_t* node;
  bool filtered;
  size_t min_len;
  std::string_view head;  // before the first star
  std::string_view tail;  // after the last star
};

struct CustomList {
  list_head* head;
  std::unordered_set<std::string_view> plain;  // views of the entries' fqdn
  std::vector<Wildcard> wildcards;             // entries with compiled == 1
};

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

Wildcard make_wildcard(const fqdn_t* node) {
  const std::string_view text(node->fqdn);
  Wildcard w{node, true, text.size(), {}, {}};
  for (char c : text) w.filtered = w.filtered && (c == '*' || name_char(c));
  w.head = text.substr(0, text.find('*'));
  w.tail = text.substr(text.rfind('*') + 1);
  return w;
}

// "." of the entry stands for any one character.
bool same_shape(std::string_view pattern, std::string_view text) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '.' && pattern[i] != text[i]) return false;
  }
  return true;
}

bool may_match(const Wildcard& w, std::string_view q) {
  if (!w.filtered) return true;
  return q.size() >= w.min_len && same_shape(w.head, q.substr(0, w.head.size())) &&
         same_shape(w.tail, q.substr(q.size() - w.tail.size()));
}

// Both lists, everything reachable from them included, are guarded by
// fqdn_list_mutex.
list_head white_list_head = {&white_list_head, &white_list_head};
list_head black_list_head = {&black_list_head, &black_list_head};
CustomList WhiteList{&white_list_head, {}, {}};
CustomList BlackList{&black_list_head, {}, {}};

CustomList& list_of(int type) { return type == WHT_LIST ? WhiteList : BlackList; }

void release_entries(CustomList& list) {
  list.plain.clear();
  list.wildcards.clear();
  LIST_FOR_EACH_SAFE(pos, tmp, list.head) {
    list_del(pos);
    std::unique_ptr<fqdn_t> node(LIST_ENTRY(pos, fqdn_t, list));
    if (node->compiled) regfree(&node->regex);
  }
}

// Compiles a wildcard entry's expression once for all the queries to come.
void prepare_wildcard(int type, fqdn_t* node) {
  if (node->regexp_fqdn[0] == '\0') {
    dns_filter_debug("wildcard of list(%d) domain %s is too long, it never matches\n", type, node->fqdn);
    return;
  }
  int rc = regcomp(&node->regex, node->regexp_fqdn, REG_EXTENDED);
  if (rc != 0) {
    char why[128];
    regerror(rc, &node->regex, why, sizeof why);
    dns_filter_debug("wildcard of list(%d) domain %s(%s) does not compile (%s), it never matches\n", type, node->fqdn,
                     node->regexp_fqdn, why);
    return;
  }
  node->compiled = 1;
}

void add_entry(int type, CustomList& list, const char* text, size_t len) {
  auto node = std::make_unique<fqdn_t>();  // zero-filled
  std::memcpy(node->fqdn, text, len);
  if (std::strchr(node->fqdn, '*') != nullptr) {
    node->isWildcard = 1;
    expand_wildcard(node.get());
    dns_filter_debug("insert new list(%d) domain %s(%s)\n", type, node->fqdn, node->regexp_fqdn);
    prepare_wildcard(type, node.get());
    if (node->compiled) list.wildcards.push_back(make_wildcard(node.get()));
  } else {
    dns_filter_debug("insert new list(%d) domain %s\n", type, node->fqdn);
    list.plain.insert(std::string_view(node->fqdn));
  }
  list_add_tail(&node.release()->list, list.head);
}

// The list file, if it is a regular file. A FIFO or a device planted in the
// world-writable folder would otherwise block or feed the load forever while
// it holds the list lock; opening without blocking lets us look first.
FilePtr open_list_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  FilePtr file(::fdopen(fd, "r"));
  if (!file) ::close(fd);
  return file;
}

void load_entries(int type, CustomList& list, FILE* file) {
  char piece[kEntryMax + 1];
  // A line of exactly 255 characters fills one read; the line feed that the
  // next read returns alone ends that line and is not an empty entry.
  bool after_full_piece = false;
  while (std::fgets(piece, sizeof piece, file) != nullptr) {
    size_t len = std::strlen(piece);
    bool ended = len > 0 && piece[len - 1] == '\n';
    if (ended) piece[--len] = '\0';
    if (ended && len == 0 && after_full_piece) {
      after_full_piece = false;
      continue;
    }
    after_full_piece = !ended && len == kEntryMax;
    add_entry(type, list, piece, len);
  }
}

}  // namespace

void update_customized_list(int type) {
  const std::string path = dnsf_path(type == WHT_LIST ? WHT_LIST_FILE : BLK_LIST_FILE);
  CustomList& list = list_of(type);

  // Held for the whole rebuild: a query never sees a half-built list.
  std::lock_guard lock(fqdn_list_mutex);
  if (!list_empty(list.head)) {
    dns_filter_debug("release old list(%d)\n", type);
    release_entries(list);
  } else {
    dns_filter_debug("customized_list(%d) is empty\n", type);
  }
  if (FilePtr file = open_list_file(path)) load_entries(type, list, file.get());
}

void expand_wildcard(fqdn_t* node) {
  char expr[kEntryMax + 1];
  size_t len = 0;
  auto append = [&](std::string_view part) {
    if (len + part.size() > kEntryMax) return false;
    std::memcpy(expr + len, part.data(), part.size());
    len += part.size();
    return true;
  };
  bool fits = append("^(");
  for (const char* c = node->fqdn; fits && *c != '\0'; ++c) {
    fits = *c == '*' ? append(kStarClass) : append(std::string_view(c, 1));
  }
  fits = fits && append(")$");
  if (!fits) len = 0;
  expr[len] = '\0';
  std::memcpy(node->regexp_fqdn, expr, len + 1);
}

int isMatchWildcard(const char* fqdn, const char* regexp_fqdn) {
  if (fqdn == nullptr || regexp_fqdn == nullptr) return 0;
  regex_t regex;
  if (regcomp(&regex, regexp_fqdn, REG_EXTENDED) != 0) return 0;
  regmatch_t match[1];
  int rc = regexec(&regex, fqdn, 1, match, 0);
  regfree(&regex);
  // Only a reported match counts: an execution error must not put a name on
  // a list.
  return rc == 0 ? 1 : 0;
}

int customized_list_match(int type, const char* fqdn) {
  if (fqdn == nullptr) return 0;
  const CustomList& list = list_of(type);
  const std::string_view q(fqdn);
  if (list.plain.contains(q)) return 1;
  for (const Wildcard& w : list.wildcards) {
    if (may_match(w, q) && regexec(&w.node->regex, fqdn, 0, nullptr, 0) == 0) return 1;
  }
  return 0;
}
