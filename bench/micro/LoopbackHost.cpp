#include "LoopbackHost.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <pthread.h>
#include <stdexcept>
#include <thread>
#include <time.h>

#include "ESDConnectionManager.h"
#include "HostProtocol.h"
#include "HostSocket.h"
#include "PluginLaunch.h"

using nlohmann::json;

namespace {
constexpr std::chrono::seconds kWait{10};
constexpr const char* kUUID = "bench-plugin";
}  // namespace

struct LoopbackHost::State {
  HostSocket socket;
  std::unique_ptr<ESDConnectionManager> manager;
  std::thread pluginThread;

  std::mutex mutex;
  std::condition_variable changed;
  HostHandle connection;
  bool registered = false;
  std::size_t received = 0;  // frames after the registration
  std::size_t awaited = 0;   // the waiter is woken once `received` reaches it
  std::uint64_t batchesSent = 0;

  template <typename Predicate>
  void Wait(Predicate predicate, const char* what) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_for(lock, kWait, predicate)) throw std::runtime_error(what);
  }
};

LoopbackHost::LoopbackHost(ESDBasePlugin& plugin) : mState(std::make_unique<State>()) {
  State& s = *mState;
  s.socket.OnText([&s](HostHandle hdl, std::string& text, HostSocket::Clock::time_point) {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.registered) {
      if (!IsRegistration(json::parse(text, nullptr, false), kRegisterPlugin, kUUID)) return;
      s.connection = hdl;
      s.registered = true;
    } else {
      ++s.received;
      // Only the last answer of a batch wakes the waiter, so the host adds no wake-ups of its own.
      if (s.received < s.awaited) return;
    }
    s.changed.notify_all();
  });
  s.socket.Start();

  s.manager = std::make_unique<ESDConnectionManager>(s.socket.Port(), kUUID, kRegisterPlugin, HostInfo().dump(), &plugin);
  s.pluginThread = std::thread([&s] { s.manager->Run(); });
  s.Wait([&s] { return s.registered; }, "the plugin did not register");
}

LoopbackHost::~LoopbackHost() {
  State& s = *mState;
  s.socket.StopListening();
  s.socket.Post([&s] { s.socket.Close(s.connection); });
  s.pluginThread.join();
  s.socket.Stop();
}

void LoopbackHost::Exchange(const std::vector<std::string>& frames, std::size_t answers) {
  State& s = *mState;
  std::size_t target = 0;
  std::uint64_t batch = 0;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    target = s.received + answers;
    s.awaited = target;
    batch = s.batchesSent + 1;
  }
  s.socket.Post([&s, &frames] {
    for (const auto& frame : frames) s.socket.Send(s.connection, frame);
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.batchesSent;
    s.changed.notify_all();
  });
  // Also waits for the frames to have gone out: they are the caller's until then.
  s.Wait([&s, target, batch] { return s.batchesSent >= batch && s.received >= target; },
         "the plugin did not answer");
}

double LoopbackHost::PluginCpuSeconds() const {
  clockid_t clock;
  if (pthread_getcpuclockid(mState->pluginThread.native_handle(), &clock) != 0) return 0;
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}
