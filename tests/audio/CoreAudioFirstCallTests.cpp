// The HAL keeps a process's view of the machine current through notifications on the run loop
// the process names; until it names none (NULL), even plain reads can be stale. A binary of its
// own, so that the layer's first call in the process is a read, not a subscription.
#include <gtest/gtest.h>

#include "AudioDevices.h"
#include "SimMachine.h"

using namespace Halvane::Audio;
using CoreAudioSim::Direction;
using SimDevices::Device;

TEST(CoreAudioFirstCall, TheRunLoopIsSetBeforeTheLayersFirstRead) {
  CoreAudioSim::Reset();
  CoreAudioSim::AddDevice(Device(3, "Three", 1, 1));
  CoreAudioSim::AddDevice(Device(4, "Four", 1, 1));
  CoreAudioSim::SetDefaultDevice(Direction::Output, 3);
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
