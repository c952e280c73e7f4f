#include "VelloranStreamDeckPlugin.h"

#include <utility>
#include <vector>

#include "EPLJSONUtils.h"
#include "ESDConnectionManager.h"
#include "audio_json.h"

using namespace Halvane::Audio;

namespace {

// Must match the set action's identifier in the plugin's manifest; every other action toggles.
const char* const gSetActionID = "com.halvane.velloran.set";

bool IsSetAction(const std::string& action) {
  return action == gSetActionID;
}

// Completes a device saved by ID alone from the present devices of its direction. A record with a
// display name counts as complete and is never refreshed.
bool FillAudioDeviceInfo(AudioDeviceInfo& device) {
  if (device.id.empty() || !device.displayName.empty()) {
    return false;
  }
  const auto devices = GetAudioDeviceList(device.direction);
  const auto it = devices.find(device.id);
  if (it == devices.end()) {
    return false;
  }
  device = it->second;
  return true;
}

}  // namespace

VelloranStreamDeckPlugin::VelloranStreamDeckPlugin() {
  mCallbackHandle = AddDefaultAudioDeviceChangeCallback(
      [this](AudioDeviceDirection direction, AudioDeviceRole role, const std::string& defaultDeviceID) {
        OnDefaultDeviceChanged(direction, role, defaultDeviceID);
      });
}

VelloranStreamDeckPlugin::~VelloranStreamDeckPlugin() {
  // End the subscription (waiting for a notification in flight) before the registry goes.
  mCallbackHandle = DefaultChangeCallbackHandle();
}

void VelloranStreamDeckPlugin::DidReceiveGlobalSettings(const nlohmann::json&) {}

void VelloranStreamDeckPlugin::DidReceiveSettings(const std::string& inAction, const std::string& inContext,
                                                  const nlohmann::json& inPayload,
                                                  const std::string& inDeviceID) {
  WillAppearForAction(inAction, inContext, inPayload, inDeviceID);
}

void VelloranStreamDeckPlugin::KeyDownForAction(const std::string&, const std::string&, const nlohmann::json&,
                                                const std::string&) {}

void VelloranStreamDeckPlugin::KeyUpForAction(const std::string& inAction, const std::string& inContext,
                                              const nlohmann::json& inPayload, const std::string&) {
  std::scoped_lock lock(mMutex);
  if (!inPayload.is_object() || !inPayload.contains("settings")) {
    return;
  }
  Button& button = mButtons[inContext];
  ButtonSettings settings;
  from_json(inPayload.at("settings"), settings);
  button.settings = std::move(settings);
  FillButtonDeviceInfo(inContext);

  const int state = EPLJSONUtils::GetIntByName(inPayload, "state", 0);
  const bool isSetAction = IsSetAction(inAction);
  const std::string target =
      state != 0 || isSetAction ? button.settings.VolatilePrimaryID() : button.settings.VolatileSecondaryID();
  if (target.empty()) {
    return;
  }
  if (GetAudioDeviceState(target) != AudioDeviceState::Connected) {
    if (isSetAction) {
      mConnectionManager->SetState(1, inContext);
    }
    mConnectionManager->ShowAlertForContext(inContext);
    return;
  }
  const auto direction = button.settings.direction;
  const auto role = button.settings.role;
  if (!isSetAction) {
    SetDefaultAudioDeviceID(direction, role, target);
    return;
  }
  if (GetDefaultAudioDeviceID(direction, role) == target) {
    mConnectionManager->SetState(state, inContext);
  } else {
    SetDefaultAudioDeviceID(direction, role, target);
  }
}

void VelloranStreamDeckPlugin::WillAppearForAction(const std::string& inAction, const std::string& inContext,
                                                   const nlohmann::json& inPayload, const std::string&) {
  std::scoped_lock lock(mMutex);
  Button& button = mButtons[inContext];
  button = Button{inAction, inContext, ButtonSettings()};
  if (!inPayload.is_object() || !inPayload.contains("settings")) {
    return;
  }
  ButtonSettings settings;
  from_json(inPayload.at("settings"), settings);
  button.settings = std::move(settings);
  UpdateState(inContext, "");
  FillButtonDeviceInfo(inContext);
}

