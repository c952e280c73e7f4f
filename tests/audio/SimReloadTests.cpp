// The simulated service started from the environment's device file and reloaded on SIGHUP. A binary
// of its own: the service reads the environment on its first use, which must be in this test.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "AudioDevices.h"
#include "CallRecorder.h"
#include "SimulatedAudioService.h"
#include "StateFile.h"

using namespace Halvane::Audio;

namespace {

// The stream closes when the function returns, so the whole text is in the file before a caller
// goes on to send the signal.
void Write(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::trunc);
  file << text;
}

// A file that cannot be opened reads as an empty string.
std::string Read(const std::string& path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

const char* const kFirst = R"({"defaultOutput": 41, "devices": [
  {"number": 41, "uid": "Speakers", "output": {"streams": 1, "mute": 0}},
  {"number": 42, "uid": "Headphones", "output": {"streams": 1}}]})";

// Differs from kFirst in one way for each recorder of the test: the default moves from 41 to 42,
// the mute of 41 goes from 0 to 1, and device 43 is new.
const char* const kSecond = R"({"defaultOutput": 42, "devices": [
  {"number": 41, "uid": "Speakers", "output": {"streams": 1, "mute": 1}},
  {"number": 42, "uid": "Headphones", "output": {"streams": 1}},
  {"number": 43, "uid": "Microphone", "input": {"streams": 1}}]})";

}  // namespace

TEST(SimReload, StartsFromTheEnvironmentsFileAndReloadsItOnHangup) {
  // The process number keeps two runs at the same time from sharing a file.
  const std::string path = testing::TempDir() + "velloran-sim-reload-" + std::to_string(getpid()) + ".json";
  Write(path, kFirst);
  const std::string state = path + ".state";
  // Both variables must be set before the first audio call below, because the service reads them
  // only once.
  ASSERT_EQ(setenv(CoreAudioSim::kDeviceFileVariable, path.c_str(), 1), 0);
  ASSERT_EQ(setenv(CoreAudioSim::kStateFileVariable, state.c_str(), 1), 0);

  EXPECT_EQ(GetDefaultAudioDeviceID(AudioDeviceDirection::Output, AudioDeviceRole::Default), "output/Speakers");
  EXPECT_EQ(GetAudioDeviceList(AudioDeviceDirection::Output).size(), 2u);
  CallRecorder<DefaultChange> defaults;
  CallRecorder<bool> mute;
  CallRecorder<PlugEvent> plug;
  // Recording starts while the machine of kFirst is still in place, so the changes made by the
  // reload are the ones that arrive.
  const auto defaultsHandle = RecordDefaultChanges(defaults);
  const auto muteHandle = RecordMute(mute, "output/Speakers");
  const auto plugHandle = RecordPlugEvents(plug);

  Write(path, kSecond);
  ASSERT_EQ(kill(getpid(), SIGHUP), 0);
  EXPECT_TRUE(defaults.WaitForCall({AudioDeviceDirection::Output, AudioDeviceRole::Default, "output/Headphones"}));
  EXPECT_TRUE(mute.WaitForCall(true));
  EXPECT_TRUE(plug.WaitForCall(Added("input/Microphone")));
  ASSERT_TRUE(CoreAudioSim::WaitForReloads(1));
  // The state file follows every change, in the device file's format.
  CoreAudioSim::Machine machine;
  std::string error;
  ASSERT_TRUE(CoreAudioSim::ParseDeviceFile(Read(state), machine, error)) << error;
  EXPECT_EQ(machine.defaultOutput, 42u);
  EXPECT_EQ(machine.devices.size(), 3u);
  // The state file is read right after this call without a wait, so the test also demands that the
  // change is written by the time the call returns.
  SetDefaultAudioDeviceID(AudioDeviceDirection::Output, AudioDeviceRole::Default, "output/Speakers");
  ASSERT_TRUE(CoreAudioSim::ParseDeviceFile(Read(state), machine, error)) << error;
  EXPECT_EQ(machine.defaultOutput, 41u);

  // A broken file is reported and the machine stays.
  Write(path, "{\"devices\": 3}");
  // Capturing starts before the signal and ends after the second reload has been counted, so the
  // report falls in between.
  testing::internal::CaptureStderr();
  ASSERT_EQ(kill(getpid(), SIGHUP), 0);
  ASSERT_TRUE(CoreAudioSim::WaitForReloads(2));
  const std::string report = testing::internal::GetCapturedStderr();
  EXPECT_NE(report.find(path), std::string::npos) << report;
  // Device 43 is still there and the default is 41, although the last good device file named 42:
  // the live machine was kept, not loaded again.
  EXPECT_EQ(CoreAudioSim::Devices().size(), 3u);
  EXPECT_EQ(GetDefaultAudioDeviceID(AudioDeviceDirection::Output, AudioDeviceRole::Default), "output/Speakers");
  // The machine was parsed before the broken reload, so equal text means that the reload left the
  // state file as it was.
  EXPECT_EQ(Read(state), CoreAudioSim::DeviceFileText(machine));
  std::remove(path.c_str());
  std::remove(state.c_str());
}
