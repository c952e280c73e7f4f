#include "ProcessStats.h"

#include <dirent.h>

#include <fstream>
#include <algorithm>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Calls `each` with every entry of a folder but "." and ".."; false when it cannot be read.
bool ForEachEntry(const std::string& directory, const std::function<void(const char*)>& each) {
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return false;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') each(entry->d_name);
  }
  closedir(dir);
  return true;
}

int CountEntries(const std::string& directory) {
  int count = 0;
  return ForEachEntry(directory, [&](const char*) { ++count; }) ? count : -1;
}

// The "Name: value" lines of a status file, by name.
long StatusField(const std::string& text, const std::string& name) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 && line[name.size()] == ':') {
      return std::stol(line.substr(name.size() + 1));
    }
  }
  return -1;
}

std::string ReadAll(const std::string& path) {
  std::ifstream file(path);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

}  // namespace

ProcessStats ReadProcessStats(pid_t pid) {
  ProcessStats stats;
  const std::string base = "/proc/" + std::to_string(pid);
  const std::string stat = ReadAll(base + "/stat");
  // The command name may hold blanks and parentheses: the fields start after the last ')'.
  const auto close = stat.rfind(')');
  if (close != std::string::npos) {
    std::istringstream fields(stat.substr(close + 1));
    const std::vector<std::string> values{std::istream_iterator<std::string>(fields), {}};
    // values[0] is field 3 (state); utime and stime are fields 14 and 15.
    if (values.size() > 12) stats.cpuTicks = std::stol(values[11]) + std::stol(values[12]);
  }
  const std::string status = ReadAll(base + "/status");
  stats.rssKiB = StatusField(status, "VmRSS");
  stats.peakKiB = StatusField(status, "VmHWM");
  stats.descriptors = CountEntries(base + "/fd");
  stats.threads = CountEntries(base + "/task");
  long switches = 0;
  const bool read = ForEachEntry(base + "/task", [&](const char* task) {
    const std::string taskStatus = ReadAll(base + "/task/" + task + "/status");
    for (const char* name : {"voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"}) {
      switches += std::max(StatusField(taskStatus, name), 0L);
    }
  });
  if (read) stats.contextSwitches = switches;
  return stats;
}
