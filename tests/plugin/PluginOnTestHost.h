// The plugin in this process, everything real but the platform: the test host, the frame's
// connection, the plugin, the audio layer and the simulated audio service. A fixture's SetUp builds
// the simulated machine and then calls Connect.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ESDConnectionManager.h"
#include "ESDLogger.h"
#include "PluginLaunch.h"
#include "SimNotifications.h"
#include "SimulatedAudioService.h"
#include "TestHost.h"
#include "VelloranStreamDeckPlugin.h"

class PluginOnTestHost : public testing::Test {
 protected:
  using json = nlohmann::json;

  // Creates the plugin and its connection, and waits for the registration.
  void Connect() {
    mPlugin = std::make_unique<VelloranStreamDeckPlugin>(mSetVolume);
    mConnection = std::make_unique<ESDConnectionManager>(mHost.Port(), "UUID-1", kRegisterPlugin, "{}", mPlugin.get());
    // As the frame's entry does: the plugin's log lines go to this host.
    ESDLogger::SetConnectionManager(mConnection.get());
    mLoop = std::thread([this] { mConnection->Run(); });
    ASSERT_TRUE(mHost.WaitForConnection());
    ASSERT_TRUE(mHost.WaitForMessage([](const json& m) { return m.value("event", "") == kRegisterPlugin; }));
    mHost.ClearFrames();
  }

  void TearDown() override {
    CoreAudioSim::ClearFailures();
    mHost.Close();
    if (mLoop.joinable()) mLoop.join();
    mPlugin.reset();  // ends the subscription before the connection goes
    ESDLogger::SetConnectionManager(nullptr);
    mConnection.reset();
    CoreAudioSim::Reset();
  }

  void Send(const char* event, const char* action, const std::string& context, const json& payload) {
    ASSERT_TRUE(mHost.SendEvent(event, action, context, payload));
  }

  // Titles and images: what a key looks like beside its state.
  static bool IsFace(const json& command) {
    const std::string event = command.is_object() ? command.value("event", "") : "";
    return event == "setTitle" || event == "setImage";
  }

  // Every command sent since the last call but titles and images, once the events sent so far and
  // the notifications they caused have been handled. Faces() has the titles and images.
  std::vector<json> Sent() {
    Barrier();
    EXPECT_TRUE(CoreAudioSim::WaitForNotifications());
    Barrier();
    std::vector<json> commands;
    for (const json& message : mHost.Messages()) {
      if (message.value("context", "").rfind("barrier", 0) == 0) continue;
      (IsFace(message) ? mFaces : commands).push_back(message);
    }
    mHost.ClearFrames();
    return commands;
  }

  // The titles and images sent since the last call, up to the last Sent().
  std::vector<json> Faces() {
    Sent();
    return std::exchange(mFaces, {});
  }

  TestHost mHost;
  // How the plugin sets a volume; empty: the audio layer's call. A fixture sets it before Connect.
  VolumeSetter::SetFunction mSetVolume;
  std::unique_ptr<VelloranStreamDeckPlugin> mPlugin;
  std::unique_ptr<ESDConnectionManager> mConnection;
  std::thread mLoop;

 private:
  // Events are handled one at a time, in order: once a key appears that shows its state without
  // asking the audio layer (no devices, a role without default), everything sent before is done.
  // The wait is a deadline for a plugin that hangs, not a speed limit: a burst of thousands of
  // events under a sanitizer on a busy machine takes seconds.
  void Barrier() {
    const std::string context = "barrier" + std::to_string(mBarriers++);
    Send("willAppear", kSetAction, context, {{"settings", {{"direction", "output"}, {"role", "communication"}}}});
    EXPECT_TRUE(mHost.WaitForMessage([&](const json& m) { return m.value("context", "") == context; },
                                     std::chrono::seconds(60)));
    Send("willDisappear", kSetAction, context, json());
  }
  int mBarriers = 0;
  std::vector<json> mFaces;
};
