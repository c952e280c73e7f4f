// The HAL keeps a process's view of the machine current through notifications on the run loop
// the process names; until it names none (NULL), even plain reads can be stale. A binary of its
// own, so that the layer's first call in the process is the one each test makes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <ostream>
#include <string>

#include "AudioDevices.h"
#include "SimMachine.h"

using namespace Halvane::Audio;
using CoreAudioSim::Direction;
using SimDevices::Device;

namespace {

void MakeMachine() {
  CoreAudioSim::Reset();
  CoreAudioSim::AddDevice(Device(3, "Three", 1, 1));
  CoreAudioSim::AddDevice(Device(4, "Four", 1, 1));
  CoreAudioSim::SetDefaultDevice(Direction::Output, 3);
  CoreAudioSim::SetElementVolume(3, Direction::Output, kAudioObjectPropertyElementMain, 0.5f);
}

}  // namespace

TEST(CoreAudioFirstCall, TheRunLoopIsSetBeforeTheLayersFirstRead) {
  MakeMachine();
  ASSERT_EQ(CoreAudioSim::RunLoopSetCount(), 0u);

  EXPECT_EQ(GetDefaultAudioDeviceID(AudioDeviceDirection::Output, AudioDeviceRole::Default), "output/Three");
  EXPECT_EQ(CoreAudioSim::RunLoopSetCount(), 1u);
  EXPECT_EQ(CoreAudioSim::NotificationRunLoop(), nullptr);

  CoreAudioSim::SetDefaultDevice(Direction::Output, 4);
  CoreAudioSim::SetMute(4, Direction::Output, true);
  CoreAudioSim::AddDevice(Device(5, "Five", 1, 0));
  EXPECT_EQ(GetDefaultAudioDeviceID(AudioDeviceDirection::Output, AudioDeviceRole::Default), "output/Four");
  EXPECT_TRUE(IsAudioDeviceMuted("output/Four"));
  EXPECT_EQ(GetAudioDeviceList(AudioDeviceDirection::Output).size(), 3u);
  EXPECT_EQ(CoreAudioSim::RunLoopSetCount(), 1u) << "once per process";
}

// Whichever function of the layer comes first, the run loop is set before any other call of the
// HAL's. Each row runs in a process of its own (a death test's child), where it is the first call.
struct FirstCall {
  const char* name;
  std::function<void()> call;
};
void PrintTo(const FirstCall& row, std::ostream* out) { *out << row.name; }

class CoreAudioFirstCalls : public testing::TestWithParam<FirstCall> {};

TEST_P(CoreAudioFirstCalls, SetTheRunLoopBeforeAnyOtherHALCall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        MakeMachine();
        try {
          GetParam().call();
        } catch (const std::exception& error) {
          std::fprintf(stderr, "the call threw: %s\n", error.what());
        }
        const std::size_t before = CoreAudioSim::CallsBeforeRunLoopSet();
        const std::size_t sets = CoreAudioSim::RunLoopSetCount();
        std::fprintf(stderr, "calls before the run loop was set: %zu, sets: %zu\n", before, sets);
        // Not exit(): the layer's threads are still running.
        std::_Exit(before == 0 && sets == 1 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "calls before the run loop was set: 0, sets: 1");
}

const FirstCall kFirstCalls[] = {
    {"GetAudioDeviceList", [] { GetAudioDeviceList(AudioDeviceDirection::Output); }},
    {"GetAudioDeviceState", [] { GetAudioDeviceState("output/Three"); }},
    {"GetDefaultAudioDeviceID",
     [] { GetDefaultAudioDeviceID(AudioDeviceDirection::Output, AudioDeviceRole::Default); }},
    {"SetDefaultAudioDeviceID",
     [] { SetDefaultAudioDeviceID(AudioDeviceDirection::Output, AudioDeviceRole::Default, "output/Four"); }},
    {"IsAudioDeviceMuted", [] { IsAudioDeviceMuted("output/Three"); }},
    {"MuteAudioDevice", [] { MuteAudioDevice("output/Three"); }},
    {"UnmuteAudioDevice", [] { UnmuteAudioDevice("output/Three"); }},
    {"GetAudioDeviceVolume", [] { GetAudioDeviceVolume("output/Three"); }},
    {"SetAudioDeviceVolume", [] { SetAudioDeviceVolume("output/Three", 0.25f); }},
    {"AddDefaultAudioDeviceChangeCallback",
     [] { AddDefaultAudioDeviceChangeCallback([](AudioDeviceDirection, AudioDeviceRole, const std::string&) {}); }},
    {"AddAudioDeviceMuteUnmuteCallback", [] { AddAudioDeviceMuteUnmuteCallback("output/Three", [](bool) {}); }},
    {"AddAudioDeviceVolumeCallback", [] { AddAudioDeviceVolumeCallback("output/Three", [](float) {}); }},
    {"AddAudioDevicePlugEventCallback",
     [] { AddAudioDevicePlugEventCallback([](AudioDevicePlugEvent, const std::string&) {}); }},
    {"AddAudioServiceConnectionCallback", [] { AddAudioServiceConnectionCallback([](bool) {}); }},
};

INSTANTIATE_TEST_SUITE_P(EveryEntry, CoreAudioFirstCalls, testing::ValuesIn(kFirstCalls),
                         [](const testing::TestParamInfo<FirstCall>& row) { return std::string(row.param.name); });
