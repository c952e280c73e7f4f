#include "VelloranStreamDeckPlugin.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <set>
#include <utility>
#include <vector>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "DeviceID.h"
#include "EPLJSONUtils.h"
#include "ESDConnectionManager.h"
#include "ESDLogWithContext.h"
#include "KeyImages.h"
#include "audio_json.h"

using namespace Halvane::Audio;

namespace {

// How often the device lists of a showing settings page are checked: a device's state (a jack
// plugged in or out) changes without a plug event.
constexpr std::chrono::seconds kDeviceCheckInterval{1};

// The titles a key keeps to know the host's echoes of them: a key shows the names of its few
// devices, a volume key also each volume it passes, so this is only a bound.
constexpr std::size_t kSentTitles = 256;

// Keeps the title among those sent, within the bound.
void Remember(std::deque<std::string>& sent, const std::string& title) {
  if (std::find(sent.begin(), sent.end(), title) != sent.end()) return;
  sent.push_back(title);
  if (sent.size() > kSentTitles) sent.pop_front();
}

void Log(const std::string& message) {
  ESDLogWithContext(__FILE__, message);
}

// An error text that is not valid UTF-8 (a device's ID in it) cannot go to the host: then `plain`.
void LogSafely(const std::string& message, const std::string& plain = "An audio call failed") {
  try {
    Log(message);
  } catch (const nlohmann::json::type_error&) {
    Log(plain);
  }
}

// Runs work that nothing waits on (a notification handed over, a check, a write-back): a failure
// loses that work only, and the host's log hears of it.
template <typename Work>
void Guarded(const std::string& what, Work&& work) {
  try {
    work();
  } catch (const std::exception& error) {
    LogSafely(what + ": " + error.what(), what);
  } catch (...) {
    Log(what + ": an error of unknown kind");
  }
}

// A key's settings as the host stores them; an entry of a cycle key's list that names no device is
// left out with a line in the host's log, once per event.
ButtonSettings ReadSettings(const nlohmann::json& stored) {
  ButtonSettings settings;
  from_json(stored, settings);
  for (const std::size_t at : settings.skippedDevices) {
    Log("Left out entry " + std::to_string(at + 1) + " of a key's device list: it names no device");
  }
  return settings;
}

std::string UnwritableDevicesMessage(std::size_t count) {
  return "Left out of the device lists the devices whose names or IDs are not valid UTF-8: " + std::to_string(count);
}

// Whether the host can be sent this record: names from the audio service may not be valid UTF-8.
bool Writable(const nlohmann::json& record) {
  try {
    (void)record.dump();
    return true;
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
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

// Devices that come or go (a plug event, from the audio layer's thread, handed to the connection's):
// the keys that depend on a device that came show it again, and the showing pages get the lists
// again; for state changes the lists are checked while a page shows.
struct VelloranStreamDeckPlugin::DeviceWatch {
  explicit DeviceWatch(const std::shared_ptr<asio::io_context>& context) : loop(context), timer(*context) {}
  std::shared_ptr<asio::io_context> loop;  // outlives the timer
  asio::steady_timer timer;
  bool checking = false;
  AudioDevicePlugEventCallbackHandle plugEvents;
};

// Commands to the key being pressed; runs with mMutex held.
class VelloranStreamDeckPlugin::PressAnswer final : public KeyAnswer {
 public:
  PressAnswer(VelloranStreamDeckPlugin& plugin, const std::string& context, const KeyKind& kind)
      : mPlugin(plugin), mContext(context), mKind(kind) {}
  void SetState(int state) override { mPlugin.mConnectionManager->SetState(state, mContext); }
  void ShowAlert() override { mPlugin.mConnectionManager->ShowAlertForContext(mContext); }
  void Show(const KeyDisplay& display) override {
    mPlugin.Show(mContext, display);
    mPlugin.ShowFace(mContext, mPlugin.mButtons.at(mContext), display, false);
  }
  void Watch(const std::string& id) override { mPlugin.Watch(mContext, mKind, id, false); }
  void Failed(const std::string& what) override {
    mPlugin.mConnectionManager->ShowAlertForContext(mContext);
    LogSafely(what);
  }
  void SetVolume(const std::string& id, float volume) override { mPlugin.AskVolume(id, volume); }

 private:
  VelloranStreamDeckPlugin& mPlugin;
  const std::string& mContext;
  const KeyKind& mKind;
};

VelloranStreamDeckPlugin::VelloranStreamDeckPlugin(VolumeSetter::SetFunction setVolume)
    : mServiceLog([this](const std::string& message) {
        if (mConnectionManager != nullptr) mConnectionManager->LogMessage(message);
      }),
      mSetVolume(std::move(setVolume)) {
  // First, so that a sound server missing at the start is heard of.
  mServiceHandle = AddAudioServiceConnectionCallback([this](bool connected) { mServiceLog.ServiceChanged(connected); });
  mCallbackHandle = AddDefaultAudioDeviceChangeCallback(
      [this](AudioDeviceDirection direction, AudioDeviceRole role, const std::string& defaultDeviceID) {
        OnDefaultDeviceChanged(direction, role, defaultDeviceID);
      });
}

VelloranStreamDeckPlugin::~VelloranStreamDeckPlugin() {
  // The set on its way ends first; what it hands to the connection's thread is never run.
  mVolumeSetter.reset();
  // End the subscriptions (waiting for a notification in flight) before the registry goes.
  mCallbackHandle = DefaultChangeCallbackHandle();
  mWatches.clear();
  mServiceHandle = AudioServiceCallbackHandle();
  mDeviceWatch.reset();
}

void VelloranStreamDeckPlugin::DidReceiveSettings(const std::string& inAction, const std::string& inContext,
                                                  const nlohmann::json& inPayload,
                                                  const std::string& inDeviceID) {
  WillAppearForAction(inAction, inContext, inPayload, inDeviceID);
}

// The event's action decides the press, not the one the registry holds for the key.
void VelloranStreamDeckPlugin::KeyUpForAction(const std::string& inAction, const std::string& inContext,
                                              const nlohmann::json& inPayload, const std::string&) {
  std::scoped_lock lock(mMutex);
  if (!inPayload.is_object() || !inPayload.contains("settings")) {
    return;
  }
  Button& button = mButtons[inContext];
  button.settings = ReadSettings(inPayload.at("settings"));
  FillButtonDeviceInfo(inContext);
  const int state = EPLJSONUtils::GetIntByName(inPayload, "state", 0);
  const KeyKind& kind = KindOf(inAction);
  PressAnswer answer(*this, inContext, kind);
  kind.Press(ViewOf(inContext, button), state, answer);
}

void VelloranStreamDeckPlugin::WillAppearForAction(const std::string& inAction, const std::string& inContext,
                                                   const nlohmann::json& inPayload, const std::string&) {
  mServiceLog.HostIsListening();
  WatchDevices(false);
  std::scoped_lock lock(mMutex);
  Button& button = mButtons[inContext];
  // New settings need not name the controller: the key stays on the one it appeared on.
  const std::string controller = EPLJSONUtils::GetStringByName(inPayload, "controller");
  const bool dial = controller.empty() ? button.dial : controller == "Encoder";
  button = Button{inAction, inContext, ButtonSettings()};
  button.dial = dial;
  if (!inPayload.is_object() || !inPayload.contains("settings")) {
    return;
  }
  button.settings = ReadSettings(inPayload.at("settings"));
  ShowImages(inContext, button);
  UpdateState(inContext, "");
  if (button.dial) {
    const nlohmann::json description = KindOf(inAction).TriggerDescription();
    if (!description.is_null()) mConnectionManager->SetTriggerDescription(description, inContext);
  }
  FillButtonDeviceInfo(inContext);
}

void VelloranStreamDeckPlugin::WillDisappearForAction(const std::string&, const std::string& inContext,
                                                      const nlohmann::json&, const std::string&) {
  {
    std::scoped_lock lock(mMutex);
    mButtons.erase(inContext);
    // The notification thread's call in flight only hands work to this thread, so this cannot wait long.
    mWatches.erase(inContext);
    // The host reports the title again, the user's too, when the key comes back.
    mFaces.erase(inContext);
  }
  mInspectors.erase(inContext);
}

void VelloranStreamDeckPlugin::DeviceDidConnect(const std::string&, const nlohmann::json&) {
  mServiceLog.HostIsListening();
}

void VelloranStreamDeckPlugin::SendToPlugin(const std::string& inAction, const std::string& inContext,
                                            const nlohmann::json& inPayload, const std::string&) {
  const std::string event = EPLJSONUtils::GetStringByName(inPayload, "event", "");
  if (event != "getDeviceList") {
    return;
  }
  std::size_t leftOut = 0;
  const nlohmann::json lists = DeviceLists(leftOut);
  if (leftOut > 0) Log(UnwritableDevicesMessage(leftOut));
  mConnectionManager->SendToPropertyInspector(inAction, inContext, lists);
}

void VelloranStreamDeckPlugin::PropertyInspectorDidAppear(const std::string& inAction, const std::string& inContext,
                                                          const std::string&) {
  mInspectors[inContext] = inAction;
  SendDeviceLists(&inContext);
  WatchDevices(true);
}

void VelloranStreamDeckPlugin::PropertyInspectorDidDisappear(const std::string&, const std::string& inContext,
                                                             const std::string&) {
  // The check stops by itself once no page is showing.
  mInspectors.erase(inContext);
}

// The host reports the title it shows after every change, ours included, and again when a key
// appears. One that is neither a title the plugin sent to the key nor the one it would show now was
// typed by the user; an empty one gives the title back to the plugin. A report for a key that has
// not appeared is not kept: the host reports again once it has.
void VelloranStreamDeckPlugin::TitleParametersDidChange(const std::string&, const std::string& inContext,
                                                        const nlohmann::json& inPayload, const std::string&) {
  const std::string title = EPLJSONUtils::GetStringByName(inPayload, "title", "");
  std::scoped_lock lock(mMutex);
  if (mButtons.find(inContext) == mButtons.end()) return;
  KeyFace& face = mFaces[inContext];
  if (title.empty()) {
    if (face.userTitle) {
      face.userTitle = false;
      face.title.clear();
      const Button& button = mButtons.at(inContext);
      if (button.dial) {
        ShowStrip(inContext, button, face.display, face.wanted, true);
      } else {
        ShowTitle(inContext, face.wanted, false);
      }
    }
    return;
  }
  const auto& sent = face.sentTitles;
  if (title != face.wanted && std::find(sent.begin(), sent.end(), title) == sent.end()) face.userTitle = true;
}

// A device whose record cannot be written is left out; `leftOut` counts them.
nlohmann::json VelloranStreamDeckPlugin::DeviceLists(std::size_t& leftOut) const {
  nlohmann::json answer = nlohmann::json::object();
  answer["event"] = "getDeviceList";
  const std::pair<AudioDeviceDirection, const char*> lists[] = {{AudioDeviceDirection::Output, "outputDevices"},
                                                                {AudioDeviceDirection::Input, "inputDevices"}};
  for (const auto& [direction, member] : lists) {
    nlohmann::json list = nlohmann::json::object();
    for (const auto& [id, device] : GetAudioDeviceList(direction)) {
      nlohmann::json record = device;
      if (Writable(nlohmann::json(id)) && Writable(record)) {
        list[id] = std::move(record);
      } else {
        ++leftOut;
      }
    }
    answer[member] = std::move(list);
  }
  return answer;
}

// Sends the lists to every showing page when they changed since the pages got them, and to a page
// that just appeared in any case.
void VelloranStreamDeckPlugin::SendDeviceLists(const std::string* appeared) {
  std::size_t leftOut = 0;
  nlohmann::json lists = DeviceLists(leftOut);
  const bool changed = lists != mInspectorLists;
  mInspectorLists = std::move(lists);
  if (leftOut > 0 && (changed || appeared != nullptr)) Log(UnwritableDevicesMessage(leftOut));
  for (const auto& [context, action] : mInspectors) {
    if (changed || (appeared != nullptr && context == *appeared)) {
      mConnectionManager->PushToPropertyInspector(action, context, mInspectorLists);
    }
  }
}

// The plug events from the first key or page on; the check while a page shows (`pages`).
void VelloranStreamDeckPlugin::WatchDevices(bool pages) {
  if (!mDeviceWatch) {
    const auto loop = mConnectionManager != nullptr ? mConnectionManager->GetAsioContext() : nullptr;
    if (!loop) return;
    auto watch = std::make_unique<DeviceWatch>(loop);
    watch->plugEvents = AddAudioDevicePlugEventCallback([this, loop](AudioDevicePlugEvent event, const std::string& id) {
      asio::post(*loop, [this, event, id] {
        if (event == AudioDevicePlugEvent::Added) {
          Guarded("Showing the keys of a device that came", [&] { OnDeviceCame(id); });
        }
        if (mInspectors.empty()) return;
        // A failed read or send loses this round only; the next check tries again.
        Guarded("Sending the device lists", [&] { SendDeviceLists(nullptr); });
      });
    });
    mDeviceWatch = std::move(watch);
  }
  if (pages && !mDeviceWatch->checking) {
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
    Guarded("Sending the device lists", [&] { SendDeviceLists(nullptr); });
    CheckDevicesLater();
  });
}

KeyView VelloranStreamDeckPlugin::ViewOf(const std::string& context, const Button& button) const {
  const auto face = mFaces.find(context);
  const auto watch = mWatches.find(context);
  KeyView view{button.settings, face != mFaces.end() && face->second.shown ? &face->second.display : nullptr,
               watch != mWatches.end() ? &watch->second.device : nullptr, button.dial, std::nullopt};
  if (view.watched != nullptr) {
    const auto target = mVolumeTargets.find(view.watched->id);
    if (target != mVolumeTargets.end()) view.pendingVolume = target->second.volume;
  }
  return view;
}

KeyDisplay VelloranStreamDeckPlugin::DisplayFor(const std::string& context, const Button& button,
                                                const std::string& defaultDeviceID) const {
  return KindOf(button.action).Display(ViewOf(context, button), defaultDeviceID);
}

// No title while the key shows the alert; a key whose name is turned off shows none (NameTitle).
std::string VelloranStreamDeckPlugin::TitleFor(const std::string& context, const Button& button,
                                               const KeyDisplay& display) const {
  if (display.alert) return {};
  return KindOf(button.action).Title(ViewOf(context, button), display);
}

void VelloranStreamDeckPlugin::Show(const std::string& context, KeyDisplay display) {
  if (display.alert) {
    mConnectionManager->ShowAlertForContext(context);
  } else {
    mConnectionManager->SetState(display.state, context);
  }
  KeyFace& face = mFaces[context];
  face.display = display;
  face.shown = true;
}

// Sends a title that differs from the last one sent; `again` sends a name even if it does not,
// since the host may show its stored title again for a key that (re)appears.
void VelloranStreamDeckPlugin::ShowTitle(const std::string& context, const std::string& title, bool again) {
  KeyFace& face = mFaces[context];
  face.wanted = title;
  if (face.userTitle || (title == face.title && !(again && !title.empty()))) return;
  mConnectionManager->SetTitle(title, context, 0, -1);
  face.title = title;
  Remember(face.sentTitles, title);
}

void VelloranStreamDeckPlugin::ShowFace(const std::string& context, const Button& button, const KeyDisplay& display,
                                        bool again) {
  const std::string title = TitleFor(context, button, display);
  if (button.dial) {
    ShowStrip(context, button, display, title, again);
  } else {
    ShowTitle(context, title, again);
  }
}

// A dial's title is an item of its strip, sent with the rest of it. The host shows the alert on the
// strip itself.
void VelloranStreamDeckPlugin::ShowStrip(const std::string& context, const Button& button, const KeyDisplay& display,
                                         const std::string& title, bool again) {
  KeyFace& face = mFaces[context];
  face.wanted = title;
  Remember(face.sentTitles, title);
  if (display.alert) return;
  nlohmann::json feedback = KindOf(button.action).Feedback(ViewOf(context, button), display);
  if (!feedback.is_object()) feedback = nlohmann::json::object();
  if (!face.userTitle) feedback["title"] = title;
  if (feedback.empty() || (!again && feedback == face.feedback)) return;
  mConnectionManager->SetFeedback(feedback, context);
  face.feedback = std::move(feedback);
}

// Runs on the connection's thread, with mMutex held.
void VelloranStreamDeckPlugin::Refresh(const std::string& context) {
  const auto button = mButtons.find(context);
  if (button == mButtons.end()) return;
  const KeyDisplay display = DisplayFor(context, button->second, "");
  const auto face = mFaces.find(context);
  if (face == mFaces.end() || !face->second.shown || !(face->second.display == display)) Show(context, display);
  ShowFace(context, button->second, display, false);
}

// Input keys get the microphone pictures for both states; a key that is no longer an input key
// gets the manifest's pictures back.
void VelloranStreamDeckPlugin::ShowImages(const std::string& context, const Button& button) {
  KeyFace& face = mFaces[context];
  const bool input = button.settings.direction == AudioDeviceDirection::Input;
  if (!input && !face.inputImages) return;
  const auto stems = KindOf(button.action).ImageStems();
  for (int state = 0; state < 2; ++state) {
    mConnectionManager->SetImage(input ? InputKeyImage(stems[static_cast<std::size_t>(state)]) : std::string(),
                                 context, 0, state);
  }
  face.inputImages = input;
}

// Runs when a key appears or gets new settings.
void VelloranStreamDeckPlugin::UpdateState(const std::string& context, const std::string& defaultDeviceID) {
  const Button& button = mButtons.at(context);
  const KeyKind& kind = KindOf(button.action);
  if (const auto target = kind.WatchTarget(button.settings, defaultDeviceID)) {
    Watch(context, kind, *target, false);
  } else {
    mWatches.erase(context);
  }
  const KeyDisplay display = DisplayFor(context, button, defaultDeviceID);
  std::scoped_lock lock(mMutex);
  Show(context, display);
  ShowFace(context, button, display, true);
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
    Guarded("Storing a key's completed devices", [&] { mConnectionManager->SetSettings(nlohmann::json(settings), context); });
    // A completed name can now show in the title of a key already on display.
    if (const auto face = mFaces.find(context); face != mFaces.end()) {
      ShowFace(context, button, face->second.display, false);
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
    const KeyKind& kind = KindOf(entry.second.action);
    if (!kind.FollowsDefault(settings)) continue;
    try {
      // A key that follows a device of the default's follows the new one from now on.
      if (const auto target = kind.WatchTarget(settings, defaultDeviceID)) Watch(entry.first, kind, *target, false);
      const KeyDisplay display = DisplayFor(entry.first, entry.second, defaultDeviceID);
      // A press of these kinds answered with its state already: send only what changed.
      if (kind.AnswersItsPress()) {
        const auto face = mFaces.find(entry.first);
        if (face != mFaces.end() && face->second.display.alert == display.alert &&
            face->second.display.state == display.state) {
          face->second.display = display;
          ShowFace(entry.first, entry.second, display, false);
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
  for (const auto& [entry, display] : displays) ShowFace(entry->first, entry->second, display, false);
  if (failure) std::rethrow_exception(failure);
}

// Subscribes before the state is read, so a change in between is not missed. The callback hands
// its work to the connection's thread: one that waited for mMutex could wait for ever on a thread
// that holds it while ending this subscription. A device that cannot be listened to (gone, or no
// mute control) still counts as followed; it is subscribed to again when it comes.
void VelloranStreamDeckPlugin::Watch(const std::string& context, const KeyKind& kind, const std::string& id,
                                     bool again) {
  const auto known = mWatches.find(context);
  if (!again && known != mWatches.end() && known->second.device.id == id) return;
  KeyWatch watch;
  watch.device.id = id;
  watch.kind = &kind;
  if (!id.empty()) {
    const auto loop = mConnectionManager != nullptr ? mConnectionManager->GetAsioContext() : nullptr;
    if (loop) {
      Guarded("Following " + id, [&] {
        watch.subscription = kind.Subscribe(id, [this, loop, context, id] {
          asio::post(*loop, [this, context, id] {
            // A failed send loses this change only; the next one or a press shows the state again.
            Guarded("Showing a change of " + id, [&] { OnWatchedChange(context, id); });
          });
        });
      });
    }
    const auto devices = GetAudioDeviceList(DeviceIDDirection(id));
    if (const auto device = devices.find(id); device != devices.end()) watch.device.name = device->second.displayName;
  }
  // The old subscription ends after the new one began.
  mWatches[context] = std::move(watch);
}

// Shows the device as it is now rather than as the notification found it: a press handled in
// between may have changed it again, and the key shows that already. A volume asked and not yet set
// stays on the keys (ViewOf): a change the set on its way makes, or one made elsewhere meanwhile,
// does not show a volume that the next set is about to replace.
void VelloranStreamDeckPlugin::OnWatchedChange(const std::string& context, const std::string& id) {
  std::scoped_lock lock(mMutex);
  const auto watch = mWatches.find(context);
  if (watch == mWatches.end() || watch->second.device.id != id) return;  // the key moved on meanwhile
  Refresh(context);
}

// A device that came back may come with another state than it went with (a mute changed while it
// was away), and a subscription made while it was away heard nothing: the keys that follow it
// subscribe again and show it as it is now, when that differs from what they show. So do keys that
// match their devices by name, whose devices may now be another one. (A default that changes with
// the device comes as its own notification.)
void VelloranStreamDeckPlugin::OnDeviceCame(const std::string& id) {
  std::scoped_lock lock(mMutex);
  std::set<std::string> concerned;
  for (auto& [context, watch] : mWatches) {
    if (watch.device.id != id) continue;
    Watch(context, *watch.kind, id, true);
    concerned.insert(context);
  }
  for (const auto& [context, button] : mButtons) {
    if (button.settings.matchStrategy == DeviceMatchStrategy::Fuzzy) concerned.insert(context);
  }
  for (const std::string& context : concerned) {
    const auto face = mFaces.find(context);
    const auto button = mButtons.find(context);
    if (face == mFaces.end() || !face->second.shown || button == mButtons.end()) continue;
    const KeyDisplay display = DisplayFor(context, button->second, "");
    if (display == face->second.display) continue;
    Show(context, display);
    ShowFace(context, button->second, display, false);
  }
}

template <typename Act>
void VelloranStreamDeckPlugin::DialEvent(const std::string& action, const std::string& context,
                                         const nlohmann::json& payload, Act act) {
  std::scoped_lock lock(mMutex);
  if (!payload.is_object() || !payload.contains("settings")) return;
  Button& button = mButtons[context];
  if (button.context.empty()) button = Button{action, context, ButtonSettings()};
  button.dial = true;
  button.settings = ReadSettings(payload.at("settings"));
  FillButtonDeviceInfo(context);
  // As for a press, the event's action decides.
  const KeyKind& kind = KindOf(action);
  PressAnswer answer(*this, context, kind);
  act(kind, ViewOf(context, button), answer);
}

void VelloranStreamDeckPlugin::DialRotateForAction(const std::string& inAction, const std::string& inContext,
                                                   int inTicks, bool inPressed, const nlohmann::json& inPayload,
                                                   const std::string&) {
  DialEvent(inAction, inContext, inPayload, [&](const KeyKind& kind, const KeyView& key, KeyAnswer& answer) {
    kind.Rotate(key, inTicks, inPressed, answer);
  });
}

void VelloranStreamDeckPlugin::DialDownForAction(const std::string& inAction, const std::string& inContext,
                                                 const nlohmann::json& inPayload, const std::string&) {
  DialEvent(inAction, inContext, inPayload,
            [](const KeyKind& kind, const KeyView& key, KeyAnswer& answer) { kind.Push(key, answer); });
}

void VelloranStreamDeckPlugin::TouchTapForAction(const std::string& inAction, const std::string& inContext,
                                                 std::array<int, 2>, bool inHold, const nlohmann::json& inPayload,
                                                 const std::string&) {
  DialEvent(inAction, inContext, inPayload,
            [&](const KeyKind& kind, const KeyView& key, KeyAnswer& answer) { kind.Tap(key, inHold, answer); });
}

// With mMutex held. The setter is made with the first ask, on the connection's loop, which an ask
// always has: it comes with a host event.
void VelloranStreamDeckPlugin::AskVolume(const std::string& id, float volume) {
  if (!mVolumeSetter) {
    const auto loop = mConnectionManager != nullptr ? mConnectionManager->GetAsioContext() : nullptr;
    if (!loop) return;
    mVolumeSetter = std::make_unique<VolumeSetter>([this, loop](const VolumeSetter::Result& result) {
      asio::post(*loop, [this, result] { Guarded("Showing a device's volume", [&] { OnVolumeSet(result); }); });
    }, mSetVolume);
  }
  VolumeTarget& target = mVolumeTargets[id];
  target.volume = volume;
  target.request = ++mVolumeRequests;
  mVolumeSetter->Set(id, volume, target.request);
  for (const auto& [context, watch] : mWatches) {
    if (watch.device.id == id) Refresh(context);
  }
}

// A set done: once the latest ask of its device is, the keys show the device's own volume again. A
// set that failed is the alert of every key that follows the device; a failure of the audio service
// itself (rather than a device gone or without a volume control) is also a log line.
void VelloranStreamDeckPlugin::OnVolumeSet(const VolumeSetter::Result& result) {
  std::scoped_lock lock(mMutex);
  const auto target = mVolumeTargets.find(result.id);
  if (target != mVolumeTargets.end() && target->second.request == result.request) mVolumeTargets.erase(target);
  std::vector<std::string> contexts;
  for (const auto& [context, watch] : mWatches) {
    if (watch.device.id == result.id) contexts.push_back(context);
  }
  if (result.failure != VolumeSetter::Failure::None) {
    for (const std::string& context : contexts) mConnectionManager->ShowAlertForContext(context);
    if (result.failure == VolumeSetter::Failure::Service) {
      LogSafely("Changing a device's volume failed: " + result.what);
    }
  }
  for (const std::string& context : contexts) Refresh(context);
}
