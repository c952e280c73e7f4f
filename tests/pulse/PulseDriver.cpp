#include "PulseDriver.h"

#include <algorithm>
#include <cctype>
#include <gtest/gtest.h>
#include <sstream>
#include <cmath>

#include <pulse/volume.h>

#include "DeviceID.h"
#include "PulseConnection.h"
#include "SoundServer.h"

using Halvane::Audio::AudioDeviceDirection;

namespace {

constexpr const char* kPlugPrefix = "velloran_plug_";

std::string NameOf(const std::string& id) { return Halvane::Audio::SplitDeviceID(id).uid; }

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

bool Listed(AudioDeviceDirection direction, const std::string& name) {
  const auto names = ServerEndpointNames(direction);
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A plugged device's sink and source names (one namespace on PulseAudio, so they differ).
std::string PlugName(const std::string& name, AudioDeviceDirection direction) {
  std::string base = kPlugPrefix;
  for (char c : name) base += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return direction == AudioDeviceDirection::Input ? base + "_input" : base;
}

const char* Word(AudioDeviceDirection direction) {
  return direction == AudioDeviceDirection::Input ? "source" : "sink";
}

}  // namespace

std::vector<std::string> ServerEndpointNames(AudioDeviceDirection direction) {
  std::vector<std::string> names;
  std::istringstream lines(Pactl({"list", "short", direction == AudioDeviceDirection::Input ? "sources" : "sinks"}).out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string index, name;
    if (fields >> index >> name) names.push_back(name);
  }
  return names;
}

std::string LoadNullDevice(AudioDeviceDirection direction, const std::string& name, const std::string& properties) {
  std::vector<std::string> args;
  const std::string description = "device.description=\"" + name + "\"";
  if (direction == AudioDeviceDirection::Output) {
    args = {"load-module", "module-null-sink", "sink_name=" + name,
            "sink_properties='" + description + " " + properties + "'"};
  } else if (TestServerKind() == ServerKind::PipeWire) {
    // PipeWire's null sink module makes a source when asked for that media class.
    args = {"load-module", "module-null-sink", "sink_name=" + name,
            "sink_properties='media.class=Audio/Source/Virtual " + description + " " + properties + "'"};
  } else {
    args = {"load-module", "module-null-source", "source_name=" + name, "description=" + name};
  }
  const CommandResult loaded = Pactl(args);
  if (loaded.status != 0) return "";
  if (!WaitUntil([&] { return Listed(direction, name); })) return "";
  return Trimmed(loaded.out);
}

bool UnloadModule(const std::string& index) { return Pactl({"unload-module", index}).status == 0; }

std::string PulseDriver::Name() const {
  return TestServerKind() == ServerKind::PipeWire ? "PipeWire" : "PulseAudio";
}

void PulseDriver::Reset() {
  RequireSoundServer();
  if (testing::Test::IsSkipped() || testing::Test::HasFatalFailure()) return;
  // Devices a test before this one left plugged in (a crashed run).
  std::istringstream modules(Pactl({"list", "short", "modules"}).out);
  std::string line;
  while (std::getline(modules, line)) {
    if (line.find(std::string("_name=") + kPlugPrefix) != std::string::npos) UnloadModule(line.substr(0, line.find('\t')));
  }
  for (const auto direction : {AudioDeviceDirection::Output, AudioDeviceDirection::Input}) {
    for (const auto& id : KnownDevices(direction)) {
      SetMuteElsewhere(id, false);
      SetVolumeElsewhere(id, {1.0f});
    }
    SetDefaultElsewhere(direction, KnownDevices(direction).front());
  }
  // The one reach into the backend. Its reads come from a picture that the server's change events
  // bring up to date a moment after each change, and a test must start from the machine made here,
  // not from what an earlier test in this process left in the picture. Waiting for that through the
  // layer's reads would lean on what the tests check; Sync only waits until the server's events up
  // to now have been handled, and a layer that handles them wrongly still shows it.
  SyncWithLayer();
}

void SyncWithLayer() { Halvane::Audio::Pulse::Connection::Instance().Sync(); }

void PulseDriver::TearDown() {
  while (!mModules.empty()) UnplugDevice(mModules.begin()->first);
}

std::vector<std::string> PulseDriver::KnownDevices(AudioDeviceDirection direction) {
  if (direction == AudioDeviceDirection::Input) return {"input/velloran_input_1", "input/velloran_input_2"};
  return {"output/velloran_output_1", "output/velloran_output_2"};
}

std::vector<std::string> PulseDriver::PlugDevice(const std::string& name, bool input, bool output) {
  std::vector<std::string> ids;
  for (const auto direction : {AudioDeviceDirection::Input, AudioDeviceDirection::Output}) {
    if (!(direction == AudioDeviceDirection::Input ? input : output)) continue;
    const std::string endpoint = PlugName(name, direction);
    const std::string module = LoadNullDevice(direction, endpoint);
    EXPECT_FALSE(module.empty()) << "could not load a null " << Word(direction) << " " << endpoint;
    if (module.empty()) continue;
    mModules[name].push_back(module);
    ids.push_back(Halvane::Audio::MakeDeviceID(direction, endpoint));
  }
  return ids;
}

void PulseDriver::UnplugDevice(const std::string& name) {
  auto it = mModules.find(name);
  if (it == mModules.end()) return;
  for (const auto& module : it->second) UnloadModule(module);
  mModules.erase(it);
  for (const auto direction : {AudioDeviceDirection::Input, AudioDeviceDirection::Output}) {
    const std::string endpoint = PlugName(name, direction);
    EXPECT_TRUE(WaitUntil([&] { return !Listed(direction, endpoint); })) << endpoint << " stays listed";
  }
}

void PulseDriver::SetDefaultElsewhere(AudioDeviceDirection direction, const std::string& id) {
  const std::string verb = std::string("set-default-") + Word(direction);
  if (Pactl({verb, NameOf(id)}).status != 0) return;
  // PipeWire's session manager applies a chosen default a moment later. The layer is not asked:
  // whether it follows is for the test to find out.
  WaitUntil([&] { return DefaultElsewhere(direction) == id; });
}

std::string PulseDriver::DefaultElsewhere(AudioDeviceDirection direction) {
  const std::string verb = std::string("get-default-") + Word(direction);
  return Halvane::Audio::MakeDeviceID(direction, Trimmed(Pactl({verb}).out));
}

void PulseDriver::SetMuteElsewhere(const std::string& id, bool muted) {
  const bool input = Halvane::Audio::DeviceIDDirection(id) == AudioDeviceDirection::Input;
  if (Pactl({input ? "set-source-mute" : "set-sink-mute", NameOf(id), muted ? "1" : "0"}).status != 0) return;
  WaitUntil([&] { return MuteElsewhere(id) == muted; });
}

bool PulseDriver::MuteElsewhere(const std::string& id) {
  const bool input = Halvane::Audio::DeviceIDDirection(id) == AudioDeviceDirection::Input;
  return Pactl({input ? "get-source-mute" : "get-sink-mute", NameOf(id)}).out.find("yes") != std::string::npos;
}

// pactl takes raw volumes, 65536 for full, one per channel or one for all.
void PulseDriver::SetVolumeElsewhere(const std::string& id, const std::vector<float>& channels) {
  const bool input = Halvane::Audio::DeviceIDDirection(id) == AudioDeviceDirection::Input;
  std::vector<std::string> args = {input ? "set-source-volume" : "set-sink-volume", NameOf(id)};
  for (const float channel : channels) args.push_back(std::to_string(std::lround(channel * PA_VOLUME_NORM)));
  if (Pactl(args).status != 0) return;
  WaitUntil([&] {
    const std::vector<float> now = VolumeElsewhere(id);
    if (now.empty()) return false;
    for (std::size_t i = 0; i < now.size(); ++i) {
      const float wanted = channels.size() == 1 ? channels[0] : channels.at(std::min(i, channels.size() - 1));
      if (std::fabs(now[i] - wanted) > 0.002f) return false;
    }
    return true;
  });
}

// "Volume: front-left: 65536 / 100% / 0.00 dB,   front-right: ..."
std::vector<float> PulseDriver::VolumeElsewhere(const std::string& id) {
  const bool input = Halvane::Audio::DeviceIDDirection(id) == AudioDeviceDirection::Input;
  const std::string out = Pactl({input ? "get-source-volume" : "get-sink-volume", NameOf(id)}).out;
  std::vector<float> channels;
  const std::string firstLine = out.substr(0, out.find('\n'));
  for (std::size_t colon = firstLine.find(": "); colon != std::string::npos; colon = firstLine.find(": ", colon + 1)) {
    std::istringstream field(firstLine.substr(colon + 2));
    unsigned long raw = 0;
    std::string slash;
    if (field >> raw >> slash && slash == "/") channels.push_back(static_cast<float>(raw) / PA_VOLUME_NORM);
  }
  return channels;
}

// The private servers' null sinks and sources are stereo.
std::vector<std::string> PulseDriver::ChannelVolumeEndpoints() {
  std::vector<std::string> ids = KnownDevices(AudioDeviceDirection::Output);
  for (const auto& id : KnownDevices(AudioDeviceDirection::Input)) ids.push_back(id);
  return ids;
}

AudioBackendParam PulseBackendParam() {
  return {"LibPulse", [] { return std::make_unique<PulseDriver>(); }};
}
