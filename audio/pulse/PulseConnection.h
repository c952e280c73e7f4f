// The one connection to the sound server that every call of the layer shares. libpulse runs on its own
// mainloop thread; callers block on their request with a time limit, so no call hangs when the server
// is gone or stuck. The connection follows the server's change events and posts what changed to the
// notification thread; when the server goes it reconnects with backoff.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pulse/pulseaudio.h>

#include "AudioDevices.h"
#include "EndpointNames.h"
#include "Notifier.h"

namespace Halvane::Audio::Pulse {

class ChangeTracker;

class Connection {
 public:
  using Clock = std::chrono::steady_clock;
  // How long one request may wait for the server.
  static constexpr std::chrono::milliseconds kRequestTimeout{2000};

  static Connection& Instance();  // connects on first use; lives until the process ends

  // Reads come from the picture the server's change events keep; each gives nullopt when there is no
  // connection and none can be made in time.
  std::optional<std::vector<Endpoint>> ListEndpoints(AudioDeviceDirection direction);
  // nullopt also for a name the server does not have, and for a monitor source.
  std::optional<Endpoint> FindEndpoint(AudioDeviceDirection direction, const std::string& name);
  // The default sink or source as an ID; "output/" or "input/" when the server has none.
  std::optional<std::string> DefaultID(AudioDeviceDirection direction);

  // Requests: each gives false when the server cannot be asked or does not answer in time.
  // Returns once the server reports the new default (or the time is up).
  bool SetDefault(AudioDeviceDirection direction, const std::string& name);
  bool SetMute(AudioDeviceDirection direction, const std::string& name, bool muted);
  // Scales every channel so that the loudest is at `loudest` (PA_VOLUME_NORM for full); changes
  // nothing when it is there already.
  bool SetVolume(AudioDeviceDirection direction, const std::string& name, pa_volume_t loudest);

  // Subscribes to the connection's losses and returns; a subscriber made while it is lost is told so
  // first.
  std::shared_ptr<Notifier::Subscription> SubscribeToService(std::function<void(const Notification&)> deliver);

  // Returns once every change the server reported before this call has been posted to the notifier,
  // so a subscription made next starts after them.
  void Sync();

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

 private:
  enum class State { Idle, Connecting, Ready, Waiting };
  struct RequestWait;

  Connection();

  bool WaitReady(Clock::time_point deadline);
  bool Run(Clock::time_point deadline, const std::function<pa_operation*(pa_context*)>& start);
  template <typename Test>
  bool WaitForPicture(Clock::time_point deadline, Test test);
  template <typename Read>
  auto FromPicture(Read read) -> std::optional<decltype(read(std::declval<ChangeTracker&>()))>;

  // With the mainloop lock held.
  void ConnectNow();
  void LoseContext();
  void ScheduleRetry();
  void CancelRetry();
  void OnTrackerReady(bool complete);
  void Publish();
  // For one subscription (its key), or for everyone.
  void PostServiceChange(bool connected, uint64_t to = Notification::kEveryone);

  static void OnContextState(pa_context* context, void* self);
  static void OnSubscriptionEvent(pa_context* context, pa_subscription_event_type_t type, uint32_t index,
                                  void* self);
  static void OnRetry(pa_mainloop_api* api, pa_time_event* event, const struct timeval* tv, void* self);
  static void OnRequestState(pa_operation* operation, void* wait);

  pa_threaded_mainloop* mMainloop = nullptr;
  pa_mainloop_api* mApi = nullptr;

  // Lock order: the mainloop lock, then mWaitMutex. libpulse's callbacks run with the mainloop lock
  // held and take mWaitMutex to wake waiters, so nothing may take the mainloop lock while it holds
  // mWaitMutex.

  // Guarded by the mainloop lock.
  State mState = State::Idle;
  pa_context* mContext = nullptr;
  pa_context* mDeadContext = nullptr;  // released at the next attempt, outside its own callbacks
  pa_time_event* mRetry = nullptr;
  pa_usec_t mRetryDelay;
  uint64_t mAttempt = 0;
  bool mHadFailure = false;  // since the first attempt; a later connection reports the defaults
  bool mReportedLost = false;  // the loss was posted and the connection is not back yet
  std::unique_ptr<ChangeTracker> mTracker;

  // Guarded by mWaitMutex: what waiting callers see.
  std::mutex mWaitMutex;
  std::condition_variable mWaitCv;
  bool mPublishedReady = false;
  uint64_t mPublishedEndedAttempt = 0;
  uint64_t mPictureVersion = 0;  // counts the tracker's changes of the picture
};

}  // namespace Halvane::Audio::Pulse
