// Every absolute path the daemon uses resolves under one root prefix, so the
// daemon and its tests can run unprivileged in a scratch folder
// (dns_filterd --root DIR). Without a root the real paths are used.
#pragma once

#include <string>
#include <string_view>

// Sets the root prefix (empty: none). Called once by main before any thread.
void dnsf_set_root(std::string_view root);
const std::string& dnsf_root();

// The path under the root: root + abs (abs starts with "/").
std::string dnsf_path(std::string_view abs);
