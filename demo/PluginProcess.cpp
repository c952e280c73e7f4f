#include "PluginProcess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

extern char** environ;

namespace {

std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("ended by signal ") + strsignal(WTERMSIG(status));
  return "ended";
}

void CloseInheritedFiles() {
#ifdef __linux__
  if (close_range(3, ~0U, 0) == 0) return;
#endif
  const long limit = sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < (limit > 0 ? limit : 1024); ++fd) close(fd);
}

}  // namespace

PluginProcess::PluginProcess(asio::io_context& io, LineHandler onLine, ExitHandler onExit)
    : mIo(io), mOnLine(std::move(onLine)), mOnExit(std::move(onExit)), mChildSignals(io, SIGCHLD) {
  mOut.name = "stdout";
  mErr.name = "stderr";
  WaitForChildSignal();
}

PluginProcess::~PluginProcess() { Stop(); }

void PluginProcess::Start(const std::string& path, const std::vector<std::string>& args,
                          const std::vector<std::string>& environment) {
  if (Running()) throw std::runtime_error("the plugin is already running");

  std::vector<std::string> argvText{path};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argvText) argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::vector<std::string> envText;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const std::string name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const std::string& extra : environment) replaced = replaced || extra.substr(0, extra.find('=')) == name;
    if (!replaced) envText.push_back(text);
  }
  envText.insert(envText.end(), environment.begin(), environment.end());
  std::vector<char*> envp;
  for (std::string& entry : envText) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int out[2], err[2];
  if (pipe(out) != 0) throw std::runtime_error(std::string("pipe: ") + strerror(errno));
  if (pipe(err) != 0) {
    close(out[0]);
    close(out[1]);
    throw std::runtime_error(std::string("pipe: ") + strerror(errno));
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
    throw std::runtime_error(std::string("fork: ") + strerror(errno));
  }
  if (pid == 0) {
#ifdef __linux__
    // The plugin must not outlive the deck, even when the deck is killed.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
#endif
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    const int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    CloseInheritedFiles();
    execve(argv[0], argv.data(), envp.data());
    const std::string message = "cannot start " + path + ": " + strerror(errno) + "\n";
    (void)!write(2, message.data(), message.size());
    _exit(127);
  }
  (void)parent;
  close(out[1]);
  close(err[1]);
  mPid = pid;
  for (Stream* stream : {&mOut, &mErr}) {
    stream->pending.clear();
    ++stream->run;
    stream->pipe = std::make_unique<asio::posix::stream_descriptor>(mIo, stream == &mOut ? out[0] : err[0]);
    Read(*stream);
  }
}

void PluginProcess::Signal(int signal) const {
  if (mPid > 0) kill(mPid, signal);
}

void PluginProcess::Stop() {
  if (mPid <= 0) return;
  kill(mPid, SIGTERM);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (waitpid(mPid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(mPid, SIGKILL);
      waitpid(mPid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  mPid = -1;
}

void PluginProcess::Read(Stream& stream) {
  const unsigned run = stream.run;
  stream.pipe->async_read_some(asio::buffer(stream.buffer), [this, &stream, run](const asio::error_code& error,
                                                                                 std::size_t size) {
    if (stream.run != run) return;  // the pipe of an earlier run of the plugin
    if (!error) stream.pending.append(stream.buffer.data(), size);
    std::size_t end;
    while ((end = stream.pending.find('\n')) != std::string::npos) {
      mOnLine(stream.name, stream.pending.substr(0, end));
      stream.pending.erase(0, end + 1);
    }
    if (error) {
      if (!stream.pending.empty()) mOnLine(stream.name, stream.pending);
      stream.pending.clear();
      stream.pipe.reset();
      return;
    }
    Read(stream);
  });
}

void PluginProcess::WaitForChildSignal() {
  mChildSignals.async_wait([this](const asio::error_code& error, int) {
    if (error) return;
    int status = 0;
    if (mPid > 0 && waitpid(mPid, &status, WNOHANG) == mPid) Reaped(status);
    WaitForChildSignal();
  });
}

void PluginProcess::Reaped(int status) {
  mPid = -1;
  mOnExit(DescribeStatus(status));
}
