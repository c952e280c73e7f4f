/*
 * Starts a program with `posix_spawn`, collects its stdout and stderr through two non-blocking
 * pipes, and reports how it ended. The parent's read ends feed text buffers whenever a wait or an
 * output getter drains them, so the text grows over the object's life. `Running` is the hub: it is
 * where the process is normally reaped and its status stored, and both signalling and waiting go
 * through it first. Nothing here takes a lock, so one object belongs to one thread at a time.
 */
#include "ChildProcess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {
// Skips ends that are already -1 and marks the rest as -1, so it also works on a pipe that was
// never opened and may be called twice.
void ClosePipe(int (&fds)[2]) {
  for (int& fd : fds) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

// A pipe whose ends no other child inherits (macOS has no pipe2).
bool OpenPipe(int (&fds)[2]) {
  if (pipe(fds) != 0) return false;
  for (const int fd : fds) fcntl(fd, F_SETFD, FD_CLOEXEC);
  return true;
}

// Reads what is available without blocking; closes the descriptor at end of file.
void ReadAvailable(int& fd, std::string& into) {
  char buffer[4096];
  while (fd >= 0) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      close(fd);
      fd = -1;
    } else if (errno != EINTR) {
      return;  // EAGAIN: nothing more for now
    }
  }
}
}  // namespace

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env) {
  std::vector<std::string> argStrings;
  argStrings.push_back(path);
  argStrings.insert(argStrings.end(), args.begin(), args.end());

  // The current environment, with the given names replaced or added.
  std::vector<std::string> envStrings;
  // An entry is compared by the part before its first '='. With HOME given as "/tmp", the
  // inherited "HOME=/root" is skipped here and "HOME=/tmp" is added by the loop below, so no name
  // appears twice.
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string text(*entry);
    const auto name = text.substr(0, text.find('='));
    if (env.find(name) == env.end()) envStrings.push_back(text);
  }
  for (const auto& [name, value] : env) envStrings.push_back(name + "=" + value);

  // The pointers aim into the strings built above, so neither string vector may change between
  // here and the spawn. Both arrays need the closing null pointer.
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (!OpenPipe(out) || !OpenPipe(err)) {
    ClosePipe(out);
    ClosePipe(err);
    throw std::runtime_error(std::string("ChildProcess: pipe: ") + std::strerror(errno));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The duplicates at 1 and 2 do not carry the close-on-exec flag, so the program keeps them while
  // the original pipe ends vanish at exec.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  const int rc = posix_spawn(&mPid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to give up its write ends: while it held one, reading would never reach end of
  // file.
  close(out[1]);
  close(err[1]);
  // `posix_spawn` returns the error number itself, hence `strerror(rc)` and not `errno`.
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    mPid = -1;
    throw std::runtime_error("ChildProcess: cannot start " + path + ": " + std::strerror(rc));
  }
  mOut = out[0];
  mErr = err[0];
  // Without this, `ReadAvailable` would block on an empty pipe instead of stopping at EAGAIN.
  fcntl(mOut, F_SETFL, fcntl(mOut, F_GETFL) | O_NONBLOCK);
  fcntl(mErr, F_SETFL, fcntl(mErr, F_GETFL) | O_NONBLOCK);
}

ChildProcess::~ChildProcess() {
  // `Running` has already reaped a process that ended by itself. One still alive is killed and
  // then waited for, so that no zombie remains.
  if (Running()) {
    kill(mPid, SIGKILL);
    int status = 0;
    while (waitpid(mPid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (mOut >= 0) close(mOut);
  if (mErr >= 0) close(mErr);
}

pid_t ChildProcess::Pid() const { return mPid; }

void ChildProcess::Drain() {
  ReadAvailable(mOut, mOutText);
  ReadAvailable(mErr, mErrText);
}

// Once a status is stored, the ID is not waited for again: after reaping, the system may give it
// to another process.
bool ChildProcess::Running() {
  if (mStatus || mPid < 0) return false;
  int status = 0;
  const pid_t r = waitpid(mPid, &status, WNOHANG);
  if (r == 0) return true;
  if (r == mPid) {
    // An exit with code 3 stores 3; death by SIGKILL stores -1.
    mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  } else {
    mStatus = -1;  // cannot be waited for: treat as gone
  }
  return false;
}

std::optional<int> ChildProcess::WaitForExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Draining on each round keeps a talkative process from blocking on a full pipe and so never
    // ending.
    Drain();
    if (!Running()) {
      // Take what the process wrote before it ended (a child it left may still hold the pipe).
      const auto drainUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
      // Stops when both pipes are at end of file, when 50 ms pass without output, or after about
      // 500 ms. A closed descriptor is -1, which `poll` ignores.
      while ((mOut >= 0 || mErr >= 0) && std::chrono::steady_clock::now() < drainUntil) {
        pollfd fds[2] = {{mOut, POLLIN, 0}, {mErr, POLLIN, 0}};
        if (poll(fds, 2, 50) <= 0) break;
        Drain();
      }
      return mStatus;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    // Wake up for output, or at least every 20 ms to look at the process.
    pollfd fds[2] = {{mOut, POLLIN, 0}, {mErr, POLLIN, 0}};
    // With 300 ms left this sleeps at most 20 ms, with 7 ms left at most 7.
    poll(fds, 2, static_cast<int>(std::min<long long>(left, 20)));
  }
}

void ChildProcess::Signal(int signal) {
  if (Running()) kill(mPid, signal);
}

std::string ChildProcess::Stdout() {
  Drain();
  return mOutText;
}

std::string ChildProcess::Stderr() {
  Drain();
  return mErrText;
}

std::string BuiltExecutable(const std::string& name) { return std::string(VELLORAN_BIN_DIR) + "/" + name; }
