// Captures the client's log lines for assertions. One capture at a time.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/qv_log.h"

class LogCapture {
 public:
  LogCapture() {
    std::lock_guard lock(mtx());
    lines().clear();
    qv_log_set_hook(&LogCapture::hook);
  }
  ~LogCapture() { qv_log_set_hook(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> take() {
    std::lock_guard lock(mtx());
    return std::exchange(lines(), {});
  }

  // Number of captured lines equal to text (any priority).
  size_t count(const std::string& text) {
    std::lock_guard lock(mtx());
    size_t n = 0;
    for (const auto& l : lines()) n += (l == text);
    return n;
  }

 private:
  static void hook(int /*priority*/, const char* line) {
    std::lock_guard lock(mtx());
    lines().emplace_back(line);
  }
  static std::mutex& mtx() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> v;
    return v;
  }
};
