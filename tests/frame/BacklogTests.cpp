// A host that stops reading: what waits for it stays bounded, device lists for settings pages are
// the first to go, and a page that went away gets nothing more.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ESDConnectionManager.h"
#include "ESDLogger.h"
#include "FrameTest.h"
#include "StalledHost.h"

using json = nlohmann::json;

namespace {

bool IsEvent(const json& frame, const char* event, const std::string& context) {
  return frame.value("event", "") == event && frame.value("context", "") == context;
}

class HostBacklog : public ::testing::Test {
 protected:
  StalledHost host;
  RecordingPlugin plugin;
  ESDConnectionManager manager{host.Port(), "UUID-1", "registerPlugin", "{}", &plugin};
  std::thread loop;

  // Runs the manager until its connection is open: the host's marker event has been dispatched.
  void Connect() {
    ESDLogger::SetConnectionManager(&manager);
    loop = std::thread([this] { manager.Run(); });
    ASSERT_TRUE(host.WaitForConnection());
    host.Send(RecordingPlugin::kMarker);
    ASSERT_TRUE(plugin.CallsUntilMarker().has_value());
  }

  // Sends the final command, lets the host read and returns all it read up to that command.
  std::vector<json> Drain() {
    manager.SetState(99, "last");
    host.ResumeReading();
    // The deadline is for a plugin that stops sending: a sanitizer build needs seconds to read the
    // tens of megabytes that waited.
    const auto frames =
        host.FramesUntil([](const json& frame) { return IsEvent(frame, "setState", "last"); }, std::chrono::minutes(2));
    EXPECT_FALSE(frames.empty()) << "the final command did not arrive";
    return frames;
  }

  // The host reads again and closes, which ends Run.
  void TearDown() override {
    host.ResumeReading();
    host.Close();
    if (loop.joinable()) loop.join();
    ESDLogger::SetConnectionManager(nullptr);
  }

  // A settings page's device lists, about as big as a machine with a dozen devices gives.
  static json DeviceLists(const std::string& version) {
    return {{"event", "getDeviceList"}, {"version", version}, {"outputDevices", std::string(7500, 'o')}};
  }
};

TEST_F(HostBacklog, WhatWaitsIsBoundedAndDeviceListPushesGoFirst) {
  Connect();
  // Ten thousand showing pages, each pushed its lists, with the keys' commands in between.
  constexpr int kPages = 10000;
  std::size_t pushedBytes = 0;
  for (int page = 0; page < kPages; ++page) {
    const json lists = DeviceLists("1");
    manager.PushToPropertyInspector("com.halvane.velloran.toggle", "page-" + std::to_string(page), lists);
    pushedBytes += lists.dump().size();
    if (page % 100 == 0) manager.SetState(page / 100, "key");
    // The pushes' limit, and the keys' states that wait beyond it.
    ASSERT_LE(manager.QueuedBytes(), ESDConnectionManager::kPushLimit + (16u << 10)) << "after page " << page;
  }
  const auto frames = Drain();

  std::size_t pushBytesRead = 0;
  std::vector<int> states;
  int dropLogs = 0;
  for (const json& frame : frames) {
    const std::string event = frame.value("event", "");
    if (event == "sendToPropertyInspector") pushBytesRead += frame["payload"].dump().size();
    if (event == "setState" && frame["context"] == "key") states.push_back(frame["payload"]["state"]);
    if (event == "logMessage") ++dropLogs;
  }
  // Most lists were dropped, none of the keys' states, and that was logged once.
  EXPECT_LT(pushBytesRead, pushedBytes / 2);
  std::vector<int> expected;
  for (int i = 0; i < kPages / 100; ++i) expected.push_back(i);
  EXPECT_EQ(states, expected);
  EXPECT_EQ(dropLogs, 1);
}

// A page that goes away gets nothing of what still waits for it, below the limit as past it. Past
// the limit, too, a newer push replaces one that waits for the same page.
TEST_F(HostBacklog, APageThatDisappearsGetsNothingMoreAndANewerPushReplacesAQueuedOne) {
  Connect();
  const std::size_t pushSize = DeviceLists("1").dump().size();
  const struct {
    const char* name;
    std::size_t filled;  // what waits before the pages' own messages
    std::vector<std::string> kept;
  } rows[] = {
      // Far beyond what the connection holds, so the pages' messages wait in the queue.
      {"below the limit", ESDConnectionManager::kPushLimit / 2, {"1", "2"}},
      {"past the limit", ESDConnectionManager::kPushLimit - 2 * pushSize, {"2"}},
  };
  int fillers = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Other pages' lists until the socket takes no more and enough waits.
    while (manager.QueuedBytes() + pushSize <= row.filled) {
      manager.PushToPropertyInspector("a", "page-" + std::to_string(fillers++), DeviceLists("1"));
      ASSERT_LT(fillers, 100000) << "the socket never filled";
    }
    if (row.kept.size() == 1) {
      for (int i = 0; i < 10; ++i) manager.PushToPropertyInspector("a", "page-" + std::to_string(fillers++), DeviceLists("1"));
    }
    const std::string gone = std::string("gone ") + row.name, kept = std::string("kept ") + row.name;
    manager.PushToPropertyInspector("a", gone, DeviceLists("1"));
    manager.SendToPropertyInspector("a", gone, DeviceLists("answer"));
    manager.PushToPropertyInspector("a", kept, DeviceLists("1"));
    manager.PushToPropertyInspector("a", kept, DeviceLists("2"));
    host.Send(json{{"event", "propertyInspectorDidDisappear"}, {"action", "a"}, {"context", gone}}.dump());
    host.Send(RecordingPlugin::kMarker);
    ASSERT_TRUE(plugin.CallsUntilMarker().has_value());
  }
  const auto frames = Drain();

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> kept;
    int gone = 0;
    for (const json& frame : frames) {
      if (IsEvent(frame, "sendToPropertyInspector", std::string("gone ") + row.name)) ++gone;
      if (IsEvent(frame, "sendToPropertyInspector", std::string("kept ") + row.name)) {
        kept.push_back(frame["payload"]["version"]);
      }
    }
    EXPECT_EQ(gone, 0);
    EXPECT_EQ(kept, row.kept);
  }
}

TEST_F(HostBacklog, PastTheLimitNewCommandsAreLostAndThatIsLoggedOnce) {
  Connect();
  // More titles than the socket's buffers (a few MiB) and the limit hold together.
  const std::string title(16u << 10, 't');
  constexpr int kTitles = 8192;  // 128 MiB
  for (int i = 0; i < kTitles; ++i) {
    manager.SetTitle(title, "key-" + std::to_string(i), 0, -1);
    ASSERT_LE(manager.QueuedBytes(), ESDConnectionManager::kQueueLimit + 1024) << "after title " << i;
  }
  const auto frames = Drain();

  // What arrives is the oldest titles, in order, and the one line that says the rest was lost.
  int titles = 0, dropLogs = 0;
  for (const json& frame : frames) {
    if (frame.value("event", "") == "setTitle") {
      EXPECT_EQ(frame["context"], "key-" + std::to_string(titles));
      ++titles;
    }
    if (frame.value("event", "") == "logMessage") ++dropLogs;
  }
  EXPECT_GT(titles, 0);
  EXPECT_LT(titles, kTitles);
  EXPECT_EQ(dropLogs, 1);
}

}  // namespace
