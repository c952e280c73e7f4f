#include "SimulatedDevices.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "DeckFiles.h"

using nlohmann::json;

namespace {

std::string Text(const json& object, const char* member) {
  const auto it = object.find(member);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const json& Scope(const json& record, const std::string& direction) {
  static const json none = json::object();
  const auto it = record.find(direction);
  return it != record.end() && it->is_object() ? *it : none;
}

}  // namespace

SimulatedDevices::SimulatedDevices(const std::string& sourcePath) {
  std::ifstream in(sourcePath);
  if (!in) throw std::runtime_error("cannot read the device file " + sourcePath);
  const json file = json::parse(in);
  if (!file.is_object() || !file.contains("devices") || !file["devices"].is_array())
    throw std::runtime_error("the device file " + sourcePath + " has no \"devices\" list");
  for (const json& record : file["devices"]) {
    if (!record.is_object() || !record.contains("number") || !record["number"].is_number_integer())
      throw std::runtime_error("every device in " + sourcePath + " needs an integer \"number\"");
    mDevices.push_back(Device{record, true});
  }
  mDefaultOutput = file.value("defaultOutput", 0LL);
  mDefaultInput = file.value("defaultInput", 0LL);
}

void SimulatedDevices::Write(const std::string& path) const {
  json file = json::object();
  if (mDefaultOutput != 0) file["defaultOutput"] = mDefaultOutput;
  if (mDefaultInput != 0) file["defaultInput"] = mDefaultInput;
  json devices = json::array();
  for (const Device& device : mDevices)
    if (device.present) devices.push_back(device.record);
  file["devices"] = std::move(devices);
  WriteFileReplacing(path, file.dump(2) + "\n");
}

json SimulatedDevices::View() const {
  json devices = json::array();
  for (const Device& device : mDevices) {
    devices.push_back({{"number", device.record["number"]},
                       {"uid", Text(device.record, "uid")},
                       {"name", Text(device.record, "name")},
                       {"output", HasDirection(device, "output")},
                       {"input", HasDirection(device, "input")},
                       {"present", device.present}});
  }
  return {{"defaults", {{"output", mDefaultOutput}, {"input", mDefaultInput}}}, {"devices", devices}};
}

bool SimulatedDevices::SetDefault(const std::string& direction, long long number) {
  if (direction != "output" && direction != "input") return false;
  const Device* device = Find(number);
  if (device == nullptr || !device->present || !HasDirection(*device, direction)) return false;
  DefaultOf(direction) = number;
  return true;
}

bool SimulatedDevices::SetPresent(long long number, bool present) {
  auto it = std::find_if(mDevices.begin(), mDevices.end(),
                         [number](const Device& d) { return d.record["number"] == number; });
  if (it == mDevices.end()) return false;
  it->present = present;
  for (const std::string direction : {"output", "input"}) {
    long long& current = DefaultOf(direction);
    const Device* chosen = Find(current);
    if (chosen != nullptr && chosen->present) continue;
    current = 0;
    for (const Device& device : mDevices) {
      if (device.present && HasDirection(device, direction)) {
        current = device.record["number"].get<long long>();
        break;
      }
    }
  }
  return true;
}

bool SimulatedDevices::NoteDefault(const std::string& deviceID) {
  const Device* device = FindByID(deviceID);
  if (device == nullptr) return false;
  const std::string direction = deviceID.substr(0, deviceID.find('/'));
  const long long number = device->record["number"].get<long long>();
  long long& current = DefaultOf(direction);
  if (current == number) return false;
  current = number;
  return true;
}

std::string SimulatedDevices::Resolve(const json& device, const std::string& direction,
                                      const std::string& matchStrategy) const {
  const std::string id = device.is_string() ? device.get<std::string>() : (device.is_object() ? Text(device, "id") : "");
  if (id.empty() || matchStrategy != "Fuzzy") return id;
  const Device* saved = FindByID(id);
  if (saved != nullptr && IsConnected(*saved, direction)) return id;
  if (!device.is_object()) return id;
  // The first present device of the direction, in ID order, with the same names.
  std::string match;
  for (const Device& candidate : mDevices) {
    if (!candidate.present || !HasDirection(candidate, direction)) continue;
    if (InterfaceName(candidate) != Text(device, "interfaceName") ||
        EndpointName(candidate, direction) != Text(device, "endpointName"))
      continue;
    const std::string candidateID = direction + "/" + Text(candidate.record, "uid");
    if (match.empty() || candidateID < match) match = candidateID;
  }
  return match.empty() ? id : match;
}

const SimulatedDevices::Device* SimulatedDevices::Find(long long number) const {
  for (const Device& device : mDevices)
    if (device.record["number"] == number) return &device;
  return nullptr;
}

const SimulatedDevices::Device* SimulatedDevices::FindByID(const std::string& deviceID) const {
  const auto slash = deviceID.find('/');
  if (slash == std::string::npos) return nullptr;
  const std::string direction = deviceID.substr(0, slash);
  const std::string uid = deviceID.substr(slash + 1);
  if (direction != "output" && direction != "input") return nullptr;
  for (const Device& device : mDevices)
    if (device.present && HasDirection(device, direction) && Text(device.record, "uid") == uid) return &device;
  return nullptr;
}

bool SimulatedDevices::HasDirection(const Device& device, const std::string& direction) {
  const json& scope = Scope(device.record, direction);
  const auto streams = scope.find("streams");
  return streams != scope.end() && streams->is_number_integer() && streams->get<long long>() > 0;
}

bool SimulatedDevices::IsConnected(const Device& device, const std::string& direction) {
  if (Text(device.record, "transport") == "bltn") return true;
  const json& scope = Scope(device.record, direction);
  const auto jack = scope.find("jack");
  return jack == scope.end() || !jack->is_number_integer() || jack->get<long long>() != 0;
}

std::string SimulatedDevices::InterfaceName(const Device& device) {
  return Text(device.record, "manufacturer") + "/" + Text(device.record, "modelUID");
}

std::string SimulatedDevices::EndpointName(const Device& device, const std::string& direction) {
  const json& source = Scope(Scope(device.record, direction), "dataSource");
  const auto current = source.find("current");
  if (current == source.end() || !current->is_number_integer()) return {};
  return Text(Scope(source, "names"), std::to_string(current->get<long long>()).c_str());
}

long long& SimulatedDevices::DefaultOf(const std::string& direction) {
  return direction == "input" ? mDefaultInput : mDefaultOutput;
}
