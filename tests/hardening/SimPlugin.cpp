#include "SimPlugin.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>

#include "HostProtocol.h"
#include <optional>

namespace Hardening {

namespace {
std::atomic<int> sFiles{0};
}  // namespace

DeviceFile::DeviceFile(const json& machine)
    : mPath(testing::TempDir() + "velloran-hardening-" + std::to_string(getpid()) + "-" +
            std::to_string(sFiles++) + ".json") {
  Write(machine);
}

DeviceFile::~DeviceFile() { std::remove(mPath.c_str()); }

void DeviceFile::Write(const json& machine) { StandardMachine::Write(mPath, machine); }

std::unique_ptr<ChildProcess> LaunchSim(int port, const DeviceFile& machine) {
  return LaunchPlugin({BuiltExecutable("velloran-sim")}, port, "UUID-1", HostInfo(),
                      {{"VELLORAN_SIM_AUDIO", machine.Path()}});
}

std::string Event(const std::string& event, const std::string& action, const std::string& context,
                  const json& payload) {
  return HostEvent(event, action, context, "DEVICE", payload).dump();
}

json DeviceObject(const char* id) {
  static const std::map<std::string, json> listed = {
      {kSpeakers,
       {{"id", kSpeakers}, {"interfaceName", "Apple Inc./Speakers"}, {"endpointName", ""},
        {"displayName", "MacBook Pro Speakers"}, {"direction", "output"}, {"state", "connected"}}},
      {kHeadphones,
       {{"id", kHeadphones}, {"interfaceName", "Acme/H1"}, {"endpointName", ""}, {"displayName", "USB Headphones"},
        {"direction", "output"}, {"state", "connected"}}},
  };
  return listed.at(id);
}

json OutputSettings(const char* primary, const char* secondary) {
  json settings = {{"direction", "output"}, {"role", "default"}, {"matchStrategy", "ID"}};
  if (*primary != '\0') settings["primary"] = DeviceObject(primary);
  if (*secondary != '\0') settings["secondary"] = DeviceObject(secondary);
  return settings;
}

SimPlugin::SimPlugin(const json& machine) : mMachine(machine) {
  mProcess = LaunchSim(mHost.Port(), mMachine);
  mRegistered = mHost.WaitForRegistration();
  EXPECT_TRUE(mRegistered);
  mHost.ClearFrames();
}

SimPlugin::~SimPlugin() {
  mHost.Close();
  if (mProcess->Running() && mProcess->WaitForExit(TestHost::kWait) != 0) {
    ADD_FAILURE() << "velloran-sim did not end with status 0 once the host closed";
  }
}

std::vector<json> SimPlugin::Exchange(const std::vector<std::string>& frames, std::chrono::milliseconds timeout) {
  mHost.ClearFrames();
  for (const std::string& frame : frames) mHost.Send(frame);
  // No device and a role without a default: both IDs are empty, so the answer is state 0 at once.
  const std::string barrier = "barrier-" + std::to_string(mBarriers++);
  mHost.Send(Event("willAppear", kSetAction, barrier, {{"settings", {{"direction", "output"}, {"role", "communication"}}}}));
  const auto isAnswer = [&](const json& m) { return m.is_object() && m.value("context", "") == barrier; };
  // In slices, so a process that has ended is noticed at once; its output is read on the way, so
  // a long report on a full pipe cannot hold it up.
  std::optional<json> answer;
  std::size_t checked = 0;
  for (auto waited = std::chrono::milliseconds(0); !answer && waited < timeout && mProcess->Running();
       waited += std::chrono::seconds(1)) {
    answer = mHost.WaitForMessage(isAnswer, std::chrono::seconds(1), checked);
    mProcess->Stderr();
  }
  EXPECT_TRUE(answer.has_value()) << "no answer to the key after " << frames.size() << " frames; velloran-sim "
                                  << (mProcess->Running() ? "still runs" : "has ended") << "; its errors: "
                                  << mProcess->Stderr().substr(0, 2000);
  std::vector<json> commands;
  for (const json& message : mHost.Messages()) {
    if (isAnswer(message)) break;
    if (!IsTitleOrImage(message)) commands.push_back(message);
  }
  mHost.Send(Event("willDisappear", kSetAction, barrier, json()));
  return commands;
}

void SimPlugin::ExpectHealthy() {
  EXPECT_TRUE(mProcess->Running());
  const auto answers = Reduced(Exchange({
      Event("willAppear", kSetAction, "healthy-speakers", {{"settings", OutputSettings(kSpeakers)}}),
      Event("willAppear", kSetAction, "healthy-headphones", {{"settings", OutputSettings(kHeadphones)}}),
  }));
  const std::vector<json> expected = {
      {{"event", "setState"}, {"context", "healthy-speakers"}, {"state", 0}},
      {{"event", "setState"}, {"context", "healthy-headphones"}, {"state", 1}},
  };
  EXPECT_EQ(answers, expected);
}

std::vector<json> Reduced(const std::vector<json>& commands) {
  std::vector<json> reduced;
  for (const json& command : commands) {
    if (!command.is_object()) {
      reduced.push_back(command);
      continue;
    }
    json r = {{"event", command.value("event", "")}, {"context", command.value("context", "")}};
    if (r["event"] == "setState") r["state"] = command.at("payload").value("state", -1);
    reduced.push_back(std::move(r));
  }
  return reduced;
}

}  // namespace Hardening
