#include "paths.h"

namespace {

// Process-wide: every absolute path of the daemon and the stand-in resolves
// under it, in modules that take no context. Written once by main before any
// thread starts; read-only afterwards.
std::string Root;

}  // namespace

void dnsf_set_root(std::string_view root) {
  Root.assign(root);
  while (!Root.empty() && Root.back() == '/') Root.pop_back();
}

const std::string& dnsf_root() { return Root; }

std::string dnsf_path(std::string_view abs) {
  std::string out;
  out.reserve(Root.size() + abs.size());
  out += Root;
  out += abs;
  return out;
}
