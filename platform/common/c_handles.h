// Owners for the C library's handles other than descriptors (those are in
// unique_fd.h): each is released once, on every path, when its owner goes.
#pragma once

#include <regex.h>

#include <cstdio>
#include <memory>

// Streams owned this way are ones read from: closing cannot lose data, so the
// result is not looked at. A stream written to is closed by hand and checked.
struct FileClose {
  void operator()(FILE* f) const { (void)std::fclose(f); }
};
// A stream from fopen.
using FilePtr = std::unique_ptr<FILE, FileClose>;

struct PipeClose {
  void operator()(FILE* f) const { (void)::pclose(f); }
};
// A stream from popen: closing it waits for the command (whose exit status
// is of no use to the one reader, which takes what the command printed).
using PipePtr = std::unique_ptr<FILE, PipeClose>;

// A compiled POSIX expression. compiled() tells whether regcomp accepted
// the expression; only then is there anything to match with or to free.
class CompiledRegex {
 public:
  CompiledRegex(const char* expression, int flags) : ok_(::regcomp(&regex_, expression, flags) == 0) {}
  ~CompiledRegex() {
    if (ok_) ::regfree(&regex_);
  }
  CompiledRegex(const CompiledRegex&) = delete;
  CompiledRegex& operator=(const CompiledRegex&) = delete;

  bool compiled() const { return ok_; }
  // The caller checks compiled() first.
  const regex_t* get() const { return &regex_; }

 private:
  regex_t regex_;
  bool ok_;
};
