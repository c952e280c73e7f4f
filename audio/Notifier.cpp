#include "Notifier.h"

#include <algorithm>
#include <atomic>

namespace Halvane::Audio {

struct Notifier::Subscription {
  Notification::Kind kind;
  std::string id;
  std::function<void(const Notification&)> deliver;
  uint64_t firstSequence;
  uint64_t key;
  bool active = true;  // guarded by the notifier's mutex

  bool Wants(const Notification& n) const {
    if (!active || n.sequence < firstSequence || n.kind != kind) return false;
    if (n.target != Notification::kEveryone) return n.target == key;
    if (kind == Notification::Kind::MuteChanged || kind == Notification::Kind::VolumeChanged) return n.id == id;
    return kind != Notification::Kind::ListenerCalled;
  }
};

namespace {
std::atomic<Notifier*> sInstance{nullptr};
}  // namespace

Notifier& Notifier::Instance() {
  // Never destroyed: subscribers may still be called while other statics go away at exit.
  static Notifier* instance = [] {
    auto* created = new Notifier();
    sInstance.store(created);
    return created;
  }();
  return *instance;
}

Notifier::Notifier() : mThread([this] { Run(); }) {}

void Notifier::Post(std::vector<Notification> batch) {
  if (batch.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    for (auto& n : batch) {
      n.sequence = ++mLastSequence;
      mQueue.push_back(std::move(n));
    }
  }
  mQueued.notify_one();
}

void Notifier::Post(Notification notification) {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    notification.sequence = ++mLastSequence;
    mQueue.push_back(std::move(notification));
  }
  mQueued.notify_one();
}

std::shared_ptr<Notifier::Subscription> Notifier::Subscribe(Notification::Kind kind, std::string id,
                                                            std::function<void(const Notification&)> deliver) {
  auto subscription = std::make_shared<Subscription>();
  subscription->kind = kind;
  subscription->id = std::move(id);
  subscription->deliver = std::move(deliver);
  std::lock_guard<std::mutex> lock(mMutex);
  subscription->firstSequence = mLastSequence + 1;
  subscription->key = ++mLastKey;
  mSubscriptions.push_back(subscription);
  return subscription;
}

uint64_t Notifier::Key(const Subscription& subscription) { return subscription.key; }

void Notifier::Unsubscribe(const std::shared_ptr<Subscription>& subscription) noexcept {
  if (!subscription) return;
  try {
    std::unique_lock<std::mutex> lock(mMutex);
    subscription->active = false;
    mSubscriptions.erase(std::remove(mSubscriptions.begin(), mSubscriptions.end(), subscription),
                         mSubscriptions.end());
    if (!OnNotificationThread()) {
      mCallEnded.wait(lock, [&] { return mInFlight != subscription.get(); });
    }
  } catch (...) {
    // A failing lock leaves nothing better to do; a destructor must not throw.
  }
}

bool Notifier::OnNotificationThread() const { return std::this_thread::get_id() == mThread.get_id(); }

bool Notifier::WaitUntilIdle(std::chrono::milliseconds timeout) {
  Notifier* notifier = sInstance.load();
  if (notifier == nullptr) return true;
  std::unique_lock<std::mutex> lock(notifier->mMutex);
  return notifier->mIdle.wait_for(lock, timeout,
                                  [&] { return notifier->mQueue.empty() && !notifier->mDelivering; });
}

void Notifier::Run() {
  std::unique_lock<std::mutex> lock(mMutex);
  for (;;) {
    mQueued.wait(lock, [&] { return !mQueue.empty(); });
    const Notification n = std::move(mQueue.front());
    mQueue.pop_front();
    mDelivering = true;
    // The copies keep each subscriber's callback alive while it runs, even when it drops its own
    // last handle; they are released with the lock open, since a callback's captures may call back.
    std::vector<std::shared_ptr<Subscription>> subscriptions = mSubscriptions;
    for (const auto& s : subscriptions) {
      if (!s->Wants(n)) continue;
      mInFlight = s.get();
      lock.unlock();
      try {
        s->deliver(n);
      } catch (...) {
        // A subscriber's error ends at this boundary; the others still get the notification.
      }
      lock.lock();
      mInFlight = nullptr;
      mCallEnded.notify_all();
    }
    lock.unlock();
    subscriptions.clear();
    lock.lock();
    mDelivering = false;
    if (mQueue.empty()) mIdle.notify_all();
  }
}

}  // namespace Halvane::Audio
