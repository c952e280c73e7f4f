// The simulated service's device file, read through the CoreAudio layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "AudioDevices.h"
#include "SimNotifications.h"
#include "SimulatedAudioService.h"
#include "StateFile.h"

using namespace Halvane::Audio;
using CoreAudioSim::Direction;

namespace {

const char* const kExample = R"({"defaultOutput": 41, "defaultInput": 52,
 "devices": [
   {"number": 41, "uid": "BuiltInSpeakerDevice", "name": "MacBook Pro Speakers",
    "manufacturer": "Apple Inc.", "modelUID": "Speakers", "transport": "bltn",
    "output": {"streams": 1, "jack": 1, "mute": 0,
               "dataSource": {"current": 1, "names": {"1": "Internal Speakers"}}},
    "input": {"streams": 0}},
   {"number": 52, "uid": "BuiltInMicrophoneDevice", "name": "MacBook Pro Microphone",
    "transport": "bltn", "input": {"streams": 1, "mute": true}},
   {"number": 60, "uid": "USB-Headset", "transport": "usb ",
    "output": {"streams": 2, "jack": 0}, "input": {"streams": 1}}]})";

void Replace(std::string& text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
}

class DeviceFile : public testing::Test {
 protected:
  void SetUp() override { CoreAudioSim::Reset(); }
};

}  // namespace

TEST_F(DeviceFile, LoadsTheMachineItDescribes) {
  const std::string path = testing::TempDir() + "velloran-device-file-test.json";
  std::ofstream(path) << kExample;
  ASSERT_TRUE(CoreAudioSim::LoadDeviceFile(path));
  std::remove(path.c_str());

  EXPECT_EQ(GetDefaultAudioDeviceID(AudioDeviceDirection::Output, AudioDeviceRole::Default),
            "output/BuiltInSpeakerDevice");
  EXPECT_EQ(GetDefaultAudioDeviceID(AudioDeviceDirection::Input, AudioDeviceRole::Default),
            "input/BuiltInMicrophoneDevice");
  const auto outputs = GetAudioDeviceList(AudioDeviceDirection::Output);
  ASSERT_EQ(outputs.size(), 2u);
  const AudioDeviceInfo& speakers = outputs.at("output/BuiltInSpeakerDevice");
  EXPECT_EQ(speakers.interfaceName, "Apple Inc./Speakers");
  EXPECT_EQ(speakers.endpointName, "Internal Speakers");
  EXPECT_EQ(speakers.displayName, "Internal Speakers");
  EXPECT_EQ(speakers.state, AudioDeviceState::Connected);
  EXPECT_FALSE(IsAudioDeviceMuted("output/BuiltInSpeakerDevice"));
  EXPECT_TRUE(IsAudioDeviceMuted("input/BuiltInMicrophoneDevice"));

  const AudioDeviceInfo& headset = outputs.at("output/USB-Headset");
  EXPECT_EQ(headset.interfaceName, "/");
  EXPECT_EQ(headset.displayName, "");
  EXPECT_EQ(headset.state, AudioDeviceState::DevicePresentNoConnection);
  EXPECT_THROW(IsAudioDeviceMuted("output/USB-Headset"), operation_not_supported_error);
  EXPECT_EQ(GetAudioDeviceList(AudioDeviceDirection::Input).size(), 2u);
}

