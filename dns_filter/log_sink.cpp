/*
 * Hands each log line to syslog(3), trimmed of trailing line feeds and carriage returns and cut to
 * LOG_SINK_MAX_LINE characters; the constructor opens the log and the destructor closes it.
 */
#include "log_sink.h"

#include <syslog.h>

SyslogSink::SyslogSink(const char* ident) { ::openlog(ident, LOG_PID | LOG_NDELAY, LOG_DAEMON); }

SyslogSink::~SyslogSink() { ::closelog(); }

void SyslogSink::write(int priority, std::string_view line) {
  line = log_sink_trim(line);
  ::syslog(priority, "%.*s", static_cast<int>(line.size()), line.data());
}

std::string_view log_sink_trim(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A 1000-character line keeps its first 960; a shorter one comes back whole, since substr stops
  // at the end.
  return line.substr(0, LOG_SINK_MAX_LINE);
}
