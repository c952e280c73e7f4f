#include "SimulatedDevices.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>

#include "DeckFiles.h"
#include "EPLJSONUtils.h"
#include "HostProtocol.h"

using nlohmann::json;

namespace {

// A device is listed in a direction when it has streams there (the device file's rule).
bool HasStreams(const json& record, const char* direction) {
  const auto scope = record.find(direction);
  if (scope == record.end() || !scope->is_object()) return false;
  const auto streams = scope->find("streams");
  return streams != scope->end() && streams->is_number_unsigned() && streams->get<unsigned long long>() > 0;
}

long long Number(const json& value) { return value.is_number_integer() ? value.get<long long>() : 0; }

constexpr const char* kDirections[] = {"output", "input"};

int DirectionIndex(const std::string& direction) {
  if (direction == kDirections[0]) return 0;
  if (direction == kDirections[1]) return 1;
  return -1;
}

}  // namespace

SimulatedDevices::SimulatedDevices(const std::string& sourcePath, std::string workingPath)
    : mWorkingPath(std::move(workingPath)) {
  const auto text = ReadWholeFile(sourcePath);
  if (!text) throw std::runtime_error("cannot read the device file " + sourcePath);
  json file;
  try {
    file = EPLJSONUtils::ParseDocument(*text);
  } catch (const std::exception& error) {
    throw std::runtime_error("the device file " + sourcePath + " is not JSON: " + error.what());
  }
  if (!TakeState(*text)) throw std::runtime_error("the device file " + sourcePath + " has no \"devices\" list");
  for (const json& record : file["devices"]) {
    if (!record.is_object() || Number(record.value("number", json())) <= 1)
      throw std::runtime_error("every device in " + sourcePath + " needs a \"number\" above 1");
    mCatalogue.push_back(record);
    mLevels[Number(record["number"])] = ReadLevels(record);
  }
  Write(mDefaultOutput, mDefaultInput);
}

void SimulatedDevices::Write(long long defaultOutput, long long defaultInput) const {
  json devices = json::array();
  for (json record : mCatalogue) {
    record.erase("present");
    const long long number = record["number"].get<long long>();
    if (mUnplugged.count(number) != 0) record["present"] = false;
    const Levels& levels = mLevels.at(number);
    for (std::size_t i = 0; i < 2; ++i) {
      const auto scope = record.find(kDirections[i]);
      if (scope == record.end() || !scope->is_object()) continue;
      if (levels[i].mute) (*scope)["mute"] = *levels[i].mute;
      if (levels[i].volume) (*scope)["volume"] = *levels[i].volume;
    }
    devices.push_back(std::move(record));
  }
  json file = {{"devices", std::move(devices)}};
  if (defaultOutput != 0) file["defaultOutput"] = defaultOutput;
  if (defaultInput != 0) file["defaultInput"] = defaultInput;
  WriteFileReplacing(mWorkingPath, file.dump(2) + "\n");
}

bool SimulatedDevices::TakeState(const std::string& text) {
  json file;
  try {
    file = EPLJSONUtils::ParseDocument(text);
  } catch (const std::exception&) {
    return false;
  }
  if (!file.is_object() || !file.contains("devices") || !file["devices"].is_array()) return false;
  std::vector<Listed> listed;
  for (const json& record : file["devices"]) {
    if (!record.is_object() || record.value("present", true) == false) continue;
    listed.push_back({Number(record.value("number", json())), HasStreams(record, "output"), HasStreams(record, "input"),
                      ReadLevels(record)});
  }
  const long long output = Number(file.value("defaultOutput", json()));
  const long long input = Number(file.value("defaultInput", json()));
  const auto same = [](const Listed& a, const Listed& b) {
    return a.number == b.number && a.output == b.output && a.input == b.input && a.levels == b.levels;
  };
  if (output == mDefaultOutput && input == mDefaultInput &&
      std::equal(listed.begin(), listed.end(), mListed.begin(), mListed.end(), same))
    return false;
  mDefaultOutput = output;
  mDefaultInput = input;
  mListed = std::move(listed);
  for (const Listed& device : mListed) {
    const auto known = mLevels.find(device.number);
    if (known != mLevels.end()) known->second = device.levels;
  }
  return true;
}

