// The host of the backlog tests and of the memory measurement.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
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
    mSocket.server.set_open_handler([this](websocketpp::connection_hdl hdl) {
      // A connection lives as long as something holds it; with no read outstanding, that is us.
      const auto connection = mSocket.server.get_con_from_hdl(hdl);
      connection->pause_reading();
      std::lock_guard<std::mutex> lock(mMutex);
      mHeld = connection;
      mConnection = hdl;
      mConnected = true;
      mChanged.notify_all();
    });
    mSocket.server.set_message_handler([this](websocketpp::connection_hdl, HostServer::message_ptr message) {
      std::lock_guard<std::mutex> lock(mMutex);
      mFrames.push_back(nlohmann::json::parse(message->get_payload()));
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
    mSocket.Post([this, text] {
      websocketpp::lib::error_code ignored;
      mSocket.server.send(mConnection, text, websocketpp::frame::opcode::text, ignored);
    });
  }

  void ResumeReading() {
    mSocket.Post([this] {
      websocketpp::lib::error_code ec;
      const auto connection = mSocket.server.get_con_from_hdl(mConnection, ec);
      if (!ec) connection->resume_reading();
    });
  }

  void Close() {
    mSocket.Post([this] {
      websocketpp::lib::error_code ignored;
      mSocket.server.close(mConnection, websocketpp::close::status::going_away, "", ignored);
    });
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
  HostServer::connection_ptr mHeld;
  websocketpp::connection_hdl mConnection;
  bool mConnected = false;
  std::vector<nlohmann::json> mFrames;
};
