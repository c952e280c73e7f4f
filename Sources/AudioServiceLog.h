// Tells the host's log when the connection to the audio service is lost and when it is back: once
// per change, never once per event. A loss seen before the host can hear it (the plugin starts
// before its host connection opens) is told at the first host event.
#pragma once

#include <functional>
#include <mutex>
#include <string>

class AudioServiceLog {
 public:
  using Sink = std::function<void(const std::string&)>;

  static constexpr const char* kLost =
      "Lost the connection to the sound server; the keys follow the defaults again once it is back";
  static constexpr const char* kBack = "The sound server is back";

  explicit AudioServiceLog(Sink sink) : mSink(std::move(sink)) {}

  // From the audio layer's notification thread.
  void ServiceChanged(bool connected);
  // From the host's events: the host connection is open.
  void HostIsListening();

 private:
  void TellLocked();

  const Sink mSink;
  std::mutex mMutex;
  bool mLost = false;       // what the layer said last
  bool mToldLost = false;   // what the host was told last
  bool mListening = false;
};
