#include "PulseConnection.h"

#include <algorithm>

#include "ChangeTracker.h"
#include "EndpointNames.h"
#include "Notifier.h"

namespace Halvane::Audio::Pulse {
namespace {

// Reconnect backoff: quick after a restart of the server, then no more than one attempt every few
// seconds while there is none.
constexpr pa_usec_t kFirstRetryDelay = 100 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kMaxRetryDelay = 3 * PA_USEC_PER_SEC;

std::string NameOrEmpty(const char* name) { return name ? name : ""; }

EndpointFacts Facts(const char* name, const char* description, const pa_proplist* properties) {
  EndpointFacts facts;
  facts.name = NameOrEmpty(name);
  facts.description = NameOrEmpty(description);
  for (const char* key : gIdentityProperties) {
    if (const char* value = properties ? pa_proplist_gets(properties, key) : nullptr) facts.properties[key] = value;
  }
  return facts;
}

template <typename Port>
void AddPort(EndpointFacts& facts, const Port* port) {
  if (!port) return;
  facts.hasActivePort = true;
  facts.activePortDescription = NameOrEmpty(port->description);
  facts.activePortUnplugged = port->available == PA_PORT_AVAILABLE_NO;
}

Endpoint FromSink(const pa_sink_info& info) {
  EndpointFacts facts = Facts(info.name, info.description, info.proplist);
  AddPort(facts, info.active_port);
  return {DescribeEndpoint(AudioDeviceDirection::Output, facts), info.mute != 0};
}

// Monitor sources are the sinks' outputs seen as inputs; they are not input endpoints.
std::optional<Endpoint> FromSource(const pa_source_info& info) {
  if (info.monitor_of_sink != PA_INVALID_INDEX) return std::nullopt;
  EndpointFacts facts = Facts(info.name, info.description, info.proplist);
  AddPort(facts, info.active_port);
  return Endpoint{DescribeEndpoint(AudioDeviceDirection::Input, facts), info.mute != 0};
}

struct ListReply {
  std::vector<Endpoint> endpoints;
  bool failed = false;
};

struct FindReply {
  std::string name;
  std::optional<Endpoint> endpoint;
};

struct SuccessReply {
  bool success = false;
};

template <typename Reply>
Reply* As(void* userdata) {
  return static_cast<Reply*>(userdata);
}

// Reply callbacks run on the mainloop thread with its lock held; the caller reads the reply only after
// taking that lock again. Nothing may unwind into libpulse.

void OnSinkListed(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  try {
    if (info) As<ListReply>(userdata)->endpoints.push_back(FromSink(*info));
    if (eol < 0) As<ListReply>(userdata)->failed = true;
  } catch (...) {
    As<ListReply>(userdata)->failed = true;
  }
}

void OnSourceListed(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  try {
    if (info) {
      if (auto endpoint = FromSource(*info)) As<ListReply>(userdata)->endpoints.push_back(std::move(*endpoint));
    }
    if (eol < 0) As<ListReply>(userdata)->failed = true;
  } catch (...) {
    As<ListReply>(userdata)->failed = true;
  }
}

// The server also resolves names such as "@DEFAULT_SINK@"; only the exact name counts as found.
void OnSinkFound(pa_context*, const pa_sink_info* info, int, void* userdata) {
  auto* reply = As<FindReply>(userdata);
  try {
    if (info && NameOrEmpty(info->name) == reply->name) reply->endpoint = FromSink(*info);
  } catch (...) {
    reply->endpoint.reset();
  }
}

void OnSourceFound(pa_context*, const pa_source_info* info, int, void* userdata) {
  auto* reply = As<FindReply>(userdata);
  try {
    if (info && NameOrEmpty(info->name) == reply->name) reply->endpoint = FromSource(*info);
  } catch (...) {
    reply->endpoint.reset();
  }
}

void OnServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
  auto* reply = As<std::optional<std::array<std::string, 2>>>(userdata);
  try {
    if (info) {
      *reply = std::array<std::string, 2>{DefaultEndpointName(info->default_sink_name),
                                          DefaultEndpointName(info->default_source_name)};
    }
  } catch (...) {
    reply->reset();
  }
}

void OnSuccess(pa_context*, int success, void* userdata) { As<SuccessReply>(userdata)->success = success != 0; }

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
  listener.ready = [this] { OnTrackerReady(); };
  listener.barrierPassed = [this](ChangeTracker::Barrier& barrier) {
    std::lock_guard<std::mutex> lock(mWaitMutex);
    barrier.done = true;
    mWaitCv.notify_all();
  };
  listener.defaultSeen = [this](size_t direction, const std::string& id) {
    std::lock_guard<std::mutex> lock(mWaitMutex);
    mPublishedDefaults[direction] = id;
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

void Connection::OnTrackerReady() {
  if (mState != State::Connecting) return;
  mState = State::Ready;
  mRetryDelay = kFirstRetryDelay;
  Publish();
}

void Connection::Publish() {
  std::lock_guard<std::mutex> lock(mWaitMutex);
  mPublishedReady = mState == State::Ready;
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
        self->mTracker->Start(context, self->mHadFailure);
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

bool Connection::WaitReady(Clock::time_point deadline) {
  if (!mMainloop) return false;
  pa_threaded_mainloop_lock(mMainloop);
  if (mState == State::Ready) {
    pa_threaded_mainloop_unlock(mMainloop);
    return true;
  }
  // While there is no server, a call tries at once instead of waiting for the next retry.
  ConnectNow();
  const uint64_t attempt = mAttempt;
  pa_threaded_mainloop_unlock(mMainloop);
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
  pa_threaded_mainloop_lock(mMainloop);
  pa_operation* operation = mState == State::Ready ? start(mContext) : nullptr;
  if (!operation) {
    pa_threaded_mainloop_unlock(mMainloop);
    return false;
  }
  pa_operation_set_state_callback(operation, &OnRequestState, &wait);
  pa_threaded_mainloop_unlock(mMainloop);
  {
    std::unique_lock<std::mutex> lock(mWaitMutex);
    mWaitCv.wait_until(lock, deadline, [&] { return wait.finished; });
  }
  // Cancelled under the lock, the reply callbacks can no longer touch the caller's reply.
  pa_threaded_mainloop_lock(mMainloop);
  const pa_operation_state_t state = pa_operation_get_state(operation);
  pa_operation_set_state_callback(operation, nullptr, nullptr);
  if (state == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
  pa_operation_unref(operation);
  pa_threaded_mainloop_unlock(mMainloop);
  return state == PA_OPERATION_DONE;
}

std::optional<std::vector<Endpoint>> Connection::ListEndpoints(AudioDeviceDirection direction) {
  ListReply reply;
  const bool input = direction == AudioDeviceDirection::Input;
  const bool done = Run(Clock::now() + kRequestTimeout, [&](pa_context* c) {
    return input ? pa_context_get_source_info_list(c, &OnSourceListed, &reply)
                 : pa_context_get_sink_info_list(c, &OnSinkListed, &reply);
  });
  if (!done || reply.failed) return std::nullopt;
  return std::move(reply.endpoints);
}

std::optional<Endpoint> Connection::FindEndpoint(AudioDeviceDirection direction, const std::string& name) {
  if (name.empty()) return std::nullopt;
  FindReply reply{name, std::nullopt};
  const bool input = direction == AudioDeviceDirection::Input;
  const bool done = Run(Clock::now() + kRequestTimeout, [&](pa_context* c) {
    return input ? pa_context_get_source_info_by_name(c, name.c_str(), &OnSourceFound, &reply)
                 : pa_context_get_sink_info_by_name(c, name.c_str(), &OnSinkFound, &reply);
  });
  if (!done) return std::nullopt;
  return std::move(reply.endpoint);
}

std::optional<std::string> Connection::DefaultName(AudioDeviceDirection direction) {
  std::optional<std::array<std::string, 2>> reply;
  const bool done = Run(Clock::now() + kRequestTimeout,
                        [&](pa_context* c) { return pa_context_get_server_info(c, &OnServerInfo, &reply); });
  if (!done || !reply) return std::nullopt;
  return (*reply)[direction == AudioDeviceDirection::Input ? 1 : 0];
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
  // change event tells when, so that a read right after this call sees the new default.
  const std::string id = MakeDeviceID(direction, name);
  std::unique_lock<std::mutex> lock(mWaitMutex);
  return mWaitCv.wait_until(lock, deadline, [&] { return mPublishedDefaults[input ? 1 : 0] == id; });
}

bool Connection::SetMute(AudioDeviceDirection direction, const std::string& name, bool muted) {
  SuccessReply reply;
  const bool input = direction == AudioDeviceDirection::Input;
  const int value = muted ? 1 : 0;
  const bool done = Run(Clock::now() + kRequestTimeout, [&](pa_context* c) {
    return input ? pa_context_set_source_mute_by_name(c, name.c_str(), value, &OnSuccess, &reply)
                 : pa_context_set_sink_mute_by_name(c, name.c_str(), value, &OnSuccess, &reply);
  });
  return done && reply.success;
}

void Connection::Sync() {
  const auto deadline = Clock::now() + kRequestTimeout;
  if (!WaitReady(deadline)) return;
  auto barrier = std::make_shared<ChangeTracker::Barrier>();
  pa_threaded_mainloop_lock(mMainloop);
  if (mState != State::Ready) {
    pa_threaded_mainloop_unlock(mMainloop);
    return;
  }
  mTracker->AddBarrier(mContext, barrier);
  pa_threaded_mainloop_unlock(mMainloop);
  std::unique_lock<std::mutex> lock(mWaitMutex);
  mWaitCv.wait_until(lock, deadline, [&] { return barrier->done; });
}

}  // namespace Halvane::Audio::Pulse
