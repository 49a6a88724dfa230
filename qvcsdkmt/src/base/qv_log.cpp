/*
 * Formats each log line once into a fixed buffer, hands it to the optional test hook, then sends
 * it to syslog as qvcsdk.
 */
#include "base/qv_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {

std::atomic<qv_log_hook> Hook{nullptr};

}  // namespace

void qv_log_open(int log_stderr) { openlog("qvcsdk", log_stderr != 0 ? LOG_PERROR : 0, LOG_USER); }

void qv_log_close() { closelog(); }

void qv_log(int priority, const char* fmt, ...) {
  char line[2048];
  va_list ap;
  va_start(ap, fmt);
  (void)std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (qv_log_hook hook = Hook.load(std::memory_order_acquire)) hook(priority, line);
  // The line goes in as a %s argument, so a percent sign inside it is not read as a format
  // directive.
  syslog(priority, "%s", line);
}

void qv_log_set_hook(qv_log_hook hook) { Hook.store(hook, std::memory_order_release); }
