// The audio layer's one notification thread, for every backend: a backend's platform callbacks only
// record what changed and post it here; this thread calls the subscribers, in the order posted and
// with no platform lock held, so a subscriber may take its own locks and call back into the layer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "AudioDevices.h"

namespace Halvane::Audio {

struct Notification {
  // ListenerCalled: a platform callback of one subscription was called; the subscriber holds what
  // it needs to read the change itself.
  // ServiceChanged: the connection to the audio service was lost or is back (`connected`).
  enum class Kind { DefaultChanged, MuteChanged, VolumeChanged, Plugged, ListenerCalled, ServiceChanged };
  Kind kind = Kind::DefaultChanged;
  // The key of the one subscription this is for; kEveryone for each subscription of the kind that
  // wants it. ListenerCalled is always for one.
  static constexpr uint64_t kEveryone = 0;
  uint64_t target = kEveryone;
  AudioDeviceDirection direction = AudioDeviceDirection::Output;
  AudioDeviceRole role = AudioDeviceRole::Default;  // DefaultChanged: the role whose default it is
  std::string id;
  bool muted = false;
  float volume = 0;
  bool connected = false;
  AudioDevicePlugEvent plugEvent = AudioDevicePlugEvent::Added;
  uint64_t sequence = 0;  // set by Post
};

class Notifier {
 public:
  struct Subscription;

  static Notifier& Instance();  // created on first use, lives until the process ends

  // Queues the notifications in the order given; never blocks on a subscriber.
  void Post(std::vector<Notification> batch);
  void Post(Notification notification);

  // The subscription receives the notifications of its kind posted after this call: those whose
  // target is its key, and those for everyone (for MuteChanged and VolumeChanged only where the id equals `id`).
  std::shared_ptr<Subscription> Subscribe(Notification::Kind kind, std::string id,
                                          std::function<void(const Notification&)> deliver);
  // The subscription's key: unique in the process, never reused, never kEveryone.
  static uint64_t Key(const Subscription& subscription);
  // After it returns the subscriber is not called again. It waits for a call in flight, except on the
  // notification thread itself (a subscriber ending a subscription from inside a callback).
  void Unsubscribe(const std::shared_ptr<Subscription>& subscription) noexcept;
  // True when this thread is the notification thread.
  bool OnNotificationThread() const;

  // For tests: waits until everything posted so far has been handed to the subscribers; false on
  // timeout. True at once when the notifier has never been used.
  static bool WaitUntilIdle(std::chrono::milliseconds timeout);

 private:
  Notifier();
  void Run();

  std::mutex mMutex;
  std::condition_variable mQueued;
  std::condition_variable mCallEnded;
  std::condition_variable mIdle;
  std::deque<Notification> mQueue;
  std::vector<std::shared_ptr<Subscription>> mSubscriptions;
  const Subscription* mInFlight = nullptr;
  bool mDelivering = false;  // a notification is taken from the queue and not yet handed to everyone
  uint64_t mLastSequence = 0;
  uint64_t mLastKey = 0;
  std::thread mThread;
};

// What a backend's subscription handle holds: one subscription of the notification thread. Ending
// it waits for a callback in flight, as Unsubscribe does.
class NotifierSubscription {
 public:
  explicit NotifierSubscription(std::shared_ptr<Notifier::Subscription> subscription)
      : mSubscription(std::move(subscription)) {}
  NotifierSubscription(const NotifierSubscription&) = delete;
  NotifierSubscription& operator=(const NotifierSubscription&) = delete;
  virtual ~NotifierSubscription() { Notifier::Instance().Unsubscribe(mSubscription); }

 protected:
  std::shared_ptr<Notifier::Subscription> mSubscription;
};

}  // namespace Halvane::Audio
