// Records the calls a subscription receives on the notification thread, and waits for them.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "AudioDevices.h"

template <typename Call>
class CallRecorder {
 public:
  void Record(const Call& call) {
    std::lock_guard<std::mutex> lock(mMutex);
    mCalls.push_back(call);
    mChanged.notify_all();
  }

  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCalls;
  }

  std::size_t Count(const Call& call) const {
    std::lock_guard<std::mutex> lock(mMutex);
    return static_cast<std::size_t>(std::count(mCalls.begin(), mCalls.end(), call));
  }

  // Waits until the calls so far satisfy done; false on timeout.
  bool WaitFor(const std::function<bool(const std::vector<Call>&)>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, timeout, [&] { return done(mCalls); });
  }

  bool WaitForCall(const Call& call) const {
    return WaitFor([&](const std::vector<Call>& calls) {
      return std::find(calls.begin(), calls.end(), call) != calls.end();
    });
  }

  bool WaitForSize(std::size_t size) const {
    return WaitFor([&](const std::vector<Call>& calls) { return calls.size() >= size; });
  }

 private:
  mutable std::mutex mMutex;
  mutable std::condition_variable mChanged;
  std::vector<Call> mCalls;
};

struct DefaultChange {
  Halvane::Audio::AudioDeviceDirection direction;
  Halvane::Audio::AudioDeviceRole role;
  std::string id;
  bool operator==(const DefaultChange& other) const {
    return direction == other.direction && role == other.role && id == other.id;
  }
};

inline std::ostream& operator<<(std::ostream& out, const DefaultChange& change) {
  return out << (change.direction == Halvane::Audio::AudioDeviceDirection::Input ? "input" : "output") << " "
             << (change.role == Halvane::Audio::AudioDeviceRole::Default ? "default" : "communication") << " \""
             << change.id << "\"";
}

struct PlugEvent {
  Halvane::Audio::AudioDevicePlugEvent event;
  std::string id;
  bool operator==(const PlugEvent& other) const { return event == other.event && id == other.id; }
};

inline std::ostream& operator<<(std::ostream& out, const PlugEvent& plug) {
  return out << (plug.event == Halvane::Audio::AudioDevicePlugEvent::Added ? "added" : "removed") << " \""
             << plug.id << "\"";
}

inline PlugEvent Added(const std::string& id) { return {Halvane::Audio::AudioDevicePlugEvent::Added, id}; }
inline PlugEvent Removed(const std::string& id) { return {Halvane::Audio::AudioDevicePlugEvent::Removed, id}; }

inline Halvane::Audio::DefaultChangeCallbackHandle RecordDefaultChanges(CallRecorder<DefaultChange>& recorder) {
  return Halvane::Audio::AddDefaultAudioDeviceChangeCallback(
      [&recorder](Halvane::Audio::AudioDeviceDirection direction, Halvane::Audio::AudioDeviceRole role,
                  const std::string& id) { recorder.Record({direction, role, id}); });
}

inline Halvane::Audio::AudioDevicePlugEventCallbackHandle RecordPlugEvents(CallRecorder<PlugEvent>& recorder) {
  return Halvane::Audio::AddAudioDevicePlugEventCallback(
      [&recorder](Halvane::Audio::AudioDevicePlugEvent event, const std::string& id) {
        recorder.Record({event, id});
      });
}

inline Halvane::Audio::AudioServiceCallbackHandle RecordServiceChanges(CallRecorder<bool>& recorder) {
  return Halvane::Audio::AddAudioServiceConnectionCallback([&recorder](bool connected) { recorder.Record(connected); });
}

inline Halvane::Audio::MuteCallbackHandle RecordMute(CallRecorder<bool>& recorder, const std::string& id) {
  return Halvane::Audio::AddAudioDeviceMuteUnmuteCallback(id, [&recorder](bool muted) { recorder.Record(muted); });
}

// Waits for a condition that another client's change makes true.
template <typename Condition>
inline bool Eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A one-shot signal between a callback and the test thread.
class Latch {
 public:
  void Set() {
    std::lock_guard<std::mutex> lock(mMutex);
    mSet = true;
    mChanged.notify_all();
  }
  bool Wait(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, timeout, [&] { return mSet; });
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  bool mSet = false;
};
