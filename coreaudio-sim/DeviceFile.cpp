#include "DeviceFile.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <set>
#include <stdexcept>

namespace CoreAudioSim {
namespace {

using nlohmann::json;

// A fault in the file, with the path of the member at fault.
class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void Fail(const std::string& where, const std::string& what) { throw FileError(where + ": " + what); }

UInt32 ReadUInt32(const json& value, const std::string& where,
                  UInt32 most = std::numeric_limits<UInt32>::max()) {
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() > most) {
    Fail(where, "expected an integer from 0 to " + std::to_string(most));
  }
  return static_cast<UInt32>(value.get<std::uint64_t>());
}

// Streams and channels: what the service lays out for each (its stream configuration, one mute
// and volume per channel), so a count far beyond any device's is refused, not allocated.
constexpr UInt32 kMostStreams = 256;
constexpr UInt32 kMostChannels = 1024;

Float32 ReadVolume(const json& value, const std::string& where) {
  if (!value.is_number() || value.get<double>() < 0.0 || value.get<double>() > 1.0) {
    Fail(where, "expected a number from 0 to 1");
  }
  return static_cast<Float32>(value.get<double>());
}

std::string ReadString(const json& value, const std::string& where) {
  if (!value.is_string()) Fail(where, "expected a string");
  return value.get<std::string>();
}

const json* Member(const json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> OptionalString(const json& object, const char* key, const std::string& where) {
  const json* value = Member(object, key);
  if (value == nullptr) return std::nullopt;
  return ReadString(*value, where + "." + key);
}

DataSources ReadDataSources(const json& value, const std::string& where) {
  if (!value.is_object()) Fail(where, "expected an object");
  DataSources sources;
  const json* current = Member(value, "current");
  if (current == nullptr) Fail(where, "\"current\" is missing");
  sources.current = ReadUInt32(*current, where + ".current");
  if (const json* names = Member(value, "names")) {
    if (!names->is_object()) Fail(where + ".names", "expected an object");
    for (const auto& [key, name] : names->items()) {
      const std::string at = where + ".names." + key;
      if (key.empty() || key.size() > 10 || key.find_first_not_of("0123456789") != std::string::npos ||
          std::stoull(key) > std::numeric_limits<UInt32>::max()) {
        Fail(at, "a data-source ID must be a decimal integer from 0 to 4294967295");
      }
      sources.names[static_cast<UInt32>(std::stoull(key))] = ReadString(name, at);
    }
  }
  return sources;
}

ScopeSpec ReadScope(const json& value, const std::string& where) {
  if (!value.is_object()) Fail(where, "expected an object");
  ScopeSpec scope;
  if (const json* streams = Member(value, "streams")) scope.streams = ReadUInt32(*streams, where + ".streams", kMostStreams);
  if (const json* jack = Member(value, "jack")) scope.jack = ReadUInt32(*jack, where + ".jack");
  if (const json* mute = Member(value, "mute")) {
    if (mute->is_boolean()) {
      scope.mute = mute->get<bool>();
    } else {
      scope.mute = ReadUInt32(*mute, where + ".mute") != 0;
    }
  }
  if (const json* source = Member(value, "dataSource")) scope.dataSource = ReadDataSources(*source, where + ".dataSource");
  if (const json* canBeDefault = Member(value, "canBeDefault")) {
    if (!canBeDefault->is_boolean()) Fail(where + ".canBeDefault", "expected true or false");
    scope.canBeDefault = canBeDefault->get<bool>();
  }
  if (const json* channels = Member(value, "channels")) scope.channels = ReadUInt32(*channels, where + ".channels", kMostChannels);
  if (const json* mutes = Member(value, "channelMute")) {
    if (!mutes->is_array()) Fail(where + ".channelMute", "expected an array");
    for (std::size_t i = 0; i < mutes->size(); ++i) {
      const json& mute = (*mutes)[i];
      const std::string at = where + ".channelMute[" + std::to_string(i) + "]";
      if (mute.is_null()) {
        scope.channelMutes.emplace_back();
      } else if (mute.is_boolean()) {
        scope.channelMutes.emplace_back(mute.get<bool>());
      } else {
        scope.channelMutes.emplace_back(ReadUInt32(mute, at) != 0);
      }
    }
  }
  if (const json* volume = Member(value, "volume")) scope.volume = ReadVolume(*volume, where + ".volume");
  if (const json* volumes = Member(value, "channelVolume")) {
    if (!volumes->is_array()) Fail(where + ".channelVolume", "expected an array");
    for (std::size_t i = 0; i < volumes->size(); ++i) {
      const json& volume = (*volumes)[i];
      if (volume.is_null()) {
        scope.channelVolumes.emplace_back();
      } else {
        scope.channelVolumes.emplace_back(ReadVolume(volume, where + ".channelVolume[" + std::to_string(i) + "]"));
      }
    }
  }
  if (const json* settable = Member(value, "muteSettable")) {
    if (!settable->is_boolean()) Fail(where + ".muteSettable", "expected true or false");
    if (!settable->get<bool>()) scope.fixedMutes.insert(kAudioObjectPropertyElementMain);
  }
  return scope;
}

DeviceSpec ReadDevice(const json& value, const std::string& where) {
  if (!value.is_object()) Fail(where, "expected an object");
  DeviceSpec device;
  const json* number = Member(value, "number");
  if (number == nullptr) Fail(where, "\"number\" is missing");
  device.number = ReadUInt32(*number, where + ".number");
  if (device.number <= kAudioObjectSystemObject) Fail(where + ".number", "must be above 1");
  device.uid = OptionalString(value, "uid", where);
  device.name = OptionalString(value, "name", where);
  device.manufacturer = OptionalString(value, "manufacturer", where);
  device.modelUID = OptionalString(value, "modelUID", where);
  if (const json* transport = Member(value, "transport")) {
    const std::string code = ReadString(*transport, where + ".transport");
    if (code.size() != 4) Fail(where + ".transport", "expected a four-character code");
    char packed[5] = {code[0], code[1], code[2], code[3], '\0'};
    device.transport = FourCC(packed);
  }
  if (const json* output = Member(value, "output")) device.output = ReadScope(*output, where + ".output");
  if (const json* input = Member(value, "input")) device.input = ReadScope(*input, where + ".input");
  return device;
}

}  // namespace

bool ParseDeviceFile(const std::string& text, Machine& machine, std::string& error) {
  try {
    const json root = json::parse(text, nullptr, true, false);
    if (!root.is_object()) Fail("file", "expected an object");
    Machine parsed;
    std::set<AudioObjectID> unplugged;
    if (const json* devices = Member(root, "devices")) {
      if (!devices->is_array()) Fail("devices", "expected an array");
      std::set<AudioObjectID> numbers;
      for (std::size_t i = 0; i < devices->size(); ++i) {
        const std::string where = "devices[" + std::to_string(i) + "]";
        DeviceSpec device = ReadDevice((*devices)[i], where);
        if (!numbers.insert(device.number).second) Fail(where + ".number", "used by an earlier device");
        const json* present = Member((*devices)[i], "present");
        if (present != nullptr && !present->is_boolean()) Fail(where + ".present", "expected true or false");
        if (present != nullptr && !present->get<bool>()) {
          unplugged.insert(device.number);
        } else {
          parsed.devices.push_back(std::move(device));
        }
      }
    }
    // A default on an unplugged device falls to the first plugged-in one of that direction, as
    // when the device is pulled out.
    const auto readDefault = [&](const char* key, Direction direction) -> AudioObjectID {
      const json* value = Member(root, key);
      if (value == nullptr) return kAudioObjectUnknown;
      const AudioObjectID number = ReadUInt32(*value, key);
      if (number == kAudioObjectUnknown) return number;
      for (const DeviceSpec& device : parsed.devices) {
        if (device.number == number) return number;
      }
      if (unplugged.count(number) == 0) Fail(key, "names no device of the file");
      for (const DeviceSpec& device : parsed.devices) {
        if (device.Scope(direction).streams > 0) return device.number;
      }
      return kAudioObjectUnknown;
    };
    parsed.defaultOutput = readDefault("defaultOutput", Direction::Output);
    parsed.defaultInput = readDefault("defaultInput", Direction::Input);
    machine = std::move(parsed);
    return true;
  } catch (const json::exception& e) {
    error = e.what();
  } catch (const FileError& e) {
    error = e.what();
  }
  return false;
}

}  // namespace CoreAudioSim
