// The configuration file "/tmp/dns_filter.conf" (Name=Value lines), the
// category selection, the kernel settings record and the crontab line of the
// daily proceed-list flush.
#pragma once

inline constexpr char CONFIG_FILE[] = "/tmp/dns_filter.conf";
inline constexpr char CRONTAB_FILE[] = "/var/kestrin/crontab";
inline constexpr char FLUSH_SCRIPT[] = "/usr/local/bin/dns_filter.sh";

// The longest time-to-live the module's fake answers may carry, in seconds
// (one week): Fake_dns_response_ttl is clamped to 0..FAKE_TTL_MAX so the
// settings record's text always fits its 16 bytes.
inline constexpr int FAKE_TTL_MAX = 604800;

// Reads the whole file and applies each line in order. 1 when the whole file
// was read, 0 when it cannot be opened (also when it is not a regular file or
// is a symbolic link: nothing is waited for) or read, or a line stopped the load
// (values applied before that line stay in force). A Flush_proceed_time out of
// 0..23:0..59 is refused with a debug line and the previous time kept; the
// load goes on. After a complete load the
// crontab file loses every line naming dns_filter and, while proceed is 1,
// gets the daily flush line; it is replaced through a temporary file in its
// folder and a rename (created when missing). Main thread at start-up, signal
// thread afterwards; never twice at once. With CrontabUpdate::leave (the
// configuration check) the crontab file is left alone.
enum class CrontabUpdate { update, leave };
int load_config(CrontabUpdate crontab = CrontabUpdate::update);

// Replaces the category selection from one Category value ("0", "all", or
// numbers separated by ",").
void update_check_category_idx(const char* category);

// Writes the configuration summary to the debug file.
void print_dns_filter_config();

// Writes the 16-byte settings record "%d %d %d %d" (fake_ttl, logging,
// block, kernel_dbg_lvl) to the kernel's config channel, each value clamped to
// its range so the text is never cut; the result is not examined. Nothing is
// written while config_fd is 0 (never opened).
void write_kernel_settings();
