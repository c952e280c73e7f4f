#include "Reload.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace CoreAudioSim::Reload {
namespace {

volatile std::sig_atomic_t sHangupPipe = -1;

// Never destroyed: the reload thread may still run while the process exits.
struct Counter {
  std::mutex mutex;
  std::condition_variable reloaded;
  std::uint64_t count = 0;
};

Counter& Reloads() {
  static Counter* counter = new Counter();
  return *counter;
}

void OnHangup(int) {
  // Only async-signal-safe work here: wake the reload thread.
  const int savedErrno = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = write(sHangupPipe, &byte, 1);
  errno = savedErrno;
}

void Loop(int readEnd, const std::function<void()>& reload) {
  for (;;) {
    char bytes[64];
    const ssize_t count = read(readEnd, bytes, sizeof bytes);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return;
    reload();
    Counter& reloads = Reloads();
    std::lock_guard<std::mutex> lock(reloads.mutex);
    ++reloads.count;
    reloads.reloaded.notify_all();
  }
}

}  // namespace

void StartOnHangup(const std::string& path, std::function<void()> reload) {
  int fds[2];
  if (pipe(fds) != 0) {
    const std::string line = "coreaudio-sim: " + path + ": no reload on SIGHUP: " + std::strerror(errno) + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    return;
  }
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  sHangupPipe = fds[1];
  std::thread([readEnd = fds[0], reload = std::move(reload)] { Loop(readEnd, reload); }).detach();
  struct sigaction action {};
  action.sa_handler = OnHangup;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGHUP, &action, nullptr);
}

std::uint64_t Count() {
  Counter& reloads = Reloads();
  std::lock_guard<std::mutex> lock(reloads.mutex);
  return reloads.count;
}

bool WaitFor(std::uint64_t count, std::chrono::milliseconds timeout) {
  Counter& reloads = Reloads();
  std::unique_lock<std::mutex> lock(reloads.mutex);
  return reloads.reloaded.wait_for(lock, timeout, [&] { return reloads.count >= count; });
}

}  // namespace CoreAudioSim::Reload
