#include "PulseConnection.h"

#include <algorithm>

#include "ChangeTracker.h"
#include "DeviceID.h"
#include "EndpointNames.h"
#include "Notifier.h"

namespace Halvane::Audio::Pulse {
namespace {

// Reconnect backoff: quick after a restart of the server, then no more than one attempt every few
// seconds while there is none.
constexpr pa_usec_t kFirstRetryDelay = 100 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kMaxRetryDelay = 3 * PA_USEC_PER_SEC;

// How long a default set here waits for its change event before the defaults are read again.
constexpr std::chrono::milliseconds kDefaultEventWait{250};

struct SuccessReply {
  bool success = false;
};

// Reply callbacks run on the mainloop thread with its lock held; the caller reads the reply only after
// taking that lock again.
void OnSuccess(pa_context*, int success, void* userdata) {
  static_cast<SuccessReply*>(userdata)->success = success != 0;
}

// Holds the mainloop lock for a scope; the one way this file takes it.
class MainloopLock {
 public:
  explicit MainloopLock(pa_threaded_mainloop* mainloop) : mMainloop(mainloop) {
    pa_threaded_mainloop_lock(mMainloop);
  }
  ~MainloopLock() { pa_threaded_mainloop_unlock(mMainloop); }
  MainloopLock(const MainloopLock&) = delete;
  MainloopLock& operator=(const MainloopLock&) = delete;

 private:
  pa_threaded_mainloop* mMainloop;
};

}  // namespace

struct Connection::RequestWait {
  Connection* connection;
  bool finished = false;  // guarded by mWaitMutex
};

Connection& Connection::Instance() {
  // Never destroyed: the mainloop thread and the subscriptions live until the process ends.
  static Connection* instance = new Connection();
  return *instance;
}

Connection::Connection() : mRetryDelay(kFirstRetryDelay) {
  Notifier& notifier = Notifier::Instance();
  ChangeTracker::Listener listener;
  listener.ready = [this](bool complete) { OnTrackerReady(complete); };
  listener.barrierPassed = [this](ChangeTracker::Barrier& barrier) {
    std::lock_guard<std::mutex> lock(mWaitMutex);
    barrier.done = true;
    mWaitCv.notify_all();
  };
  listener.pictureChanged = [this] {
    std::lock_guard<std::mutex> lock(mWaitMutex);
    ++mPictureVersion;
    mWaitCv.notify_all();
  };
  mTracker = std::make_unique<ChangeTracker>(notifier, std::move(listener));
  mMainloop = pa_threaded_mainloop_new();
  if (!mMainloop) return;
  mApi = pa_threaded_mainloop_get_api(mMainloop);
  pa_threaded_mainloop_set_name(mMainloop, "velloran-pulse");
  // The first attempt is set up before the mainloop thread runs, so libpulse's lazily made internals
  // are made on this thread.
  ConnectNow();
  if (pa_threaded_mainloop_start(mMainloop) < 0) {
    CancelRetry();
    for (pa_context* context : {mContext, mDeadContext}) {
      if (context) pa_context_unref(context);
    }
    mContext = mDeadContext = nullptr;
    mTracker->Stop();
    pa_threaded_mainloop_free(mMainloop);
    mMainloop = nullptr;
  }
}

// --- connection lifecycle (mainloop lock held) ---

void Connection::ConnectNow() {
  if (mState == State::Connecting || mState == State::Ready) return;
  CancelRetry();
  if (mDeadContext) {
    pa_context_unref(mDeadContext);
    mDeadContext = nullptr;
  }
  ++mAttempt;
  mState = State::Connecting;
  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Velloran");
  mContext = pa_context_new_with_proplist(mApi, "Velloran", properties);
  pa_proplist_free(properties);
  if (!mContext) {
    LoseContext();
    return;
  }
  pa_context_set_state_callback(mContext, &OnContextState, this);
  // The server is found as every client finds it (PULSE_SERVER, the runtime directory, client.conf),
  // but never started: a missing server is waited for, not spawned.
  pa_context* context = mContext;
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 && mContext == context) {
    LoseContext();
  }
}

