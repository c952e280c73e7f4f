#include "ChildProcess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <utility>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

extern char** environ;

namespace {

void CloseAll(std::initializer_list<int*> fds) {
  for (int* fd : fds) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

// A pipe whose ends no other child inherits (macOS has no pipe2).
bool OpenPipe(int (&fds)[2]) {
  if (pipe(fds) != 0) return false;
  for (const int fd : fds) fcntl(fd, F_SETFD, FD_CLOEXEC);
  return true;
}

std::runtime_error Failure(const std::string& what, int error) {
  return std::runtime_error(what + ": " + std::strerror(error));
}

// Reads what is there without blocking; closes the descriptor at end of file.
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

// Everything from descriptor 3 up is closed at exec: the child gets its three streams and nothing
// the parent happened to hold open (a listening socket, another child's pipe).
void CloseInheritedAtExec() {
#if defined(__linux__) && defined(CLOSE_RANGE_CLOEXEC)
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  const long limit = sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < (limit > 0 ? limit : 1024); ++fd) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env, const ChildOptions& options) {
  std::vector<std::string> argStrings{path};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<std::string> envStrings;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text(*entry);
    if (env.find(text.substr(0, text.find('='))) == env.end()) envStrings.push_back(text);
  }
  for (const auto& [name, value] : env) envStrings.push_back(name + "=" + value);
  // Built before the fork: between fork and exec the child may only make system calls.
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  int log = -1;
  int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int started[2] = {-1, -1};  // the child writes errno here when exec fails
  bool ready = input >= 0 && OpenPipe(started);
  if (ready && options.logPath.empty()) {
    ready = OpenPipe(out) && OpenPipe(err);
  } else if (ready) {
    log = open(options.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ready = log >= 0;
  }
  if (!ready) {
    const int error = errno;
    CloseAll({&input, &started[0], &started[1], &out[0], &out[1], &err[0], &err[1], &log});
    throw Failure("cannot prepare " + path, error);
  }
  const int childOut = log >= 0 ? log : out[1];
  const int childErr = log >= 0 ? log : err[1];

  const pid_t parent = getpid();
  mPid = fork();
  if (mPid == 0) {
#ifdef __linux__
    if (options.endWithParent) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(1);  // the parent ended before the request was in place
    }
#endif
    (void)parent;
    if (options.ownProcessGroup) setpgid(0, 0);
    // What the parent blocked or ignored is not the child's business.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    dup2(input, 0);
    dup2(childOut, 1);
    dup2(childErr, 2);
    CloseInheritedAtExec();
    execve(argv[0], argv.data(), envp.data());
    const int error = errno;
    (void)!write(started[1], &error, sizeof error);
    _exit(127);
  }
  const int forkError = errno;
  // Also here, so that the group is there whichever of the two runs first.
  if (mPid > 0 && options.ownProcessGroup) setpgid(mPid, mPid);
  CloseAll({&input, &started[1], &out[1], &err[1], &log});
  if (mPid < 0) {
    CloseAll({&started[0], &out[0], &err[0]});
    throw Failure("cannot start " + path, forkError);
  }
  int execError = 0;
  ssize_t n;
  while ((n = read(started[0], &execError, sizeof execError)) < 0 && errno == EINTR) {
  }
  close(started[0]);
  if (n == static_cast<ssize_t>(sizeof execError)) {
    CloseAll({&out[0], &err[0]});
    Reap(true);
    mPid = -1;
    throw Failure("cannot start " + path, execError);
  }
  mOut = out[0];
  mErr = err[0];
  for (int fd : {mOut, mErr}) {
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
#ifdef SYS_pidfd_open
  mPidFd = static_cast<int>(syscall(SYS_pidfd_open, mPid, 0));
  if (mPidFd >= 0) fcntl(mPidFd, F_SETFD, FD_CLOEXEC);
#endif
}

ChildProcess::~ChildProcess() {
  if (Running()) {
    kill(mPid, SIGKILL);
    Reap(true);
  }
  CloseAll({&mPidFd, &mOut, &mErr});
}

bool ChildProcess::Reap(bool block) {
  if (mStatus || mPid < 0) return true;
  int status = 0;
  pid_t r;
  while ((r = waitpid(mPid, &status, block ? 0 : WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r == 0) return false;
  if (mEndedAt == Clock::time_point()) mEndedAt = Clock::now();
  if (r == mPid && WIFEXITED(status)) {
    mStatus = WEXITSTATUS(status);
  } else {
    mStatus = -1;  // a signal, or it cannot be waited for: gone either way
    if (r == mPid && WIFSIGNALED(status)) mEndSignal = WTERMSIG(status);
  }
  return true;
}

bool ChildProcess::Running() { return !Reap(false); }

void ChildProcess::Drain() {
  ReadAvailable(mOut, mOutText);
  ReadAvailable(mErr, mErrText);
}

std::optional<int> ChildProcess::WaitForExit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    Drain();
    if (!Running()) {
      // Take what it wrote before it ended (a child it left behind may still hold the pipe).
      const auto drainUntil = Clock::now() + std::chrono::milliseconds(500);
      while ((mOut >= 0 || mErr >= 0) && Clock::now() < drainUntil) {
        pollfd fds[2] = {{mOut, POLLIN, 0}, {mErr, POLLIN, 0}};
        if (poll(fds, 2, 50) <= 0) break;
        Drain();
      }
      return mStatus;
    }
    const auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    // Without a pidfd the end is seen by looking every 20 ms.
    if (mPidFd < 0) left = std::min<long long>(left, 20);
    pollfd fds[3] = {{mPidFd, POLLIN, 0}, {mOut, POLLIN, 0}, {mErr, POLLIN, 0}};
    if (poll(fds, 3, static_cast<int>(left)) > 0 && (fds[0].revents & POLLIN) != 0 &&
        mEndedAt == Clock::time_point()) {
      mEndedAt = Clock::now();
    }
  }
}

void ChildProcess::Signal(int signal) {
  if (Running()) kill(mPid, signal);
}

void ChildProcess::Stop(std::chrono::milliseconds grace) {
  if (!Running()) return;
  kill(mPid, SIGTERM);
  if (WaitForExit(grace)) return;
  kill(mPid, SIGKILL);
  Reap(true);
}

std::string ChildProcess::Stdout() {
  Drain();
  return mOutText;
}

std::string ChildProcess::Stderr() {
  Drain();
  return mErrText;
}

int ChildProcess::TakeStdout() { return std::exchange(mOut, -1); }

int ChildProcess::TakeStderr() { return std::exchange(mErr, -1); }
