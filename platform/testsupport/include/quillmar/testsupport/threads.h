#pragma once
// The kernel's count of this process's threads, for tests that wait for workers to end.
#include <fstream>
#include <string>

namespace quillmar::testing {

// -1 when the count cannot be read.
inline int process_threads() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

}  // namespace quillmar::testing
