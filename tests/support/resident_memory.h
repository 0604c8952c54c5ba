// A process's resident memory (this one's, or another's by pid), for end-to-end figures of
// what one request or message costs: the peak count can be restarted from what is resident now.
#ifndef PELLUCOR_TESTS_SUPPORT_RESIDENT_MEMORY_H_
#define PELLUCOR_TESTS_SUPPORT_RESIDENT_MEMORY_H_

#include <fstream>
#include <string>

// Resident memory in kB, now ("VmRSS") or at its peak ("VmHWM"); -1 when unknown.
inline long residentKb(const std::string& field, const std::string& process = "self") {
  std::ifstream status("/proc/" + process + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Makes VmHWM start again from VmRSS.
inline void restartPeakCount(const std::string& process = "self") {
  std::ofstream("/proc/" + process + "/clear_refs") << "5";
}

#endif  // PELLUCOR_TESTS_SUPPORT_RESIDENT_MEMORY_H_
