// Machines of the simulated audio service for the microbenchmarks: `count` connected USB outputs,
// the first of them the default (StandardMachine::Outputs).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "AudioDevices.h"
#include "ButtonSettings.h"
#include "SimMachine.h"
#include "SimNotifications.h"
#include "SimulatedAudioService.h"
#include "audio_json.h"

inline std::string BenchUID(int index) { return StandardMachine::OutputUID(index); }

inline void LoadOutputs(int count) { LoadMachine(StandardMachine::Outputs(count)); }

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