void VelloranStreamDeckPlugin::WillDisappearForAction(const std::string&, const std::string& inContext,
                                                      const nlohmann::json&, const std::string&) {
  std::scoped_lock lock(mMutex);
  mButtons.erase(inContext);
}

void VelloranStreamDeckPlugin::DeviceDidConnect(const std::string&, const nlohmann::json&) {}

void VelloranStreamDeckPlugin::DeviceDidDisconnect(const std::string&) {}

void VelloranStreamDeckPlugin::SendToPlugin(const std::string& inAction, const std::string& inContext,
                                            const nlohmann::json& inPayload, const std::string&) {
  const std::string event = EPLJSONUtils::GetStringByName(inPayload, "event", "");
  if (event != "getDeviceList") {
    return;
  }
  const auto outputDevices = GetAudioDeviceList(AudioDeviceDirection::Output);
  const auto inputDevices = GetAudioDeviceList(AudioDeviceDirection::Input);
  nlohmann::json answer = nlohmann::json::object();
  answer["event"] = event;
  answer["outputDevices"] = outputDevices;
  answer["inputDevices"] = inputDevices;
  mConnectionManager->SendToPropertyInspector(inAction, inContext, answer);
}

VelloranStreamDeckPlugin::KeyDisplay VelloranStreamDeckPlugin::DisplayFor(const Button& button,
                                                                         const std::string& defaultDeviceID) {
  const std::string currentDefault =
      defaultDeviceID.empty() ? GetDefaultAudioDeviceID(button.settings.direction, button.settings.role)
                              : defaultDeviceID;
  const std::string primaryID = button.settings.VolatilePrimaryID();
  if (IsSetAction(button.action)) {
    return {false, currentDefault == primaryID ? 0 : 1};
  }
  if (currentDefault == primaryID) {
    return {false, 0};
  }
  if (currentDefault == button.settings.VolatileSecondaryID()) {
    return {false, 1};
  }
  return {true, 0};
}

void VelloranStreamDeckPlugin::Show(const std::string& context, KeyDisplay display) {
  if (display.alert) {
    mConnectionManager->ShowAlertForContext(context);
  } else {
    mConnectionManager->SetState(display.state, context);
  }
}

void VelloranStreamDeckPlugin::UpdateState(const std::string& context, const std::string& defaultDeviceID) {
  Show(context, DisplayFor(mButtons.at(context), defaultDeviceID));
}

void VelloranStreamDeckPlugin::FillButtonDeviceInfo(const std::string& context) {
  ButtonSettings& settings = mButtons.at(context).settings;
  const bool primaryChanged = FillAudioDeviceInfo(settings.primary);
  const bool secondaryChanged = FillAudioDeviceInfo(settings.secondary);
  if (primaryChanged || secondaryChanged) {
    // Names from the audio service that are not valid UTF-8 cannot be sent to the host: that
    // write-back is lost, and the event goes on rather than being lost with it.
    try {
      mConnectionManager->SetSettings(nlohmann::json(settings), context);
    } catch (const nlohmann::json::type_error&) {
    }
  }
}

void VelloranStreamDeckPlugin::OnDefaultDeviceChanged(AudioDeviceDirection direction, AudioDeviceRole role,
                                                      const std::string& defaultDeviceID) {
  std::scoped_lock lock(mMutex);
  // Every key's display is worked out first and then sent back to back, so the commands leave
  // together instead of each waiting for the previous write. A key whose display cannot be read
  // ends the walk; the keys before it still get theirs.
  std::vector<std::pair<const std::string*, KeyDisplay>> displays;
  const auto showAll = [&] {
    for (const auto& [context, display] : displays) {
      Show(*context, display);
    }
  };
  try {
    for (const auto& [context, button] : mButtons) {
      if (button.settings.direction == direction && button.settings.role == role) {
        displays.emplace_back(&context, DisplayFor(button, defaultDeviceID));
      }
    }
  } catch (...) {
    showAll();
    throw;
  }
  showAll();
}
