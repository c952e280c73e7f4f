// The host of the backlog tests and of the memory measurement.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "HostSocket.h"
#include "TestHost.h"

// A real WebSocket server on 127.0.0.1 that reads nothing from its one connection until told to,
// so the plugin's frames pile up behind the socket.
class StalledHost {
 public:
  StalledHost() {
    mSocket.OnOpen([this](HostHandle hdl) {
      mSocket.PauseReading(hdl);
      std::lock_guard<std::mutex> lock(mMutex);
      // A connection lives as long as something holds it; with no read outstanding, that is us.
      mHeld = hdl.lock();
      mConnection = hdl;
      mConnected = true;
      mChanged.notify_all();
    });
    mSocket.OnText([this](HostHandle, std::string& text, HostSocket::Clock::time_point) {
      std::lock_guard<std::mutex> lock(mMutex);
      mFrames.push_back(nlohmann::json::parse(text));
      mChanged.notify_all();
    });
    mSocket.Start();
  }

  int Port() const { return mSocket.Port(); }

  bool WaitForConnection() {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, TestHost::kWait, [&] { return mConnected; });
  }

  void Send(const std::string& text) {
    mSocket.Post([this, text] { mSocket.Send(mConnection, text); });
  }

  void ResumeReading() {
    mSocket.Post([this] { mSocket.ResumeReading(mConnection); });
  }

  void Close() {
    mSocket.Post([this] { mSocket.Close(mConnection, websocketpp::close::status::going_away); });
  }

  // Every frame read, once one matches `last`; empty when none does in time.
  std::vector<nlohmann::json> FramesUntil(const std::function<bool(const nlohmann::json&)>& last,
                                          std::chrono::milliseconds timeout = TestHost::kWait) {
    std::unique_lock<std::mutex> lock(mMutex);
    std::size_t checked = 0;
    const bool found = mChanged.wait_for(lock, timeout, [&] {
      for (; checked < mFrames.size(); ++checked) {
        if (last(mFrames[checked])) return true;
      }
      return false;
    });
    return found ? mFrames : std::vector<nlohmann::json>();
  }

 private:
  HostSocket mSocket;
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::shared_ptr<void> mHeld;  // the connection
  HostHandle mConnection;
  bool mConnected = false;
  std::vector<nlohmann::json> mFrames;
};
