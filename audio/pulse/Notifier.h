// The notification thread: takes the changes the connection saw, in server order, and calls the
// subscribers with them on its own thread, where they may call back into the layer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AudioDevices.h"

namespace Halvane::Audio::Pulse {

struct Notification {
  enum class Kind { DefaultChanged, MuteChanged, Plugged };
  Kind kind = Kind::DefaultChanged;
  AudioDeviceDirection direction = AudioDeviceDirection::Output;
  std::string id;
  bool muted = false;
  AudioDevicePlugEvent plugEvent = AudioDevicePlugEvent::Added;
  uint64_t sequence = 0;  // set by Post
};

class Notifier {
 public:
  struct Subscription;

  static Notifier& Instance();  // created on first use, lives until the process ends

  // Queues the notifications in the order given; never blocks on a subscriber.
  void Post(std::vector<Notification> batch);

  // The subscription receives the notifications of its kind posted after this call; for MuteChanged
  // only those whose id equals `id`.
  std::shared_ptr<Subscription> Subscribe(Notification::Kind kind, std::string id,
                                          std::function<void(const Notification&)> deliver);
  // After it returns the subscriber is not called again. It waits for a call in flight, except on the
  // notification thread itself (a subscriber ending a subscription from inside a callback).
  void Unsubscribe(const std::shared_ptr<Subscription>& subscription) noexcept;

 private:
  Notifier();
  void Run();

  std::mutex mMutex;
  std::condition_variable mQueued;
  std::condition_variable mCallEnded;
  std::deque<Notification> mQueue;
  std::vector<std::shared_ptr<Subscription>> mSubscriptions;
  const Subscription* mInFlight = nullptr;
  uint64_t mLastSequence = 0;
  std::thread mThread;
};

}  // namespace Halvane::Audio::Pulse
