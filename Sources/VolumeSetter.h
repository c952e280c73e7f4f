// Sets devices' volumes on a thread of its own, so that a set (a round trip to the sound server, up
// to its timeout when the server hangs) never holds up the connection's thread. One set is on its
// way at a time; a volume asked for a device while one waits replaces it, so however fast a dial
// turns, a device gets the volume asked last with at most one set in between.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

class VolumeSetter {
 public:
  // How a set ended: made; refused as the device is gone or has no volume control; or failed by
  // the audio service.
  enum class Failure { None, Unavailable, Service };
  // A set that is done: the device, the number of the request it set, and how it ended. What it
  // raised is read on the setter's thread, so that no exception object is shared between threads.
  struct Result {
    std::string id;
    std::uint64_t request = 0;
    Failure failure = Failure::None;
    std::string what;  // the service's words, for Failure::Service
  };
  using SetFunction = std::function<void(const std::string& id, float volume)>;

  // `done` runs on the setter's thread after each set, in the order of the sets; what it raises is
  // dropped. `set` is the audio layer's SetAudioDeviceVolume unless a test gives another.
  explicit VolumeSetter(std::function<void(const Result&)> done, SetFunction set = {});
  // Waits for the set on its way; what waits is dropped and never told.
  ~VolumeSetter();
  VolumeSetter(const VolumeSetter&) = delete;
  VolumeSetter& operator=(const VolumeSetter&) = delete;

  // Returns at once. Devices are set in the order they were first asked for since their last set.
  void Set(const std::string& id, float volume, std::uint64_t request);

 private:
  struct Ask {
    float volume = 0;
    std::uint64_t request = 0;
  };
  void Run();

  std::function<void(const Result&)> mDone;
  SetFunction mSet;
  std::mutex mMutex;  // guards the members below
  std::condition_variable mWake;
  std::map<std::string, Ask> mWaiting;  // the latest volume asked per device
  std::deque<std::string> mOrder;       // the devices of mWaiting, oldest first
  bool mStopping = false;
  std::thread mThread;  // last: starts once the rest is there
};
