// The simulated service's notification threads: the registered listeners, the queue of changes,
// and the threads that call the listeners with no lock held, as the platform's own threads do.
// Thread-safe. The service may call in while holding its own lock (never the other way round):
// a listener runs with no lock of either held, so it may call the service.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include <CoreAudio/CoreAudio.h>

namespace CoreAudioSim {

class Delivery {
 public:
  struct Listener {
    AudioObjectID object;
    AudioObjectPropertyAddress address;
    AudioObjectPropertyListenerProc proc;
    void* client;
    std::uint64_t serial;
  };

  Delivery();  // starts one delivery thread; never destroyed while threads run
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  void Add(AudioObjectID object, const AudioObjectPropertyAddress& address, AudioObjectPropertyListenerProc proc,
           void* client);
  // False when no such listener is registered.
  bool Remove(AudioObjectID object, const AudioObjectPropertyAddress& address, AudioObjectPropertyListenerProc proc,
              void* client);
  std::size_t Count(AudioObjectID object, const AudioObjectPropertyAddress& address);
  // Drops every listener keep does not select, and every notification not yet taken.
  void DropListeners(const std::function<bool(const Listener&)>& keep);

  // Queues a notification of (object, address) for the listeners registered by now, if any.
  void Queue(AudioObjectID object, const AudioObjectPropertyAddress& address);
  // Likewise, and drops those listeners at once: they hear this notification and nothing after it.
  void QueueLast(AudioObjectID object, const AudioObjectPropertyAddress& address);

  // Drops what is queued, releases held notifications, waits for one being delivered, and goes
  // back to one thread.
  void Reset();
  bool WaitQuiet(std::chrono::milliseconds timeout);
  std::uint64_t Deliveries();
  void SetHold(bool hold);
  bool WaitHeld(std::chrono::milliseconds timeout);
  void SetThreads(unsigned count);

 private:
  struct Notification {
    AudioObjectID object;
    AudioObjectPropertyAddress address;
    std::uint64_t lastSerial;  // only listeners registered by the time of the change hear of it
    std::vector<Listener> dropped;  // QueueLast: the listeners it goes to, no longer registered
  };

  void StartThread();
  void Loop(unsigned index);

  std::mutex mMutex;
  std::condition_variable mWake;   // delivery threads: work queued, or notifications released
  std::condition_variable mQuiet;  // waiters: a delivery finished, or one is held
  std::vector<Listener> mListeners;
  std::uint64_t mLastSerial = 0;
  std::deque<Notification> mQueue;
  std::size_t mDelivering = 0;  // taken from the queue and not yet delivered
  std::uint64_t mDeliveries = 0;
  std::size_t mHeld = 0;
  bool mHold = false;
  unsigned mActiveThreads = 1;
  unsigned mStartedThreads = 0;
};

}  // namespace CoreAudioSim