void Connection::LoseContext() {
  if (mContext) {
    pa_context_set_state_callback(mContext, nullptr, nullptr);
    pa_context_set_subscribe_callback(mContext, nullptr, nullptr);
    pa_context_disconnect(mContext);
    mDeadContext = mContext;
    mContext = nullptr;
  }
  mTracker->Stop();
  mHadFailure = true;
  mState = State::Waiting;
  ScheduleRetry();
  Publish();
  // Once per loss, not once per failed attempt while the server stays away.
  if (!mReportedLost) {
    mReportedLost = true;
    PostServiceChange(false);
  }
}

void Connection::ScheduleRetry() {
  CancelRetry();
  struct timeval when;
  pa_gettimeofday(&when);
  pa_timeval_add(&when, mRetryDelay);
  mRetry = mApi->time_new(mApi, &when, &OnRetry, this);
  mRetryDelay = std::min(mRetryDelay * 2, kMaxRetryDelay);
}

void Connection::CancelRetry() {
  if (mRetry) {
    mApi->time_free(mRetry);
    mRetry = nullptr;
  }
}

void Connection::OnTrackerReady(bool complete) {
  if (mState != State::Connecting) return;
  // Reads are answered from the picture: without a whole one the connection is no use.
  if (!complete) {
    LoseContext();
    return;
  }
  mState = State::Ready;
  mRetryDelay = kFirstRetryDelay;
  Publish();
  if (mReportedLost) {
    mReportedLost = false;
    PostServiceChange(true);
  }
}

void Connection::PostServiceChange(bool connected, uint64_t to) {
  Notification change;
  change.kind = Notification::Kind::ServiceChanged;
  change.connected = connected;
  change.target = to;
  Notifier::Instance().Post(std::move(change));
}

void Connection::Publish() {
  std::lock_guard<std::mutex> lock(mWaitMutex);
  mPublishedReady = mState == State::Ready;
  ++mPictureVersion;  // a waiter for the picture sees the connection end
  if (mState == State::Ready || mState == State::Waiting) mPublishedEndedAttempt = mAttempt;
  mWaitCv.notify_all();
}

void Connection::OnContextState(pa_context* context, void* userdata) {
  auto* self = static_cast<Connection*>(userdata);
  if (context != self->mContext) return;
  try {
    switch (pa_context_get_state(context)) {
      case PA_CONTEXT_READY:
        pa_context_set_subscribe_callback(context, &OnSubscriptionEvent, self);
        self->mTracker->Start(context, self->mApi, self->mHadFailure);
        break;
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        self->LoseContext();
        break;
      default:
        break;
    }
  } catch (...) {
    // Out of memory while following the server: drop this connection and start over.
    self->LoseContext();
  }
}

void Connection::OnSubscriptionEvent(pa_context* context, pa_subscription_event_type_t type, uint32_t index,
                                     void* userdata) {
  auto* self = static_cast<Connection*>(userdata);
  if (context != self->mContext) return;
  try {
    self->mTracker->OnEvent(context, type, index);
  } catch (...) {
    self->LoseContext();
  }
}

void Connection::OnRetry(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  auto* self = static_cast<Connection*>(userdata);
  self->CancelRetry();
  self->ConnectNow();
}

// --- callers ---

std::shared_ptr<Notifier::Subscription> Connection::SubscribeToService(
    std::function<void(const Notification&)> deliver) {
  Notifier& notifier = Notifier::Instance();
  if (!mMainloop) {
    // No mainloop, no connection ever: the subscriber is told at once.
    auto subscription = notifier.Subscribe(Notification::Kind::ServiceChanged, {}, std::move(deliver));
    PostServiceChange(false, Notifier::Key(*subscription));
    return subscription;
  }
  // Under the mainloop lock, under which every loss and return is posted: the subscriber gets
  // either the state now or the change that follows it, never both for one loss.
  MainloopLock lock(mMainloop);
  auto subscription = notifier.Subscribe(Notification::Kind::ServiceChanged, {}, std::move(deliver));
  if (mReportedLost) PostServiceChange(false, Notifier::Key(*subscription));
  return subscription;
}

