#include "VelloranStreamDeckPlugin.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "CycleKey.h"
#include "EPLJSONUtils.h"
#include "ESDConnectionManager.h"
#include "KeyImages.h"
#include "KeyTitle.h"
#include "MuteKey.h"
#include "audio_json.h"

using namespace Halvane::Audio;

namespace {

// How often the device lists of a showing settings page are checked: a device's state (a jack
// plugged in or out) changes without a plug event.
constexpr std::chrono::seconds kDeviceCheckInterval{1};

// Titles the host may still echo back from before the latest one.
constexpr std::size_t kRecentTitles = 4;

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

// The lists go to the showing pages again when a device comes or goes (a plug event, from the audio
// layer's thread, handed to the connection's) and, for state changes, at each check.
struct VelloranStreamDeckPlugin::DeviceWatch {
  explicit DeviceWatch(const std::shared_ptr<asio::io_context>& context) : loop(context), timer(*context) {}
  std::shared_ptr<asio::io_context> loop;  // outlives the timer
  asio::steady_timer timer;
  bool checking = false;
  AudioDevicePlugEventCallbackHandle plugEvents;
};

VelloranStreamDeckPlugin::VelloranStreamDeckPlugin()
    : mServiceLog([this](const std::string& message) {
        if (mConnectionManager != nullptr) mConnectionManager->LogMessage(message);
      }) {
  // First, so that a sound server missing at the start is heard of.
  mServiceHandle = AddAudioServiceConnectionCallback([this](bool connected) { mServiceLog.ServiceChanged(connected); });
  mCallbackHandle = AddDefaultAudioDeviceChangeCallback(
      [this](AudioDeviceDirection direction, AudioDeviceRole role, const std::string& defaultDeviceID) {
        OnDefaultDeviceChanged(direction, role, defaultDeviceID);
      });
}

VelloranStreamDeckPlugin::~VelloranStreamDeckPlugin() {
  // End the subscriptions (waiting for a notification in flight) before the registry goes.
  mCallbackHandle = DefaultChangeCallbackHandle();
  mMuteWatches.clear();
  mServiceHandle = AudioServiceCallbackHandle();
  mDeviceWatch.reset();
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

  const KeyKind kind = KindOf(inAction);
  if (kind == KeyKind::Mute) {
    PressMuteKey(inContext);
    return;
  }
  if (kind == KeyKind::Cycle) {
    PressCycleKey(inContext);
    return;
  }
  const int state = EPLJSONUtils::GetIntByName(inPayload, "state", 0);
  const bool isSetAction = kind == KeyKind::Set;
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
  mServiceLog.HostIsListening();
  std::scoped_lock lock(mMutex);
  Button& button = mButtons[inContext];
  button = Button{inAction, inContext, ButtonSettings()};
  if (!inPayload.is_object() || !inPayload.contains("settings")) {
    return;
  }
  ButtonSettings settings;
  from_json(inPayload.at("settings"), settings);
  button.settings = std::move(settings);
  ShowImages(inContext, button);
  UpdateState(inContext, "");
  FillButtonDeviceInfo(inContext);
}

void VelloranStreamDeckPlugin::WillDisappearForAction(const std::string&, const std::string& inContext,
                                                      const nlohmann::json&, const std::string&) {
  {
    std::scoped_lock lock(mMutex);
    mButtons.erase(inContext);
    // The notification thread's call in flight only hands work to this thread, so this cannot wait long.
    mMuteWatches.erase(inContext);
    // A title the user typed stays known for when the key comes back.
    const auto face = mFaces.find(inContext);
    if (face != mFaces.end() && !face->second.userTitle) mFaces.erase(face);
  }
  mInspectors.erase(inContext);
}

void VelloranStreamDeckPlugin::DeviceDidConnect(const std::string&, const nlohmann::json&) {
  mServiceLog.HostIsListening();
}

void VelloranStreamDeckPlugin::DeviceDidDisconnect(const std::string&) {}

void VelloranStreamDeckPlugin::SendToPlugin(const std::string& inAction, const std::string& inContext,
                                            const nlohmann::json& inPayload, const std::string&) {
  const std::string event = EPLJSONUtils::GetStringByName(inPayload, "event", "");
  if (event != "getDeviceList") {
    return;
  }
  mConnectionManager->SendToPropertyInspector(inAction, inContext, DeviceLists());
}

void VelloranStreamDeckPlugin::PropertyInspectorDidAppear(const std::string& inAction, const std::string& inContext,
                                                          const std::string&) {
  mInspectors[inContext] = inAction;
  SendDeviceLists(&inContext);
  WatchDevices();
}

void VelloranStreamDeckPlugin::PropertyInspectorDidDisappear(const std::string&, const std::string& inContext,
                                                             const std::string&) {
  // The check stops by itself once no page is showing.
  mInspectors.erase(inContext);
}

// The host reports the title it shows after every change, ours included. One that is not among the
// titles the plugin sent was typed by the user; an empty one gives the title back to the plugin.
void VelloranStreamDeckPlugin::TitleParametersDidChange(const std::string&, const std::string& inContext,
                                                        const nlohmann::json& inPayload, const std::string&) {
  const std::string title = EPLJSONUtils::GetStringByName(inPayload, "title", "");
  std::scoped_lock lock(mMutex);
  const auto known = mFaces.find(inContext);
  if (title.empty()) {
    if (known != mFaces.end() && known->second.userTitle) {
      known->second.userTitle = false;
      known->second.title.clear();
      ShowTitle(inContext, known->second.wanted, false);
    }
    return;
  }
  KeyFace& face = known != mFaces.end() ? known->second : mFaces[inContext];
  const auto& recent = face.recentTitles;
  if (std::find(recent.begin(), recent.end(), title) == recent.end()) face.userTitle = true;
}

nlohmann::json VelloranStreamDeckPlugin::DeviceLists() const {
  const auto outputDevices = GetAudioDeviceList(AudioDeviceDirection::Output);
  const auto inputDevices = GetAudioDeviceList(AudioDeviceDirection::Input);
  nlohmann::json answer = nlohmann::json::object();
  answer["event"] = "getDeviceList";
  answer["outputDevices"] = outputDevices;
  answer["inputDevices"] = inputDevices;
  return answer;
}

// Sends the lists to every showing page when they changed since the pages got them, and to a page
// that just appeared in any case.
void VelloranStreamDeckPlugin::SendDeviceLists(const std::string* appeared) {
  nlohmann::json lists = DeviceLists();
  const bool changed = lists != mInspectorLists;
  mInspectorLists = std::move(lists);
  for (const auto& [context, action] : mInspectors) {
    if (changed || (appeared != nullptr && context == *appeared)) {
      mConnectionManager->PushToPropertyInspector(action, context, mInspectorLists);
    }
  }
}

void VelloranStreamDeckPlugin::WatchDevices() {
  if (!mDeviceWatch) {
    const auto loop = mConnectionManager != nullptr ? mConnectionManager->GetAsioContext() : nullptr;
    if (!loop) return;
    auto watch = std::make_unique<DeviceWatch>(loop);
    watch->plugEvents = AddAudioDevicePlugEventCallback([this, loop](AudioDevicePlugEvent, const std::string&) {
      asio::post(*loop, [this] {
        if (mInspectors.empty()) return;
        // A failed read or send loses this round only; the next check tries again.
        try {
          SendDeviceLists(nullptr);
        } catch (...) {
        }
      });
    });
    mDeviceWatch = std::move(watch);
  }
  if (!mDeviceWatch->checking) {
    mDeviceWatch->checking = true;
    CheckDevicesLater();
  }
}

void VelloranStreamDeckPlugin::CheckDevicesLater() {
  mDeviceWatch->timer.expires_after(kDeviceCheckInterval);
  mDeviceWatch->timer.async_wait([this](const asio::error_code& error) {
    if (error) return;  // cancelled: the plugin is going
    if (mInspectors.empty()) {
      mDeviceWatch->checking = false;
      return;
    }
    try {
      SendDeviceLists(nullptr);
    } catch (...) {
    }
    CheckDevicesLater();
  });
}

VelloranStreamDeckPlugin::KeyDisplay VelloranStreamDeckPlugin::DisplayFor(const Button& button,
                                                                         const std::string& defaultDeviceID) const {
  const KeyKind kind = KindOf(button.action);
  if (kind == KeyKind::Mute) {
    const auto watch = mMuteWatches.find(button.context);
    return {false, watch != mMuteWatches.end() ? MuteStateOf(watch->second.id) : 0};
  }
  const std::string currentDefault =
      defaultDeviceID.empty() ? GetDefaultAudioDeviceID(button.settings.direction, button.settings.role)
                              : defaultDeviceID;
  if (kind == KeyKind::Cycle) {
    const int entry = CycleEntryOf(CycleIDs(button.settings), currentDefault);
    return {false, entry < 0 ? 1 : 0, entry};
  }
  // Both, always: an audio error in either stops the update, whichever one decides it.
  const std::string primaryID = button.settings.VolatilePrimaryID();
  const std::string secondaryID = button.settings.VolatileSecondaryID();
  if (kind == KeyKind::Set) {
    return {false, currentDefault == primaryID ? 0 : 1};
  }
  if (currentDefault == primaryID) {
    return {false, 0};
  }
  if (currentDefault == secondaryID) {
    return {false, 1};
  }
  return {true, 0};
}

// A set key shows its device's name; a toggle key the name of the one of its two that is the
// default, and none while neither is; a cycle key the one of its list that is the default; a mute
// key the device it mutes.
std::string VelloranStreamDeckPlugin::TitleFor(const Button& button, KeyDisplay display) const {
  const ButtonSettings& settings = button.settings;
  if (!settings.showDeviceName || display.alert) return {};
  const KeyKind kind = KindOf(button.action);
  if (kind == KeyKind::Cycle) {
    const bool listed = display.entry >= 0 && static_cast<std::size_t>(display.entry) < settings.devices.size();
    return listed ? KeyTitle(settings.devices[static_cast<std::size_t>(display.entry)].displayName) : std::string();
  }
  if (kind == KeyKind::Mute) {
    if (!MuteFollowsDefault(settings)) return KeyTitle(settings.primary.displayName);
    const auto watch = mMuteWatches.find(button.context);
    return watch != mMuteWatches.end() ? KeyTitle(watch->second.name) : std::string();
  }
  const bool primary = kind == KeyKind::Set || display.state == 0;
  return KeyTitle(primary ? settings.primary.displayName : settings.secondary.displayName);
}

void VelloranStreamDeckPlugin::Show(const std::string& context, KeyDisplay display) {
  if (display.alert) {
    mConnectionManager->ShowAlertForContext(context);
  } else {
    mConnectionManager->SetState(display.state, context);
  }
  mFaces[context].display = display;
}

// Sends a title that differs from the last one sent; `again` sends a name even if it does not,
// since the host may show its stored title again for a key that (re)appears.
void VelloranStreamDeckPlugin::ShowTitle(const std::string& context, const std::string& title, bool again) {
  KeyFace& face = mFaces[context];
  face.wanted = title;
  if (face.userTitle || (title == face.title && !(again && !title.empty()))) return;
  mConnectionManager->SetTitle(title, context, 0, -1);
  face.title = title;
  face.recentTitles.push_back(title);
  if (face.recentTitles.size() > kRecentTitles) face.recentTitles.pop_front();
}

// Input keys get the microphone pictures for both states; a key that is no longer an input key
// gets the manifest's pictures back.
void VelloranStreamDeckPlugin::ShowImages(const std::string& context, const Button& button) {
  KeyFace& face = mFaces[context];
  const bool input = button.settings.direction == AudioDeviceDirection::Input;
  if (!input && !face.inputImages) return;
  for (int state = 0; state < 2; ++state) {
    mConnectionManager->SetImage(input ? InputKeyImage(KindOf(button.action), state) : std::string(), context,
                                 0, state);
  }
  face.inputImages = input;
}

// Runs when a key appears or gets new settings.
void VelloranStreamDeckPlugin::UpdateState(const std::string& context, const std::string& defaultDeviceID) {
  const Button& button = mButtons.at(context);
  if (KindOf(button.action) == KeyKind::Mute) {
    WatchMute(context, MuteTargetID(button.settings));
  } else {
    mMuteWatches.erase(context);
  }
  const KeyDisplay display = DisplayFor(button, defaultDeviceID);
  std::scoped_lock lock(mMutex);
  Show(context, display);
  ShowTitle(context, TitleFor(button, display), true);
}

void VelloranStreamDeckPlugin::FillButtonDeviceInfo(const std::string& context) {
  Button& button = mButtons.at(context);
  ButtonSettings& settings = button.settings;
  const bool primaryChanged = FillAudioDeviceInfo(settings.primary);
  bool changed = FillAudioDeviceInfo(settings.secondary) || primaryChanged;
  for (auto& device : settings.devices) changed = FillAudioDeviceInfo(device) || changed;
  if (changed) {
    // Names from the audio service that are not valid UTF-8 cannot be sent to the host: that
    // write-back is lost, and the event goes on rather than being lost with it.
    try {
      mConnectionManager->SetSettings(nlohmann::json(settings), context);
    } catch (const nlohmann::json::type_error&) {
    }
    // A completed name can now show in the title of a key already on display.
    if (const auto face = mFaces.find(context); face != mFaces.end()) {
      ShowTitle(context, TitleFor(button, face->second.display), false);
    }
  }
}

void VelloranStreamDeckPlugin::OnDefaultDeviceChanged(AudioDeviceDirection direction, AudioDeviceRole role,
                                                      const std::string& defaultDeviceID) {
  std::scoped_lock lock(mMutex);
  // Every key's display is worked out first and then sent back to back, so the commands leave
  // together instead of each waiting for the previous write; the titles follow the states.
  // A key whose display cannot be worked out ends the walk: the keys before it still get theirs,
  // and then the error goes on.
  std::vector<std::pair<const std::pair<const std::string, Button>*, KeyDisplay>> displays;
  std::exception_ptr failure;
  for (const auto& entry : mButtons) {
    const ButtonSettings& settings = entry.second.settings;
    if (settings.direction != direction || settings.role != role) continue;
    const KeyKind kind = KindOf(entry.second.action);
    try {
      if (kind == KeyKind::Mute) {
        // A mute key of a chosen device does not depend on the default; one that follows the
        // default listens to the new one's mute from now on.
        if (!MuteFollowsDefault(settings)) continue;
        WatchMute(entry.first, defaultDeviceID.empty() ? MuteTargetID(settings) : defaultDeviceID);
      }
      const KeyDisplay display = DisplayFor(entry.second, defaultDeviceID);
      // A press of these kinds answered with its state already: send only what changed.
      if (kind == KeyKind::Mute || kind == KeyKind::Cycle) {
        const auto face = mFaces.find(entry.first);
        if (face != mFaces.end() && face->second.display.alert == display.alert &&
            face->second.display.state == display.state) {
          face->second.display = display;
          ShowTitle(entry.first, TitleFor(entry.second, display), false);
          continue;
        }
      }
      displays.emplace_back(&entry, display);
    } catch (...) {
      failure = std::current_exception();
      break;
    }
  }
  for (const auto& [entry, display] : displays) Show(entry->first, display);
  for (const auto& [entry, display] : displays) {
    ShowTitle(entry->first, TitleFor(entry->second, display), false);
  }
  if (failure) std::rethrow_exception(failure);
}

// A press mutes the device when it is unmuted and unmutes it when it is muted, and answers with the
// new state at once; the notification that follows finds it shown already.
void VelloranStreamDeckPlugin::PressMuteKey(const std::string& context) {
  const Button& button = mButtons.at(context);
  const std::string target = MuteTargetID(button.settings);
  WatchMute(context, target);
  const auto muted = FlipMute(target);
  if (!muted) {
    mConnectionManager->ShowAlertForContext(context);
    return;
  }
  const KeyDisplay display{false, *muted ? 1 : 0};
  Show(context, display);
  ShowTitle(context, TitleFor(button, display), false);
}

// A press makes the next connected device of the list the default, and answers with the key's
// state at once; the other keys hear of it from the default-change notification.
void VelloranStreamDeckPlugin::PressCycleKey(const std::string& context) {
  const Button& button = mButtons.at(context);
  const ButtonSettings& settings = button.settings;
  const std::vector<std::string> ids = CycleIDs(settings);
  if (std::all_of(ids.begin(), ids.end(), [](const std::string& id) { return id.empty(); })) return;
  const std::string current = GetDefaultAudioDeviceID(settings.direction, settings.role);
  const int next = NextCycleEntry(ids, current, [](const std::string& id) {
    return GetAudioDeviceState(id) == AudioDeviceState::Connected;
  });
  if (next < 0) {
    mConnectionManager->ShowAlertForContext(context);
    return;
  }
  const std::string& target = ids[static_cast<std::size_t>(next)];
  if (target != current) SetDefaultAudioDeviceID(settings.direction, settings.role, target);
  const KeyDisplay display{false, 0, CycleEntryOf(ids, target)};
  Show(context, display);
  ShowTitle(context, TitleFor(button, display), false);
}

// Subscribes before the state is read, so a change in between is not missed. A device that cannot
// be listened to (no mute control) still counts as watched: the key shows it unmuted.
void VelloranStreamDeckPlugin::WatchMute(const std::string& context, const std::string& targetID) {
  const auto known = mMuteWatches.find(context);
  if (known != mMuteWatches.end() && known->second.id == targetID) return;
  MuteWatch watch;
  watch.id = targetID;
  if (!targetID.empty()) {
    const auto loop = mConnectionManager != nullptr ? mConnectionManager->GetAsioContext() : nullptr;
    if (loop) {
      // Handed to the connection's thread: a callback that waited for mMutex could wait for ever on
      // a thread that holds it while ending this subscription.
      try {
        watch.handle = AddAudioDeviceMuteUnmuteCallback(targetID, [this, loop, context, targetID](bool) {
          asio::post(*loop, [this, context, targetID] {
            // A failed send loses this change only; the next one or a press shows the state again.
            try {
              OnMuteChanged(context, targetID);
            } catch (...) {
            }
          });
        });
      } catch (const device_error&) {
      }
    }
    const auto direction = targetID.rfind("input/", 0) == 0 ? AudioDeviceDirection::Input : AudioDeviceDirection::Output;
    const auto devices = GetAudioDeviceList(direction);
    if (const auto device = devices.find(targetID); device != devices.end()) watch.name = device->second.displayName;
  }
  // The old subscription ends after the new one began.
  mMuteWatches[context] = std::move(watch);
}

// Shows the mute as it is now rather than as the notification found it: a press handled in between
// may have changed it again, and the key shows that already.
void VelloranStreamDeckPlugin::OnMuteChanged(const std::string& context, const std::string& id) {
  std::scoped_lock lock(mMutex);
  const auto watch = mMuteWatches.find(context);
  if (watch == mMuteWatches.end() || watch->second.id != id) return;  // the key moved on meanwhile
  const KeyDisplay display{false, MuteStateOf(id)};
  const auto face = mFaces.find(context);
  if (face != mFaces.end() && face->second.display == display) return;
  Show(context, display);
}
