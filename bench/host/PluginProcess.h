// One plugin process started the way the Stream Deck host starts it, and what /proc tells about it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

class PluginProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts `path` with `args`, the current environment plus `env`, stdin from /dev/null and
  // stdout and stderr appended to `logPath`. Throws std::runtime_error when it cannot start.
  PluginProcess(const std::string& path, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env, const std::string& logPath);
  ~PluginProcess();  // kills the process if it still runs
  PluginProcess(const PluginProcess&) = delete;
  PluginProcess& operator=(const PluginProcess&) = delete;

  pid_t Pid() const { return mPid; }

  // Peak resident set (VmHWM) in KiB.
  std::optional<std::uint64_t> PeakResidentKiB() const;
  // User plus system time of all its threads, in clock ticks.
  std::optional<std::uint64_t> CpuTicks() const;
  // Voluntary and involuntary context switches summed over its threads: every wake-up counts.
  std::optional<std::uint64_t> ContextSwitches() const;

  // Waits for the process to end; the moment it ended (as seen by poll on its pidfd) and its exit
  // status (-1 for a signal), or nullopt at the timeout.
  struct Exit {
    Clock::time_point at;
    int status;
  };
  std::optional<Exit> WaitForExit(std::chrono::milliseconds timeout);

 private:
  pid_t mPid = -1;
  int mPidFd = -1;
  bool mReaped = false;
};
