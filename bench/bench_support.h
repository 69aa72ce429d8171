#pragma once
// Memory figures of the bench process itself (Linux).
#include <cstdlib>
#include <fstream>
#include <string>

namespace zantrel::bench {

// A "<key> <n> kB" field of /proc/self/status (e.g. "VmRSS:", "VmHWM:") in
// KiB, or -1.
inline long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string(key).size());
  return -1;
}

// Resets the peak resident size (VmHWM) to the current one; false when the
// system does not allow it.
inline bool reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

}  // namespace zantrel::bench
