#pragma once
// A figure of this process's /proc/self/status ("VmHWM:", "VmRSS:", ...) in kB,
// or -1 when it is not there.
#include <cstdlib>
#include <fstream>
#include <string>

namespace mirvo::bench {

inline long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0)
      return std::strtol(line.c_str() + std::string(key).size(), nullptr, 10);
  }
  return -1;
}

}  // namespace mirvo::bench
