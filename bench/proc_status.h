#pragma once
// Figures of /proc files that read "Key: value" lines.
#include <cstdlib>
#include <fstream>
#include <string>

namespace mirvo::bench {

// The number after `key` ("Pss:", "voluntary_ctxt_switches:", ...) in a file
// such as /proc/PID/status or /proc/PID/smaps_rollup, or -1 when it is not there.
inline long proc_figure(const std::string& path, const char* key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0)
      return std::strtol(line.c_str() + std::string(key).size(), nullptr, 10);
  }
  return -1;
}

// A figure of this process's /proc/self/status ("VmHWM:", "VmRSS:", ...) in kB,
// or -1 when it is not there.
inline long status_kb(const char* key) { return proc_figure("/proc/self/status", key); }

}  // namespace mirvo::bench
