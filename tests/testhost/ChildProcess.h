// Runs a real executable for out-of-process tests: arguments, extra environment, exit status.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

class ChildProcess {
 public:
  // Starts `path` with `args` (argv[1..]) and the current environment plus `env`; stdout and
  // stderr are captured.
  ChildProcess(const std::string& path, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {});
  ~ChildProcess();  // kills the process if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const;
  // The exit status once the process has exited normally within the timeout; -1 for a signal;
  // nullopt while it is still running at the timeout.
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout);
  bool Running();
  void Signal(int signal);
  // What the process wrote so far.
  std::string Stdout();
  std::string Stderr();

 private:
  pid_t mPid = -1;
  int mOut = -1;
  int mErr = -1;
  std::string mOutText, mErrText;
  std::optional<int> mStatus;
  void Drain();
};

// Path of a built executable, e.g. BuiltExecutable("velloran-sim"); the build passes its folder to
// the tests as VELLORAN_BIN_DIR.
std::string BuiltExecutable(const std::string& name);
