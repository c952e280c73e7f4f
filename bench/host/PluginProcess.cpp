#include "PluginProcess.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

std::optional<std::uint64_t> StatusField(const std::string& path, const std::string& name) {
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    if (line.compare(0, name.size(), name) == 0 && line.size() > name.size() && line[name.size()] == ':') {
      return std::stoull(line.substr(name.size() + 1));
    }
  }
  return std::nullopt;
}

}  // namespace

PluginProcess::PluginProcess(const std::string& path, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env, const std::string& logPath) {
  std::vector<std::string> argStrings{path};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<std::string> envStrings;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text(*entry);
    if (env.find(text.substr(0, text.find('='))) == env.end()) envStrings.push_back(text);
  }
  for (const auto& [name, value] : env) envStrings.push_back(name + "=" + value);

  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const int rc = posix_spawn(&mPid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    mPid = -1;
    throw std::runtime_error("cannot start " + path + ": " + std::strerror(rc));
  }
  mPidFd = static_cast<int>(syscall(SYS_pidfd_open, mPid, 0));
  if (mPidFd < 0) {
    const int error = errno;
    kill(mPid, SIGKILL);
    waitpid(mPid, nullptr, 0);
    mReaped = true;
    throw std::runtime_error(std::string("pidfd_open: ") + std::strerror(error));
  }
}

PluginProcess::~PluginProcess() {
  if (!mReaped && mPid > 0) {
    kill(mPid, SIGKILL);
    while (waitpid(mPid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (mPidFd >= 0) close(mPidFd);
}

std::optional<std::uint64_t> PluginProcess::PeakResidentKiB() const {
  return StatusField("/proc/" + std::to_string(mPid) + "/status", "VmHWM");
}

std::optional<std::uint64_t> PluginProcess::CpuTicks() const {
  std::ifstream file("/proc/" + std::to_string(mPid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold spaces; the fields after it are plain.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  // Field 3 (state) is the first after the name; utime and stime are fields 14 and 15.
  std::string field;
  for (int i = 3; i < 14; ++i) fields >> field;
  std::uint64_t utime = 0;
  std::uint64_t stime = 0;
  if (!(fields >> utime >> stime)) return std::nullopt;
  return utime + stime;
}

std::optional<std::uint64_t> PluginProcess::ContextSwitches() const {
  const std::string taskDir = "/proc/" + std::to_string(mPid) + "/task";
  DIR* dir = opendir(taskDir.c_str());
  if (dir == nullptr) return std::nullopt;
  std::uint64_t total = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string status = taskDir + "/" + entry->d_name + "/status";
    total += StatusField(status, "voluntary_ctxt_switches").value_or(0);
    total += StatusField(status, "nonvoluntary_ctxt_switches").value_or(0);
  }
  closedir(dir);
  return total;
}

std::optional<PluginProcess::Exit> PluginProcess::WaitForExit(std::chrono::milliseconds timeout) {
  if (mReaped) return std::nullopt;
  const auto deadline = Clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) return std::nullopt;
    pollfd fd{mPidFd, POLLIN, 0};
    const int ready = poll(&fd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    break;
  }
  const auto at = Clock::now();
  int status = 0;
  while (waitpid(mPid, &status, 0) < 0 && errno == EINTR) {
  }
  mReaped = true;
  return Exit{at, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}
