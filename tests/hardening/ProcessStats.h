// What a running process holds, read from /proc: CPU time, resident memory, open descriptors and
// threads. For resource checks on the real executables.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

struct ProcessStats {
  long cpuTicks = -1;    // user + system time, in clock ticks
  long rssKiB = -1;      // VmRSS
  int descriptors = -1;  // entries of /proc/<pid>/fd
  int threads = -1;      // entries of /proc/<pid>/task
};

inline int CountEntries(const std::string& directory) {
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

inline ProcessStats ReadProcessStats(pid_t pid) {
  ProcessStats stats;
  const std::string base = "/proc/" + std::to_string(pid);
  {
    std::ifstream file(base + "/stat");
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The command name may hold blanks and parentheses: the fields start after the last ')'.
    const auto close = text.rfind(')');
    if (close != std::string::npos) {
      std::istringstream fields(text.substr(close + 1));
      std::vector<std::string> values{std::istream_iterator<std::string>(fields), {}};
      // values[0] is field 3 (state); utime and stime are fields 14 and 15.
      if (values.size() > 12) stats.cpuTicks = std::stol(values[11]) + std::stol(values[12]);
    }
  }
  {
    std::ifstream file(base + "/status");
    std::string line;
    while (std::getline(file, line)) {
      if (line.rfind("VmRSS:", 0) == 0) stats.rssKiB = std::stol(line.substr(6));
    }
  }
  stats.descriptors = CountEntries(base + "/fd");
  stats.threads = CountEntries(base + "/task");
  return stats;
}
