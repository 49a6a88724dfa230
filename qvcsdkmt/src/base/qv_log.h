// The client's system-log channel: identity "qvcsdk", facility user.
//
// One line per failure with a fixed text. Lines at error, warning and
// informational priority (LOG_ERR, LOG_WARNING, LOG_INFO of <syslog.h>).
// Thread-safe.
#pragma once

#include <syslog.h>

// Opens the log; non-zero log_stderr copies every line to standard error.
void qv_log_open(int log_stderr);
void qv_log_close();

void qv_log(int priority, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Test hook: when set, every formatted line is also handed to the hook
// (before it goes to the system log). nullptr removes it.
using qv_log_hook = void (*)(int priority, const char* line);
void qv_log_set_hook(qv_log_hook hook);
