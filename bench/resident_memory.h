// Resident memory of a process, as the benchmarks report it.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>

// Resident memory in MiB of process pid (this process by default), from its
// statm; 0 when it cannot be read.
inline double resident_mib(pid_t pid = 0) {
  std::ifstream in(pid == 0 ? std::string("/proc/self/statm") : "/proc/" + std::to_string(pid) + "/statm");
  long pages = 0, resident = 0;
  if (!(in >> pages >> resident)) return 0;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}
