// Starting this build's own programs from a test. A cross build's tests run
// under an emulator, and the kernel cannot start the build's programs for
// them (no binfmt_misc handler here): those go through the same emulator.
// DNSF_TARGET_EMULATOR is its command line (words separated by spaces); empty
// in a native build.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#ifndef DNSF_TARGET_EMULATOR
#define DNSF_TARGET_EMULATOR ""
#endif

#ifndef DNSF_TARGET_SLOWDOWN
#define DNSF_TARGET_SLOWDOWN 1
#endif
// How many times slower the build's programs run here than on their own CPU:
// 1 natively; under user-mode emulation a TLS handshake or the first run of
// any code costs tens of times more. Only for a time limit that a test gives
// one of the programs and that must not run out before the program acts.
inline constexpr int kTargetSlowdown = DNSF_TARGET_SLOWDOWN;

// argv with the emulator in front when argv[0] is one of this build's programs.
inline std::vector<std::string> target_argv(std::vector<std::string> argv) {
#ifdef DNSF_BIN_DIR
  const std::string emulator = DNSF_TARGET_EMULATOR;
  const std::string bin_dir = DNSF_BIN_DIR "/";
  if (emulator.empty() || argv.empty() || argv[0].compare(0, bin_dir.size(), bin_dir) != 0) return argv;
  std::vector<std::string> words;
  for (size_t start = 0; start < emulator.size();) {
    const size_t end = std::min(emulator.find(' ', start), emulator.size());
    if (end > start) words.push_back(emulator.substr(start, end - start));
    start = end + 1;
  }
  argv.insert(argv.begin(), words.begin(), words.end());
#endif
  return argv;
}

// A shell command line that starts one of this build's programs.
inline std::string target_command(const std::string& command) {
  const std::string emulator = DNSF_TARGET_EMULATOR;
  return emulator.empty() ? command : emulator + " " + command;
}
