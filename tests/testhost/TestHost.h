// A real WebSocket server on 127.0.0.1 (ephemeral port) that plays the Stream Deck host for tests:
// it records every frame the plugin sends and sends events to it. One plugin connection at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

class TestHost {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kWait{5000};

  TestHost();   // listening when it returns
  ~TestHost();  // closes any connection and stops the server
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  int Port() const;

  bool WaitForConnection(std::chrono::milliseconds timeout = kWait);
  // Waits for a plugin to connect and register with `uuid`.
  bool WaitForRegistration(const std::string& uuid = "UUID-1", std::chrono::milliseconds timeout = kWait);
  // True once the plugin's connection has ended (close frame or dropped socket).
  bool WaitForDisconnect(std::chrono::milliseconds timeout = kWait);
  bool Connected() const;

  // Sends one text frame (or a binary one) to the connected plugin; false when there is none.
  bool Send(const std::string& text);
  bool Send(const nlohmann::json& message);  // compact dump
  bool SendBinary(const std::string& bytes);
  // Helper for the usual event shape: {"event", "action", "context", "device", "payload"}, with
  // "device" set to "DEVICE".
  bool SendEvent(const std::string& event, const std::string& action, const std::string& context,
                 const nlohmann::json& payload);

  // Every text frame received from the plugin so far, in arrival order, as received.
  std::vector<std::string> Frames() const;
  // The same, parsed; a frame that is not JSON is kept as a JSON string of its text.
  std::vector<nlohmann::json> Messages() const;
  void ClearFrames();

  // Waits until at least `count` frames have been received; returns all frames received.
  std::vector<std::string> WaitForFrames(std::size_t count, std::chrono::milliseconds timeout = kWait);
  // Waits for the first received message (counting from the start, or from the last ClearFrames)
  // for which `match` is true.
  std::optional<nlohmann::json> WaitForMessage(const std::function<bool(const nlohmann::json&)>& match,
                                               std::chrono::milliseconds timeout = kWait);
  // The same, starting at frame `checked` and leaving it past the last frame looked at, so a caller
  // that waits in slices reads each frame once.
  std::optional<nlohmann::json> WaitForMessage(const std::function<bool(const nlohmann::json&)>& match,
                                               std::chrono::milliseconds timeout, std::size_t& checked);

  // While held, a plugin's opening handshake waits inside the host, so the plugin stays connecting
  // (its TCP connection is up, the WebSocket is not yet open) until the hold is released.
  void HoldHandshakes(bool hold);
  // True once a handshake is waiting in the hold.
  bool WaitForHeldHandshake(std::chrono::milliseconds timeout = kWait);

  // Ends the connection with a close frame (normal closure).
  void Close();
  // Ends the connection without a close frame (the TCP socket is shut down).
  void Drop();

 private:
  struct State;
  std::unique_ptr<State> mState;
};

// Polls `done` until it holds or the timeout passes; for waiting on what another process does,
// never for pacing.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = TestHost::kWait);

// Path of a built executable, e.g. BuiltExecutable("velloran-sim"); the build passes its folder to
// the tests as VELLORAN_BIN_DIR.
std::string BuiltExecutable(const std::string& name);
