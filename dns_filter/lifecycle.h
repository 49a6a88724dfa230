// The daemon's spine: its own settings file, the classification client's
// parameters and initialization with retry, the reload, the signal thread and
// the orderly end.
#pragma once

#include <csignal>
#include <string>

#include "daemon_state.h"
#include "qvcsdk.h"

inline constexpr char CREDENTIALS_FILE[] = "/var/kestrin/credentials";
inline constexpr char CA_FILE[] = "/etc/kestrin/cert/cacert.pem";
inline constexpr char SETTINGS_FILE[] = "/etc/kestrin/dns_filterd.conf";
inline constexpr char DEFAULT_SERVER[] = "classify.kestrin.net";
inline constexpr char DB_PATH[] = "/tmp";

// Defaults, then the file's Name=Value lines (blank lines and "#" comments
// skipped; unknown names and bad numbers get a debug line). 0, or -1 when
// the file exists but cannot be read. Never logs the proxy password.
// The result is also kept in the daemon's state, which the client's
// initialization reads.
int load_daemon_settings(daemon_settings* out);

// Fills oem, device and uid from the credentials file. 0 or -1.
int read_credentials(const char* path, qv_init_params* params);

// Initializes the client with the daemon's parameters. 0 or -1.
int cloud_db_initialize();

// At most 4 calls of cloud_db_initialize, init_retry_sec apart. 0 or -1.
int cloud_db_initialize_retry();

// Waits until the client's queue is empty, then shuts the client down. 0.
int shutdown_velkor();

// The SIGHUP reload. When it restarts the client and every initialization
// attempt fails, the restart is owed: every later reload tries it again (even
// with an unchanged file) until one succeeds; until then the client is down
// (client_down) and its refusals are not counted as failures of the service.
// Freed memory goes back to the system at the end (glibc).
void dns_filter_config_change();

// Signal thread entry: arg points to the blocked set (SIGHUP, SIGUSR1).
void* recv_signal(void* arg);