// A bad file is reported once and changes nothing.
TEST_F(DeviceFile, RejectsABadFileAndKeepsTheMachine) {
  const std::pair<const char*, std::string> rows[] = {
      {"not JSON", "{\"devices\": ["},
      {"comment", "// devices\n{}"},
      {"not an object", "[]"},
      {"devices not an array", R"({"devices": {}})"},
      {"device not an object", R"({"devices": [7]})"},
      {"number missing", R"({"devices": [{"uid": "A"}]})"},
      {"number as text", R"({"devices": [{"number": "41"}]})"},
      {"number 1", R"({"devices": [{"number": 1}]})"},
      {"number negative", R"({"devices": [{"number": -4}]})"},
      {"number fractional", R"({"devices": [{"number": 4.5}]})"},
      {"number twice", R"({"devices": [{"number": 4}, {"number": 4}]})"},
      {"uid a number", R"({"devices": [{"number": 4, "uid": 4}]})"},
      {"name null", R"({"devices": [{"number": 4, "name": null}]})"},
      {"transport too short", R"({"devices": [{"number": 4, "transport": "usb"}]})"},
      {"scope not an object", R"({"devices": [{"number": 4, "output": 1}]})"},
      {"streams negative", R"({"devices": [{"number": 4, "output": {"streams": -1}}]})"},
      {"streams beyond any device", R"({"devices": [{"number": 4, "output": {"streams": 2222222223}}]})"},
      {"channels beyond any device", R"({"devices": [{"number": 4, "output": {"streams": 1, "channels": 100000}}]})"},
      {"jack as text", R"({"devices": [{"number": 4, "output": {"jack": "yes"}}]})"},
      {"mute as text", R"({"devices": [{"number": 4, "output": {"mute": "on"}}]})"},
      {"data source without current", R"({"devices": [{"number": 4, "input": {"dataSource": {}}}]})"},
      {"data-source ID not a number",
       R"({"devices": [{"number": 4, "input": {"dataSource": {"current": 1, "names": {"x": "A"}}}}]})"},
      {"data-source name a number",
       R"({"devices": [{"number": 4, "input": {"dataSource": {"current": 1, "names": {"1": 2}}}}]})"},
      {"default of no listed device", R"({"defaultOutput": 5, "devices": [{"number": 4}]})"},
      {"default as text", R"({"defaultInput": "4", "devices": [{"number": 4}]})"},
      {"present as text", R"({"devices": [{"number": 4, "present": "no"}]})"},
      {"canBeDefault as a number", R"({"devices": [{"number": 4, "output": {"canBeDefault": 0}}]})"},
      {"channelMute not an array", R"({"devices": [{"number": 4, "output": {"channelMute": true}}]})"},
      {"channel mute as text", R"({"devices": [{"number": 4, "output": {"channelMute": ["on"]}}]})"},
      {"muteSettable as a number", R"({"devices": [{"number": 4, "output": {"muteSettable": 0}}]})"},
      {"volume past full", R"({"devices": [{"number": 4, "output": {"volume": 1.5}}]})"},
      {"volume as text", R"({"devices": [{"number": 4, "output": {"volume": "half"}}]})"},
      {"channelVolume not an array", R"({"devices": [{"number": 4, "input": {"channelVolume": 0.5}}]})"},
      {"channel volume negative", R"({"devices": [{"number": 4, "input": {"channelVolume": [-0.1]}}]})"},
  };
  ASSERT_TRUE(CoreAudioSim::LoadDeviceJSON(kExample));
  for (const auto& [name, text] : rows) {
    SCOPED_TRACE(name);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(CoreAudioSim::LoadDeviceJSON(text));
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(report.rfind("coreaudio-sim: ", 0), 0u) << report;
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1) << report;
    EXPECT_EQ(CoreAudioSim::Devices().size(), 3u);
    EXPECT_EQ(CoreAudioSim::DefaultDevice(Direction::Output), 41u);
  }
  testing::internal::CaptureStderr();
  EXPECT_FALSE(CoreAudioSim::LoadDeviceFile(testing::TempDir() + "velloran-no-such-device-file.json"));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot be read"), std::string::npos);
  EXPECT_EQ(CoreAudioSim::Devices().size(), 3u);
}

// Loading another machine notifies what changed, as a device being plugged in or a default being
// changed by another program would.
TEST_F(DeviceFile, LoadingAnotherMachineNotifiesWhatChanged) {
  ASSERT_TRUE(CoreAudioSim::LoadDeviceJSON(kExample));
  std::vector<std::string> changes;
  std::mutex mutex;
  const auto record = [&](const std::string& change) {
    std::lock_guard<std::mutex> lock(mutex);
    changes.push_back(change);
  };
  const auto defaults = AddDefaultAudioDeviceChangeCallback(
      [&](AudioDeviceDirection, AudioDeviceRole, const std::string& id) { record("default " + id); });
  const auto mute = AddAudioDeviceMuteUnmuteCallback("output/BuiltInSpeakerDevice",
                                                     [&](bool muted) { record(muted ? "muted" : "unmuted"); });
  const auto plug = AddAudioDevicePlugEventCallback([&](AudioDevicePlugEvent event, const std::string& id) {
    record((event == AudioDevicePlugEvent::Added ? "added " : "removed ") + id);
  });
  std::string next = kExample;
  next.replace(next.find("\"defaultOutput\": 41"), 19, "\"defaultOutput\": 60");
  next.replace(next.find("\"mute\": 0"), 9, "\"mute\": 1");
  next.replace(next.find("{\"number\": 52"), 1, "{\"number\": 70, \"uid\": \"Extra\", \"output\": {\"streams\": 1}}, {");
  ASSERT_TRUE(CoreAudioSim::LoadDeviceJSON(next));
  ASSERT_TRUE(CoreAudioSim::WaitForNotifications());
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(changes, (std::vector<std::string>{"added output/Extra", "default output/USB-Headset", "muted"}));
}