json SimulatedDevices::View() const {
  json devices = json::array();
  for (const json& record : mCatalogue) {
    const long long number = record["number"].get<long long>();
    json mute = json::object();
    json volume = json::object();
    const Levels& levels = mLevels.at(number);
    for (std::size_t i = 0; i < 2; ++i) {
      if (!HasStreams(record, kDirections[i])) continue;
      if (levels[i].mute) mute[kDirections[i]] = *levels[i].mute;
      if (levels[i].volume) volume[kDirections[i]] = *levels[i].volume;
    }
    devices.push_back({{"number", number},
                       {"uid", TextMember(record, "uid")},
                       {"name", TextMember(record, "name")},
                       {"output", HasStreams(record, "output")},
                       {"input", HasStreams(record, "input")},
                       {"present", FindListed(number) != nullptr},
                       {"mute", mute},
                       {"volume", volume}});
  }
  return {{"defaults", {{"output", mDefaultOutput}, {"input", mDefaultInput}}}, {"devices", devices}};
}

bool SimulatedDevices::SetDefault(const std::string& direction, long long number) const {
  const Listed* device = FindListed(number);
  if (device == nullptr) return false;
  if (direction == "output" && device->output) {
    Write(number, mDefaultInput);
  } else if (direction == "input" && device->input) {
    Write(mDefaultOutput, number);
  } else {
    return false;
  }
  return true;
}

bool SimulatedDevices::SetPresent(long long number, bool present) {
  const bool known = std::any_of(mCatalogue.begin(), mCatalogue.end(),
                                 [number](const json& record) { return record["number"] == number; });
  if (!known) return false;
  if (present) {
    mUnplugged.erase(number);
  } else {
    mUnplugged.insert(number);
  }
  Write(mDefaultOutput, mDefaultInput);
  return true;
}

const SimulatedDevices::Listed* SimulatedDevices::FindListed(long long number) const {
  for (const Listed& device : mListed)
    if (device.number == number) return &device;
  return nullptr;
}

SimulatedDevices::Levels SimulatedDevices::ReadLevels(const json& record) {
  Levels levels;
  for (std::size_t i = 0; i < 2; ++i) {
    const auto scope = record.find(kDirections[i]);
    if (scope == record.end() || !scope->is_object()) continue;
    // The service takes 0/1 as well as false/true for a mute.
    const auto mute = scope->find("mute");
    if (mute != scope->end() && mute->is_boolean()) levels[i].mute = mute->get<bool>();
    if (mute != scope->end() && mute->is_number()) levels[i].mute = mute->get<double>() != 0;
    const auto volume = scope->find("volume");
    if (volume != scope->end() && volume->is_number()) levels[i].volume = volume->get<double>();
  }
  return levels;
}

SimulatedDevices::Level* SimulatedDevices::PluggedLevel(long long number, const std::string& direction) {
  const int index = DirectionIndex(direction);
  const Listed* device = FindListed(number);
  if (index < 0 || device == nullptr || !(index == 0 ? device->output : device->input)) return nullptr;
  return &mLevels.at(number)[static_cast<std::size_t>(index)];
}

bool SimulatedDevices::SetMute(long long number, const std::string& direction, bool muted) {
  Level* level = PluggedLevel(number, direction);
  if (level == nullptr || !level->mute) return false;
  level->mute = muted;
  Write(mDefaultOutput, mDefaultInput);
  return true;
}

bool SimulatedDevices::SetVolume(long long number, const std::string& direction, double volume) {
  Level* level = PluggedLevel(number, direction);
  if (level == nullptr || !level->volume || !std::isfinite(volume)) return false;
  level->volume = std::clamp(volume, 0.0, 1.0);
  Write(mDefaultOutput, mDefaultInput);
  return true;
}
