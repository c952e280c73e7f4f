// Machines of the simulated audio service for the microbenchmarks: `count` connected USB outputs,
// the first of them the default. Device i has the number i + 2 and the UID "bench-out-NN".
#pragma once

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "AudioDevices.h"
#include "ButtonSettings.h"
#include "SimMachine.h"
#include "SimNotifications.h"
#include "SimulatedAudioService.h"
#include "audio_json.h"

inline std::string BenchUID(int index) {
  char uid[32];
  std::snprintf(uid, sizeof uid, "bench-out-%02d", index);
  return uid;
}

inline void LoadOutputs(int count) {
  CoreAudioSim::Reset();
  for (int i = 0; i < count; ++i) {
    CoreAudioSim::DeviceSpec device = SimDevice(static_cast<AudioObjectID>(i + 2), CoreAudioSim::Direction::Output,
                                                BenchUID(i), "Halvane", "bench-model-" + std::to_string(i));
    device.name = "Bench Output " + std::to_string(i);
    device.output.mute = false;
    CoreAudioSim::AddDevice(device);
  }
  CoreAudioSim::SetDefaultDevice(CoreAudioSim::Direction::Output, 2);
  CoreAudioSim::WaitForNotifications();
}

// A key's settings with the first two outputs as complete device objects, as the host hands them
// back once the plugin has written them.
inline nlohmann::json KeySettings(DeviceMatchStrategy strategy) {
  const auto devices = Halvane::Audio::GetAudioDeviceList(Halvane::Audio::AudioDeviceDirection::Output);
  ButtonSettings settings;
  settings.direction = Halvane::Audio::AudioDeviceDirection::Output;
  settings.primary = devices.at("output/" + BenchUID(0));
  settings.secondary = devices.at("output/" + BenchUID(1));
  settings.matchStrategy = strategy;
  return nlohmann::json(settings);
}
