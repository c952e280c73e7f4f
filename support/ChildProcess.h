// A child process for the tests, the benchmarks and the virtual deck: started with arguments, the
// current environment with some names replaced or added, standard input from /dev/null and its
// output in pipes or a file; waited for with a deadline, signalled, stopped.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

struct ChildOptions {
  // Empty: stdout and stderr each go to a pipe of their own. Otherwise both are appended to it.
  std::string logPath;
  // Linux: the child gets SIGTERM when this process ends, even when it is killed.
  bool endWithParent = false;
  // The child leads a process group of its own instead of joining this process's.
  bool ownProcessGroup = false;
};

class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts `path` with `args` (argv[1..]) and the current environment, `env` replacing or adding
  // names. Throws std::runtime_error when it cannot be started.
  ChildProcess(const std::string& path, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {}, const ChildOptions& options = {});
  ~ChildProcess();  // kills the process if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return mPid; }
  bool Running();
  // The exit status once the process has ended within the timeout, -1 when a signal ended it;
  // nullopt while it still runs. Reads its pipes meanwhile, so a full pipe cannot hold it up.
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout);
  // Once it has ended: the moment that was seen, and the signal that ended it (0 for an exit).
  Clock::time_point EndedAt() const { return mEndedAt; }
  int EndSignal() const { return mEndSignal; }

  void Signal(int signal);
  // SIGTERM, then SIGKILL when it has not ended within `grace`; returns once it has ended.
  void Stop(std::chrono::milliseconds grace);

  // What it wrote to its pipes so far.
  std::string Stdout();
  std::string Stderr();
  // Hands a pipe's reading end to the caller, who reads and closes it from then on; -1 when there
  // is none.
  int TakeStdout();
  int TakeStderr();

 private:
  pid_t mPid = -1;
  int mPidFd = -1;  // readable once the process has ended; -1 where there is no pidfd
  int mOut = -1;
  int mErr = -1;
  std::string mOutText, mErrText;
  std::optional<int> mStatus;
  int mEndSignal = 0;
  Clock::time_point mEndedAt;

  void Drain();
  bool Reap(bool block);
};
