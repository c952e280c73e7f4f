#include "DeckDevices.h"

#include <asio/post.hpp>
#include <filesystem>

#include "DeckFiles.h"
#include "HostProtocol.h"

using nlohmann::json;

DeckDevices::DeckDevices(asio::io_context& io, const std::string& devicesFile, const std::string& stateDir,
                         Handlers handlers)
    : mIo(io), mHandlers(std::move(handlers)) {
  if (devicesFile.empty()) {
    WatchSoundServer();
    return;
  }
  mDeviceFile = std::filesystem::absolute(stateDir + "/devices.json").string();
  mStateFile = std::filesystem::absolute(stateDir + "/machine.json").string();
  std::filesystem::remove(mStateFile);
  mSimulated.emplace(devicesFile, mDeviceFile);
  mStateWatch.emplace(io, mStateFile, [this] { StateFileChanged(); });
}

std::map<std::string, std::string> DeckDevices::PluginEnvironment() const {
  if (!mSimulated) return {};
  return {{"VELLORAN_SIM_AUDIO", mDeviceFile}, {"VELLORAN_SIM_STATE", mStateFile}};
}

json DeckDevices::View() const { return mSimulated ? mSimulated->View() : mSystemDevices; }

bool DeckDevices::SetDefault(const std::string& direction, long long number) const {
  return mSimulated && mSimulated->SetDefault(direction, number);
}

bool DeckDevices::SetPresent(long long number, bool present) {
  return mSimulated && mSimulated->SetPresent(number, present);
}

bool DeckDevices::SetMute(long long number, const std::string& direction, bool muted) {
  return mSimulated && mSimulated->SetMute(number, direction, muted);
}

bool DeckDevices::SetVolume(long long number, const std::string& direction, double volume) {
  return mSimulated && mSimulated->SetVolume(number, direction, volume);
}

// The simulated service wrote its machine after a change, whoever made it.
void DeckDevices::StateFileChanged() {
  const auto text = ReadWholeFile(mStateFile);
  if (text && mSimulated->TakeState(*text)) mHandlers.changed();
}

void DeckDevices::WatchSoundServer() {
  mSystemDevices = {{"system", true}, {"defaults", {{"output", ""}, {"input", ""}}}, {"devices", json::array()}};
#ifdef VELLORAN_DECK_SOUND_SERVER
  using namespace Halvane::Audio;
  const auto ask = [this] { asio::post(mIo, [this] { mHandlers.askDeviceList(); }); };
  try {
    mDefaultWatch = AddDefaultAudioDeviceChangeCallback(
        [ask](AudioDeviceDirection, AudioDeviceRole, const std::string&) { ask(); });
    mPlugWatch = AddAudioDevicePlugEventCallback([ask](AudioDevicePlugEvent, const std::string&) { ask(); });
  } catch (const std::exception& error) {
    mHandlers.log(std::string("cannot follow the sound server: ") + error.what());
  }
#endif
}

void DeckDevices::TakeDeviceList(const json& list) {
  if (mSimulated) return;
  json devices = json::array();
  for (const char* direction : {"output", "input"}) {
    const auto members = list.find(std::string(direction) + "Devices");
    if (members == list.end() || !members->is_object()) continue;
    for (const auto& [id, device] : members->items()) {
      devices.push_back({{"id", id},
                         {"name", TextMember(device, "displayName")},
                         {"direction", direction},
                         {"state", TextMember(device, "state")}});
    }
  }
  json defaults = {{"output", ""}, {"input", ""}};
#ifdef VELLORAN_DECK_SOUND_SERVER
  using namespace Halvane::Audio;
  try {
    defaults["output"] = GetDefaultAudioDeviceID(AudioDeviceDirection::Output, AudioDeviceRole::Default);
    defaults["input"] = GetDefaultAudioDeviceID(AudioDeviceDirection::Input, AudioDeviceRole::Default);
  } catch (const std::exception&) {
  }
#endif
  json view = {{"system", true}, {"defaults", defaults}, {"devices", devices}};
  if (view == mSystemDevices) return;
  mSystemDevices = std::move(view);
  mHandlers.changed();
}