// A device marked as not present is left off the machine; a default on it falls to the first
// plugged-in device of that direction, or to none.
TEST_F(DeviceFile, AnUnpluggedDeviceIsNotOnTheMachine) {
  std::string text = kExample;
  Replace(text, "{\"number\": 41", "{\"number\": 41, \"present\": false");
  Replace(text, "{\"number\": 52", "{\"number\": 52, \"present\": false");
  ASSERT_TRUE(CoreAudioSim::LoadDeviceJSON(text));
  EXPECT_EQ(CoreAudioSim::Devices().size(), 1u);
  EXPECT_EQ(CoreAudioSim::DefaultDevice(Direction::Output), 60u);
  EXPECT_EQ(CoreAudioSim::DefaultDevice(Direction::Input), 60u);
  Replace(text, "\"input\": {\"streams\": 1}}]", "\"input\": {\"streams\": 0}}]");
  ASSERT_TRUE(CoreAudioSim::LoadDeviceJSON(text));
  EXPECT_EQ(CoreAudioSim::DefaultDevice(Direction::Input), 0u);
}

// The state file's text reads back as the machine it was written from.
TEST_F(DeviceFile, TheStateFileTextReadsBackAsTheSameMachine) {
  CoreAudioSim::Machine machine;
  std::string error;
  ASSERT_TRUE(CoreAudioSim::ParseDeviceFile(kExample, machine, error)) << error;
  machine.devices[0].output.dataSource->names[7] = "Headphones \"line\" out";
  machine.devices[2].output.canBeDefault = false;
  machine.devices[2].output.channels = 3;
  machine.devices[2].output.channelMutes = {true, std::nullopt, false};
  machine.devices[2].output.fixedMutes = {kAudioObjectPropertyElementMain};
  machine.devices[0].output.volume = 0.3f;
  machine.devices[2].input.channelVolumes = {0.25f, std::nullopt, 0.7f};
  CoreAudioSim::Machine again;
  ASSERT_TRUE(CoreAudioSim::ParseDeviceFile(CoreAudioSim::DeviceFileText(machine), again, error)) << error;
  EXPECT_EQ(CoreAudioSim::DeviceFileText(again), CoreAudioSim::DeviceFileText(machine));
  ASSERT_EQ(again.devices.size(), 3u);
  EXPECT_EQ(again.defaultInput, 52u);
  EXPECT_EQ(again.devices[0].transport, CoreAudioSim::FourCC("bltn"));
  EXPECT_EQ(again.devices[0].output.jack, std::optional<UInt32>(1));
  EXPECT_EQ(again.devices[0].output.mute, std::optional<bool>(false));
  EXPECT_EQ(again.devices[0].output.dataSource->names.at(7), "Headphones \"line\" out");
  EXPECT_EQ(again.devices[1].input.mute, std::optional<bool>(true));
  EXPECT_FALSE(again.devices[2].input.mute.has_value());
  EXPECT_EQ(again.devices[1].uid, std::optional<std::string>("BuiltInMicrophoneDevice"));
  EXPECT_FALSE(again.devices[2].name.has_value());
  EXPECT_FALSE(again.devices[2].output.canBeDefault);
  EXPECT_TRUE(again.devices[2].input.canBeDefault);
  EXPECT_EQ(again.devices[2].output.channels, 3u);
  EXPECT_EQ(again.devices[2].output.channelMutes, (std::vector<std::optional<bool>>{true, std::nullopt, false}));
  EXPECT_EQ(again.devices[2].output.fixedMutes.count(kAudioObjectPropertyElementMain), 1u);
  EXPECT_EQ(again.devices[0].output.volume, std::optional<Float32>(0.3f));
  EXPECT_FALSE(again.devices[0].input.volume.has_value());
  EXPECT_EQ(again.devices[2].input.channelVolumes, (std::vector<std::optional<Float32>>{0.25f, std::nullopt, 0.7f}));
  EXPECT_TRUE(again.devices[2].output.channelVolumes.empty());
}
