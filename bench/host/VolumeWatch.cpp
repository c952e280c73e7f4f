#include "VolumeWatch.h"

#include <poll.h>
#include <pulse/pulseaudio.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "StandardMachine.h"

namespace {

using Clock = VolumeWatch::Clock;

int PercentOf(double volume) { return static_cast<int>(std::lround(volume * 100.0)); }

// The changes seen so far and the volume now, shared by the watch's thread and its readers.
class Record {
 public:
  void Add(int percent) {
    std::lock_guard<std::mutex> lock(mMutex);
    mChanges.push_back({Clock::now(), percent});
    mPercent = percent;
    mChanged.notify_all();
  }
  void SetCurrent(int percent) {
    std::lock_guard<std::mutex> lock(mMutex);
    mPercent = percent;
    mChanged.notify_all();
  }
  std::vector<VolumeWatch::Seen> Changes() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mChanges;
  }
  int Percent() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mPercent;
  }
  bool WaitFor(int percent, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, timeout, [&] { return mPercent == percent; });
  }

 private:
  mutable std::mutex mMutex;
  mutable std::condition_variable mChanged;
  std::vector<VolumeWatch::Seen> mChanges;
  int mPercent = -1;
};

class StateFileWatch : public VolumeWatch {
 public:
  StateFileWatch(const std::string& path, const std::string& uid) : mPath(path), mID("output/" + uid) {
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    mName = slash == std::string::npos ? path : path.substr(slash + 1);
    mInotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    mStop = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Each write of the state file ends in a rename over it.
    if (mInotify < 0 || mStop < 0 || inotify_add_watch(mInotify, dir.c_str(), IN_MOVED_TO) < 0) {
      const std::string why = std::strerror(errno);
      Close();
      throw std::runtime_error("cannot watch " + path + ": " + why);
    }
    mRecord.SetCurrent(Read());
    mThread = std::thread([this] { Watch(); });
  }
  ~StateFileWatch() override {
    const std::uint64_t one = 1;
    if (write(mStop, &one, sizeof one) < 0) {
      // The thread then ends with the process; nothing else can be done here.
    }
    if (mThread.joinable()) mThread.join();
    Close();
  }

  std::vector<Seen> Changes() const override { return mRecord.Changes(); }
  int Percent() const override { return mRecord.Percent(); }
  bool WaitFor(int percent, std::chrono::milliseconds timeout) const override {
    return mRecord.WaitFor(percent, timeout);
  }

 private:
  std::string mPath, mID, mName;
  int mInotify = -1;
  int mStop = -1;
  Record mRecord;
  std::thread mThread;

  void Close() {
    if (mInotify >= 0) close(mInotify);
    if (mStop >= 0) close(mStop);
    mInotify = mStop = -1;
  }

  // The device's volume in the file now; -1 when the file or the volume is not there.
  int Read() const {
    auto machine = StandardMachine::Read(mPath);
    if (!machine) return -1;
    const nlohmann::json* device = StandardMachine::Find(*machine, mID);
    if (device == nullptr) return -1;
    const nlohmann::json output = device->value("output", nlohmann::json::object());
    return output.contains("volume") && output["volume"].is_number() ? PercentOf(output["volume"].get<double>()) : -1;
  }

