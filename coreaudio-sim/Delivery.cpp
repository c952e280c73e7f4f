#include "Delivery.h"

#include <algorithm>
#include <iterator>
#include <thread>

#include "PropertyModel.h"

namespace CoreAudioSim {

using Model::SameAddress;

Delivery::Delivery() {
  std::lock_guard<std::mutex> lock(mMutex);
  StartThread();
}

void Delivery::Add(AudioObjectID object, const AudioObjectPropertyAddress& address,
                   AudioObjectPropertyListenerProc proc, void* client) {
  std::lock_guard<std::mutex> lock(mMutex);
  mListeners.push_back(Listener{object, address, proc, client, ++mLastSerial});
}

bool Delivery::Remove(AudioObjectID object, const AudioObjectPropertyAddress& address,
                      AudioObjectPropertyListenerProc proc, void* client) {
  std::lock_guard<std::mutex> lock(mMutex);
  const auto it = std::find_if(mListeners.begin(), mListeners.end(), [&](const Listener& listener) {
    return listener.object == object && SameAddress(listener.address, address) && listener.proc == proc &&
           listener.client == client;
  });
  if (it == mListeners.end()) return false;
  mListeners.erase(it);
  return true;
}

std::size_t Delivery::Count(AudioObjectID object, const AudioObjectPropertyAddress& address) {
  std::lock_guard<std::mutex> lock(mMutex);
  return static_cast<std::size_t>(std::count_if(mListeners.begin(), mListeners.end(), [&](const Listener& l) {
    return l.object == object && SameAddress(l.address, address);
  }));
}

void Delivery::DropListeners(const std::function<bool(const Listener&)>& keep) {
  std::lock_guard<std::mutex> lock(mMutex);
  mListeners.erase(std::remove_if(mListeners.begin(), mListeners.end(),
                                  [&](const Listener& listener) { return !keep(listener); }),
                   mListeners.end());
  mQueue.clear();
  mQuiet.notify_all();
}

void Delivery::Queue(AudioObjectID object, const AudioObjectPropertyAddress& address) {
  std::lock_guard<std::mutex> lock(mMutex);
  const bool heard = std::any_of(mListeners.begin(), mListeners.end(), [&](const Listener& listener) {
    return listener.object == object && SameAddress(listener.address, address);
  });
  if (!heard) return;
  mQueue.push_back(Notification{object, address, mLastSerial, {}});
  mWake.notify_all();
}

void Delivery::QueueLast(AudioObjectID object, const AudioObjectPropertyAddress& address) {
  std::lock_guard<std::mutex> lock(mMutex);
  Notification notification{object, address, mLastSerial, {}};
  const auto heard = [&](const Listener& listener) {
    return listener.object == object && SameAddress(listener.address, address);
  };
  std::copy_if(mListeners.begin(), mListeners.end(), std::back_inserter(notification.dropped), heard);
  if (notification.dropped.empty()) return;
  mListeners.erase(std::remove_if(mListeners.begin(), mListeners.end(), heard), mListeners.end());
  mQueue.push_back(std::move(notification));
  mWake.notify_all();
}

void Delivery::Reset() {
  std::unique_lock<std::mutex> lock(mMutex);
  mHold = false;
  mQueue.clear();
  mWake.notify_all();
  mQuiet.wait(lock, [&] { return mDelivering == 0; });
  mActiveThreads = 1;
}

bool Delivery::WaitQuiet(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mMutex);
  return mQuiet.wait_for(lock, timeout, [&] { return mQueue.empty() && mDelivering == 0; });
}

std::uint64_t Delivery::Deliveries() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mDeliveries;
}

void Delivery::SetHold(bool hold) {
  std::lock_guard<std::mutex> lock(mMutex);
  mHold = hold;
  mWake.notify_all();
}

bool Delivery::WaitHeld(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mMutex);
  return mQuiet.wait_for(lock, timeout, [&] { return mHeld > 0; });
}

void Delivery::SetThreads(unsigned count) {
  std::lock_guard<std::mutex> lock(mMutex);
  mActiveThreads = std::max(count, 1u);
  while (mStartedThreads < mActiveThreads) StartThread();
  mWake.notify_all();
}

void Delivery::StartThread() {
  const unsigned index = mStartedThreads++;
  std::thread([this, index] { Loop(index); }).detach();
}

void Delivery::Loop(unsigned index) {
  std::unique_lock<std::mutex> lock(mMutex);
  for (;;) {
    mWake.wait(lock, [&] { return index < mActiveThreads && !mQueue.empty(); });
    const Notification notification = mQueue.front();
    mQueue.pop_front();
    std::vector<Listener> targets = notification.dropped;
    for (const Listener& listener : mListeners) {
      if (listener.object == notification.object && SameAddress(listener.address, notification.address) &&
          listener.serial <= notification.lastSerial) {
        targets.push_back(listener);
      }
    }
    if (targets.empty()) {
      mQuiet.notify_all();
      continue;
    }
    ++mDelivering;
    if (mHold) {
      ++mHeld;
      mQuiet.notify_all();
      mWake.wait(lock, [&] { return !mHold; });
      --mHeld;
    }
    lock.unlock();
    for (const Listener& listener : targets) {
      listener.proc(notification.object, 1, &notification.address, listener.client);
    }
    lock.lock();
    --mDelivering;
    ++mDeliveries;
    mQuiet.notify_all();
  }
}

}  // namespace CoreAudioSim
