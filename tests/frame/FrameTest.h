// Shared pieces of the frame's tests: a plugin that records every call, and a connection manager
// running against the test host on its own thread.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ESDBasePlugin.h"
#include "ESDConnectionManager.h"
#include "ESDLogger.h"
#include "TestHost.h"

// Records each call as {"op": name, and its arguments by name}. A call for the context "throw"
// throws a std::exception, "throw-other" throws an int, "bad-utf8" sends a command that the JSON
// library rejects; each of these is recorded first.
class RecordingPlugin : public ESDBasePlugin {
 public:
  using json = nlohmann::json;

  void DidReceiveGlobalSettings(const json& inPayload) override {
    Record({{"op", "DidReceiveGlobalSettings"}, {"payload", inPayload}});
  }
  void DidReceiveSettings(const std::string& inAction, const std::string& inContext, const json& inPayload,
                          const std::string& inDeviceID) override {
    Record(KeyCall("DidReceiveSettings", inAction, inContext, inPayload, inDeviceID));
  }
  void KeyDownForAction(const std::string& inAction, const std::string& inContext, const json& inPayload,
                        const std::string& inDeviceID) override {
    Record(KeyCall("KeyDownForAction", inAction, inContext, inPayload, inDeviceID));
  }
  void KeyUpForAction(const std::string& inAction, const std::string& inContext, const json& inPayload,
                      const std::string& inDeviceID) override {
    Record(KeyCall("KeyUpForAction", inAction, inContext, inPayload, inDeviceID));
  }
  void WillAppearForAction(const std::string& inAction, const std::string& inContext, const json& inPayload,
                           const std::string& inDeviceID) override {
    Record(KeyCall("WillAppearForAction", inAction, inContext, inPayload, inDeviceID));
  }
  void WillDisappearForAction(const std::string& inAction, const std::string& inContext,
                              const json& inPayload, const std::string& inDeviceID) override {
    Record(KeyCall("WillDisappearForAction", inAction, inContext, inPayload, inDeviceID));
  }
  void DeviceDidConnect(const std::string& inDeviceID, const json& inDeviceInfo) override {
    Record({{"op", "DeviceDidConnect"}, {"device", inDeviceID}, {"deviceInfo", inDeviceInfo}});
  }
  void DeviceDidDisconnect(const std::string& inDeviceID) override {
    Record({{"op", "DeviceDidDisconnect"}, {"device", inDeviceID}});
  }
  void SystemDidWakeUp() override { Record({{"op", "SystemDidWakeUp"}}); }
  void SendToPlugin(const std::string& inAction, const std::string& inContext, const json& inPayload,
                    const std::string& inDeviceID) override {
    Record(KeyCall("SendToPlugin", inAction, inContext, inPayload, inDeviceID));
  }
  void PropertyInspectorDidAppear(const std::string& inAction, const std::string& inContext,
                                  const std::string& inDeviceID) override {
    Record({{"op", "PropertyInspectorDidAppear"}, {"action", inAction}, {"context", inContext}, {"device", inDeviceID}});
  }
  void PropertyInspectorDidDisappear(const std::string& inAction, const std::string& inContext,
                                     const std::string& inDeviceID) override {
    Record({{"op", "PropertyInspectorDidDisappear"}, {"action", inAction}, {"context", inContext}, {"device", inDeviceID}});
  }
  void TitleParametersDidChange(const std::string& inAction, const std::string& inContext, const json& inPayload,
                                const std::string& inDeviceID) override {
    Record(KeyCall("TitleParametersDidChange", inAction, inContext, inPayload, inDeviceID));
  }
  void DialRotateForAction(const std::string& inAction, const std::string& inContext, int inTicks, bool inPressed,
                           const json& inPayload, const std::string& inDeviceID) override {
    json call = KeyCall("DialRotateForAction", inAction, inContext, inPayload, inDeviceID);
    call["ticks"] = inTicks;
    call["pressed"] = inPressed;
    Record(call);
  }
  void DialDownForAction(const std::string& inAction, const std::string& inContext, const json& inPayload,
                         const std::string& inDeviceID) override {
    Record(KeyCall("DialDownForAction", inAction, inContext, inPayload, inDeviceID));
  }
  void DialUpForAction(const std::string& inAction, const std::string& inContext, const json& inPayload,
                       const std::string& inDeviceID) override {
    Record(KeyCall("DialUpForAction", inAction, inContext, inPayload, inDeviceID));
  }
  void TouchTapForAction(const std::string& inAction, const std::string& inContext, std::array<int, 2> inTapPos,
                         bool inHold, const json& inPayload, const std::string& inDeviceID) override {
    json call = KeyCall("TouchTapForAction", inAction, inContext, inPayload, inDeviceID);
    call["tapPos"] = inTapPos;
    call["hold"] = inHold;
    Record(call);
  }

