// Where the log lines of the daemon and the stand-in go when the operator
// asks for syslog (--syslog): one line per call, the same text the file
// would get, without its stamp or line feed (syslog stamps each line). The
// sink is an interface so that tests can see the lines: syslog(3) writes to
// /dev/log, which a test cannot redirect.
#pragma once

#include <string_view>

class LogSink {
 public:
  virtual ~LogSink() = default;
  // priority: a syslog(3) level (LOG_INFO, ...). Never fails visibly;
  // callable from any thread.
  virtual void write(int priority, std::string_view line) = 0;
};

// syslog(3): opened with the program's name as its ident and LOG_PID, in
// the LOG_DAEMON facility. One per process (openlog is process-wide).
class SyslogSink : public LogSink {
 public:
  // ident must outlive the sink (syslog keeps the pointer).
  explicit SyslogSink(const char* ident);
  ~SyslogSink() override;
  SyslogSink(const SyslogSink&) = delete;
  SyslogSink& operator=(const SyslogSink&) = delete;
  void write(int priority, std::string_view line) override;
};

// Longest text handed to syslog per line; longer lines are cut. Keeps one
// datagram within what every syslog daemon takes (RFC 3164 allows 1024
// bytes in all; ours add a header).
inline constexpr size_t LOG_SINK_MAX_LINE = 960;

// The line without its trailing line feeds (and carriage returns), cut to
// LOG_SINK_MAX_LINE.
std::string_view log_sink_trim(std::string_view line);
