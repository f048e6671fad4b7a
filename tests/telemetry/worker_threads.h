// How many telemetry worker threads this process runs, read from the
// kernel's thread names (/proc/self/task/*/comm).
#pragma once

#include <dirent.h>

#include <cstddef>
#include <fstream>
#include <string>

namespace velkor::telemetry::testing {

inline std::size_t telemetry_workers_running() {
  std::size_t count = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return count;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    count += name == "velkor-telemetr";
  }
  closedir(dir);
  return count;
}

}  // namespace velkor::telemetry::testing