  // The host event that ends a step: dispatch is in order, so once its call is recorded every
  // earlier message has been handled.
  static constexpr const char* kMarker = R"({"event":"deviceDidDisconnect","device":"marker"})";

  // The calls recorded before the next marker call (which is consumed with them); nullopt when no
  // marker arrives in time.
  std::optional<std::vector<json>> CallsUntilMarker(std::chrono::milliseconds timeout = TestHost::kWait) {
    const json marker = {{"op", "DeviceDidDisconnect"}, {"device", "marker"}};
    std::unique_lock<std::mutex> lock(mMutex);
    if (!mChanged.wait_for(lock, timeout, [&] { return std::find(mCalls.begin(), mCalls.end(), marker) != mCalls.end(); })) {
      return std::nullopt;
    }
    const auto at = std::find(mCalls.begin(), mCalls.end(), marker);
    std::vector<json> before(mCalls.begin(), at);
    mCalls.erase(mCalls.begin(), at + 1);
    return before;
  }

 private:
  static json KeyCall(const char* op, const std::string& action, const std::string& context,
                      const json& payload, const std::string& device) {
    return {{"op", op}, {"action", action}, {"context", context}, {"payload", payload}, {"device", device}};
  }

  void Record(const json& call) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mCalls.push_back(call);
      mChanged.notify_all();
    }
    const std::string context = call.value("context", "");
    if (context == "throw") throw std::runtime_error("plugin failure");
    if (context == "throw-other") throw 42;
    if (context == "bad-utf8") mConnectionManager->SetState(1, "\xff");
  }

  std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<json> mCalls;
};

// Names a parameterised test after its row's `name`.
struct RowName {
  template <typename Param>
  std::string operator()(const ::testing::TestParamInfo<Param>& row) const {
    return row.param.name;
  }
};

inline bool IsMarkerCommand(const nlohmann::json& message) {
  return message.is_object() && message.value("event", "") == "showOk" && message.value("context", "") == "marker";
}

// A connection manager with a recording plugin, run against the test host on its own thread and
// attached to the logger.
class HostConnection : public ::testing::Test {
 protected:
  static constexpr const char* kUUID = "UUID-1";
  static constexpr const char* kRegisterEvent = "registerPlugin";
  static constexpr const char* kRegistration = R"({"event":"registerPlugin","uuid":"UUID-1"})";

  TestHost host;
  RecordingPlugin plugin;
  std::unique_ptr<ESDConnectionManager> manager =
      std::make_unique<ESDConnectionManager>(host.Port(), kUUID, kRegisterEvent, "{}", &plugin);
  std::thread loop;

  void StartRun() {
    ESDLogger::SetConnectionManager(manager.get());
    loop = std::thread([this] { manager->Run(); });
  }

  // Runs the manager until the host holds its registration.
  void Connect() {
    StartRun();
    ASSERT_TRUE(host.WaitForConnection());
    ASSERT_EQ(host.WaitForFrames(1), std::vector<std::string>{kRegistration});
  }

  // Ends the connection from the host's side and waits for Run to return.
  void EndRun(bool drop = false) {
    host.HoldHandshakes(false);
    drop ? host.Drop() : host.Close();
    if (loop.joinable()) loop.join();
  }

  // Sends the marker command and returns every frame received up to it; the host is cleared.
  std::vector<std::string> FramesUntilMarker() {
    manager->ShowOKForContext("marker");
    EXPECT_TRUE(host.WaitForMessage(IsMarkerCommand).has_value());
    auto frames = host.Frames();
    host.ClearFrames();
    return frames;
  }

  void TearDown() override {
    EndRun();
    ESDLogger::SetConnectionManager(nullptr);
  }
};