  void Watch() {
    alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    for (;;) {
      pollfd fds[2] = {{mInotify, POLLIN, 0}, {mStop, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      const ssize_t n = read(mInotify, buffer, sizeof buffer);
      if (n <= 0) continue;
      int renames = 0;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && mName == event->name) ++renames;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
      // Every rename is one set; the file holds the latest, which is what the last of them left.
      if (renames == 0) continue;
      const int percent = Read();
      for (int i = 0; i < renames; ++i) mRecord.Add(percent);
    }
  }
};

// A libpulse client of our own on its threaded main loop: it follows the sink's volume through the
// server's change events, reading the sink again at each one.
class PulseWatch : public VolumeWatch {
 public:
  explicit PulseWatch(const std::string& name) : mName(name) {
    mLoop = pa_threaded_mainloop_new();
    if (mLoop == nullptr) throw std::runtime_error("no libpulse main loop");
    mContext = pa_context_new(pa_threaded_mainloop_get_api(mLoop), "velloran-bench");
    pa_context_set_state_callback(mContext, &PulseWatch::OnState, this);
    pa_threaded_mainloop_lock(mLoop);
    const bool started = pa_context_connect(mContext, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 &&
                         pa_threaded_mainloop_start(mLoop) >= 0;
    while (started && !Settled(pa_context_get_state(mContext))) pa_threaded_mainloop_wait(mLoop);
    const bool ready = started && pa_context_get_state(mContext) == PA_CONTEXT_READY;
    if (ready) {
      pa_context_set_subscribe_callback(mContext, &PulseWatch::OnEvent, this);
      Wait(pa_context_subscribe(mContext, PA_SUBSCRIPTION_MASK_SINK, &PulseWatch::OnDone, this));
      Wait(pa_context_get_sink_info_by_name(mContext, mName.c_str(), &PulseWatch::OnSink, this));
    }
    pa_threaded_mainloop_unlock(mLoop);
    if (!ready || mIndex == PA_INVALID_INDEX) {
      Close();
      throw std::runtime_error(ready ? "no sink " + name : "cannot connect to the sound server");
    }
  }
  ~PulseWatch() override { Close(); }

  std::vector<Seen> Changes() const override { return mRecord.Changes(); }
  int Percent() const override { return mRecord.Percent(); }
  bool WaitFor(int percent, std::chrono::milliseconds timeout) const override {
    return mRecord.WaitFor(percent, timeout);
  }

  void Set(int percent) {
    pa_threaded_mainloop_lock(mLoop);
    pa_cvolume volume;
    pa_cvolume_set(&volume, mChannels, static_cast<pa_volume_t>(std::lround(percent / 100.0 * PA_VOLUME_NORM)));
    Wait(pa_context_set_sink_volume_by_index(mContext, mIndex, &volume, &PulseWatch::OnDone, this));
    pa_threaded_mainloop_unlock(mLoop);
  }

 private:
  std::string mName;
  pa_threaded_mainloop* mLoop = nullptr;
  pa_context* mContext = nullptr;
  // On the loop's thread, or under its lock.
  uint32_t mIndex = PA_INVALID_INDEX;
  uint8_t mChannels = 2;
  pa_volume_t mLast = PA_VOLUME_INVALID;
  bool mSeenFirst = false;
  Record mRecord;

  static bool Settled(pa_context_state_t state) { return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state); }

  // With the loop locked: runs the operation to its end.
  void Wait(pa_operation* operation) {
    if (operation == nullptr) return;
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(mLoop);
    pa_operation_unref(operation);
  }

  void Close() {
    if (mLoop != nullptr) pa_threaded_mainloop_stop(mLoop);
    if (mContext != nullptr) {
      pa_context_disconnect(mContext);
      pa_context_unref(mContext);
    }
    if (mLoop != nullptr) pa_threaded_mainloop_free(mLoop);
    mContext = nullptr;
    mLoop = nullptr;
  }

  static void OnState(pa_context*, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseWatch*>(self)->mLoop, 0);
  }
  static void OnDone(pa_context*, int, void* self) { pa_threaded_mainloop_signal(static_cast<PulseWatch*>(self)->mLoop, 0); }

  static void OnEvent(pa_context* context, pa_subscription_event_type_t type, uint32_t index, void* data) {
    auto* self = static_cast<PulseWatch*>(data);
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK ||
        (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_CHANGE || index != self->mIndex) {
      return;
    }
    pa_operation* operation = pa_context_get_sink_info_by_index(context, index, &PulseWatch::OnSink, self);
    if (operation != nullptr) pa_operation_unref(operation);
  }

  // A change event also comes for a change of the sink's state; only a new volume counts.
  static void OnSink(pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto* self = static_cast<PulseWatch*>(data);
    if (eol != 0 || info == nullptr) {
      pa_threaded_mainloop_signal(self->mLoop, 0);
      return;
    }
    const pa_volume_t volume = pa_cvolume_max(&info->volume);
    const int percent = PercentOf(static_cast<double>(volume) / PA_VOLUME_NORM);
    if (!self->mSeenFirst) {
      self->mSeenFirst = true;
      self->mIndex = info->index;
      self->mChannels = info->volume.channels;
      self->mRecord.SetCurrent(percent);
    } else if (volume != self->mLast) {
      self->mRecord.Add(percent);
    }
    self->mLast = volume;
  }
};

}  // namespace

std::unique_ptr<VolumeWatch> WatchStateFile(const std::string& path, const std::string& uid) {
  return std::make_unique<StateFileWatch>(path, uid);
}

std::unique_ptr<VolumeWatch> WatchPulseSink(const std::string& name) { return std::make_unique<PulseWatch>(name); }

void SetPulseSinkPercent(const std::string& name, int percent) {
  PulseWatch watch(name);
  watch.Set(percent);
  if (!watch.WaitFor(percent, std::chrono::seconds(5))) {
    throw std::runtime_error("the sound server did not take the volume of " + name);
  }
}