bool Connection::WaitReady(Clock::time_point deadline) {
  if (!mMainloop) return false;
  uint64_t attempt = 0;
  {
    MainloopLock lock(mMainloop);
    if (mState == State::Ready) return true;
    // While there is no server, a call tries at once instead of waiting for the next retry.
    ConnectNow();
    attempt = mAttempt;
  }
  std::unique_lock<std::mutex> lock(mWaitMutex);
  mWaitCv.wait_until(lock, deadline, [&] { return mPublishedReady || mPublishedEndedAttempt >= attempt; });
  return mPublishedReady;
}

void Connection::OnRequestState(pa_operation* operation, void* userdata) {
  if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) return;
  auto* wait = static_cast<RequestWait*>(userdata);
  std::lock_guard<std::mutex> lock(wait->connection->mWaitMutex);
  wait->finished = true;
  wait->connection->mWaitCv.notify_all();
}

bool Connection::Run(Clock::time_point deadline, const std::function<pa_operation*(pa_context*)>& start) {
  if (!WaitReady(deadline)) return false;
  RequestWait wait{this};
  pa_operation* operation = nullptr;
  {
    MainloopLock lock(mMainloop);
    operation = mState == State::Ready ? start(mContext) : nullptr;
    if (!operation) return false;
    pa_operation_set_state_callback(operation, &OnRequestState, &wait);
  }
  {
    std::unique_lock<std::mutex> lock(mWaitMutex);
    mWaitCv.wait_until(lock, deadline, [&] { return wait.finished; });
  }
  // Cancelled under the lock, the reply callbacks can no longer touch the caller's reply.
  MainloopLock lock(mMainloop);
  const pa_operation_state_t state = pa_operation_get_state(operation);
  pa_operation_set_state_callback(operation, nullptr, nullptr);
  if (state == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
  pa_operation_unref(operation);
  return state == PA_OPERATION_DONE;
}

// Reads are answered from the picture the change events keep, without a round trip to the server.
template <typename Read>
auto Connection::FromPicture(Read read) -> std::optional<decltype(read(std::declval<ChangeTracker&>()))> {
  if (!WaitReady(Clock::now() + kRequestTimeout)) return std::nullopt;
  MainloopLock lock(mMainloop);
  if (mState != State::Ready) return std::nullopt;
  return read(*mTracker);
}

// Waits until the picture passes the test (true), or the connection ends or the time is up (false).
// The picture's version is read under the mainloop lock, so a change after the test ends the wait.
template <typename Test>
bool Connection::WaitForPicture(Clock::time_point deadline, Test test) {
  for (;;) {
    uint64_t version = 0;
    {
      MainloopLock lock(mMainloop);
      if (mState != State::Ready) return false;
      if (test(*mTracker)) return true;
      std::lock_guard<std::mutex> waitLock(mWaitMutex);
      version = mPictureVersion;
    }
    std::unique_lock<std::mutex> waitLock(mWaitMutex);
    if (!mWaitCv.wait_until(waitLock, deadline, [&] { return mPictureVersion != version; })) return false;
  }
}

std::optional<std::vector<Endpoint>> Connection::ListEndpoints(AudioDeviceDirection direction) {
  return FromPicture([&](const ChangeTracker& tracker) { return tracker.Endpoints(ChangeTracker::Slot(direction)); });
}

std::optional<Endpoint> Connection::FindEndpoint(AudioDeviceDirection direction, const std::string& name) {
  if (name.empty()) return std::nullopt;
  const std::string id = MakeDeviceID(direction, name);
  return FromPicture([&](const ChangeTracker& tracker) { return tracker.Find(ChangeTracker::Slot(direction), id); })
      .value_or(std::nullopt);
}

std::optional<std::string> Connection::DefaultID(AudioDeviceDirection direction) {
  return FromPicture([&](const ChangeTracker& tracker) { return tracker.DefaultID(ChangeTracker::Slot(direction)); });
}

bool Connection::SetDefault(AudioDeviceDirection direction, const std::string& name) {
  SuccessReply reply;
  const bool input = direction == AudioDeviceDirection::Input;
  const auto deadline = Clock::now() + kRequestTimeout;
  const bool done = Run(deadline, [&](pa_context* c) {
    return input ? pa_context_set_default_source(c, name.c_str(), &OnSuccess, &reply)
                 : pa_context_set_default_sink(c, name.c_str(), &OnSuccess, &reply);
  });
  if (!done || !reply.success) return false;
  // PipeWire takes the choice first and its session manager makes it the default a moment later; the
  // change event tells when, so that a read right after this call sees the new default. PipeWire can
  // fail to send that event (ChangeTracker::ReadDefaults), so when it is late the defaults are read
  // again.
  const std::string id = MakeDeviceID(direction, name);
  const auto shown = [&](const ChangeTracker& tracker) { return tracker.DefaultID(ChangeTracker::Slot(direction)) == id; };
  for (;;) {
    if (WaitForPicture(std::min(deadline, Clock::now() + kDefaultEventWait), shown)) return true;
    if (Clock::now() >= deadline) return false;
    MainloopLock lock(mMainloop);
    if (mState != State::Ready) return false;
    mTracker->ReadDefaults(mContext);
  }
}

bool Connection::SetMute(AudioDeviceDirection direction, const std::string& name, bool muted) {
  SuccessReply reply;
  const bool input = direction == AudioDeviceDirection::Input;
  const int value = muted ? 1 : 0;
  const auto deadline = Clock::now() + kRequestTimeout;
  const bool done = Run(deadline, [&](pa_context* c) {
    return input ? pa_context_set_source_mute_by_name(c, name.c_str(), value, &OnSuccess, &reply)
                 : pa_context_set_sink_mute_by_name(c, name.c_str(), value, &OnSuccess, &reply);
  });
  if (!done || !reply.success) return false;
  // The server acknowledges before its change event goes out; a read right after this call must
  // already see the new state.
  const std::string id = MakeDeviceID(direction, name);
  WaitForPicture(deadline, [&](const ChangeTracker& tracker) {
    const auto endpoint = tracker.Find(ChangeTracker::Slot(direction), id);
    return !endpoint || endpoint->muted == muted;
  });
  return true;
}

bool Connection::SetVolume(AudioDeviceDirection direction, const std::string& name, pa_volume_t loudest) {
  const auto endpoint = FindEndpoint(direction, name);
  if (!endpoint || endpoint->channelVolumes.empty() || endpoint->channelVolumes.size() > PA_CHANNELS_MAX) return false;
  pa_cvolume volume;
  pa_cvolume_init(&volume);
  volume.channels = static_cast<uint8_t>(endpoint->channelVolumes.size());
  std::copy(endpoint->channelVolumes.begin(), endpoint->channelVolumes.end(), volume.values);
  if (pa_cvolume_max(&volume) == loudest) return true;
  pa_cvolume_scale(&volume, loudest);
  SuccessReply reply;
  const bool input = direction == AudioDeviceDirection::Input;
  const auto deadline = Clock::now() + kRequestTimeout;
  const bool done = Run(deadline, [&](pa_context* c) {
    return input ? pa_context_set_source_volume_by_name(c, name.c_str(), &volume, &OnSuccess, &reply)
                 : pa_context_set_sink_volume_by_name(c, name.c_str(), &volume, &OnSuccess, &reply);
  });
  if (!done || !reply.success) return false;
  // As for mute: a read right after this call sees the new volume.
  const std::string id = MakeDeviceID(direction, name);
  const float expected = static_cast<float>(static_cast<double>(loudest) / PA_VOLUME_NORM);
  WaitForPicture(deadline, [&](const ChangeTracker& tracker) {
    const auto now = tracker.Find(ChangeTracker::Slot(direction), id);
    return !now || now->volume == expected;
  });
  return true;
}

void Connection::Sync() {
  const auto deadline = Clock::now() + kRequestTimeout;
  if (!WaitReady(deadline)) return;
  auto barrier = std::make_shared<ChangeTracker::Barrier>();
  {
    MainloopLock lock(mMainloop);
    if (mState != State::Ready) return;
    mTracker->AddBarrier(mContext, barrier);
  }
  std::unique_lock<std::mutex> lock(mWaitMutex);
  mWaitCv.wait_until(lock, deadline, [&] { return barrier->done; });
}

}  // namespace Halvane::Audio::Pulse
