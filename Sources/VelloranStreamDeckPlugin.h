// The device-switching plugin: keeps one entry per visible key, shows on each key whether its
// device is the current default, and turns key presses into changes of the default device. What a
// key shows and does is its kind's (KeyKind.h); this class keeps the keys, sends to the host, and
// runs the subscriptions.
//
// Threads: the connection's thread runs every host event; the audio layer's notification thread
// calls OnDefaultDeviceChanged under mMutex; per-key subscriptions and plug events only hand their
// work to the connection's thread; volume sets run on the volume setter's thread, which hands each
// result to the connection's thread. mConnectionManager is set before the connection starts and
// sends from any of them.
#pragma once

#include <any>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "AudioDevices.h"
#include "AudioServiceLog.h"
#include "ButtonSettings.h"
#include "ESDBasePlugin.h"
#include "KeyKind.h"
#include "VolumeSetter.h"

class VelloranStreamDeckPlugin : public ESDBasePlugin {
 public:
  struct Button {
    std::string action;
    std::string context;
    ButtonSettings settings;
    bool dial = false;  // a dial (the host's Encoder), with its part of the touch strip
  };

  // Subscribes to default-device changes; notifications may arrive from then on. `setVolume` sets a
  // device's volume on the volume setter's thread: the audio layer's SetAudioDeviceVolume unless a
  // test puts a gate before it.
  explicit VelloranStreamDeckPlugin(VolumeSetter::SetFunction setVolume = {});
  ~VelloranStreamDeckPlugin() override;

  void DidReceiveSettings(const std::string& inAction, const std::string& inContext,
                          const nlohmann::json& inPayload, const std::string& inDeviceID) override;
  void KeyUpForAction(const std::string& inAction, const std::string& inContext,
                      const nlohmann::json& inPayload, const std::string& inDeviceID) override;
  void WillAppearForAction(const std::string& inAction, const std::string& inContext,
                           const nlohmann::json& inPayload, const std::string& inDeviceID) override;
  void WillDisappearForAction(const std::string& inAction, const std::string& inContext,
                              const nlohmann::json& inPayload, const std::string& inDeviceID) override;
  void DeviceDidConnect(const std::string& inDeviceID, const nlohmann::json& inDeviceInfo) override;
  void SendToPlugin(const std::string& inAction, const std::string& inContext,
                    const nlohmann::json& inPayload, const std::string& inDeviceID) override;
  void PropertyInspectorDidAppear(const std::string& inAction, const std::string& inContext,
                                  const std::string& inDeviceID) override;
  void PropertyInspectorDidDisappear(const std::string& inAction, const std::string& inContext,
                                     const std::string& inDeviceID) override;
  void TitleParametersDidChange(const std::string& inAction, const std::string& inContext,
                                const nlohmann::json& inPayload, const std::string& inDeviceID) override;
  void DialRotateForAction(const std::string& inAction, const std::string& inContext, int inTicks, bool inPressed,
                           const nlohmann::json& inPayload, const std::string& inDeviceID) override;
  void DialDownForAction(const std::string& inAction, const std::string& inContext, const nlohmann::json& inPayload,
                         const std::string& inDeviceID) override;
  void TouchTapForAction(const std::string& inAction, const std::string& inContext, std::array<int, 2> inTapPos,
                         bool inHold, const nlohmann::json& inPayload, const std::string& inDeviceID) override;

 private:
  // The device a key follows for changes of its own, as its kind subscribed to it.
  struct KeyWatch {
    WatchedDevice device;
    const KeyKind* kind = nullptr;
    std::any subscription;  // ends when this goes
  };

  // What the plugin has put on a key beside its state; kept while the key's settings are rebuilt,
  // dropped when the key goes.
  struct KeyFace {
    KeyDisplay display;      // the last display sent
    bool shown = false;      // whether a display was sent
    std::string wanted;      // the title the key should show now
    std::string title;       // the last title sent ("" before any)
    std::deque<std::string> sentTitles;  // the titles sent to the key, to tell the host's echoes of them
    bool userTitle = false;  // the user typed a title in the host: it is theirs to keep
    bool inputImages = false;
    nlohmann::json feedback;  // a dial's strip as last sent (null before)
  };

  // A volume asked of a device and not yet set: the keys that follow the device show it meanwhile.
  struct VolumeTarget {
    float volume = 0;
    std::uint64_t request = 0;  // the latest ask's number
  };

  // A press's commands to the pressed key.
  class PressAnswer;

  // Keeps the device lists of showing settings pages current and tells the keys of devices that
  // come; defined in the source file.
  struct DeviceWatch;

  // These need mMutex held by the caller. An empty default ID means: ask the audio layer.
  KeyView ViewOf(const std::string& context, const Button& button) const;
  KeyDisplay DisplayFor(const std::string& context, const Button& button, const std::string& defaultDeviceID) const;
  std::string TitleFor(const std::string& context, const Button& button, const KeyDisplay& display) const;
  void Show(const std::string& context, KeyDisplay display);
  void ShowTitle(const std::string& context, const std::string& title, bool again);
  // The title for the display, and on a dial its strip (the title with the kind's feedback), each
  // when it differs from what was sent, or `again`.
  void ShowFace(const std::string& context, const Button& button, const KeyDisplay& display, bool again);
  void ShowStrip(const std::string& context, const Button& button, const KeyDisplay& display, const std::string& title,
                 bool again);
  // Shows the key as it is now: its state, title and strip, each only when it changed.
  void Refresh(const std::string& context);
  void ShowImages(const std::string& context, const Button& button);
  void UpdateState(const std::string& context, const std::string& defaultDeviceID);
  void FillButtonDeviceInfo(const std::string& context);
  // Follows the device `id` for the key, when that is another one than before or `again`.
  void Watch(const std::string& context, const KeyKind& kind, const std::string& id, bool again);
  void OnDefaultDeviceChanged(Halvane::Audio::AudioDeviceDirection direction,
                              Halvane::Audio::AudioDeviceRole role, const std::string& defaultDeviceID);
  // A dial event of the key: its settings from the payload, then `act` with its kind, view and answer.
  template <typename Act>
  void DialEvent(const std::string& action, const std::string& context, const nlohmann::json& payload, Act act);
  // Hands the volume to the setter and shows it on the keys that follow the device.
  void AskVolume(const std::string& id, float volume);

  // These run on the connection's thread and take mMutex.
  void OnWatchedChange(const std::string& context, const std::string& id);
  void OnDeviceCame(const std::string& id);
  void OnVolumeSet(const VolumeSetter::Result& result);

  // Settings pages: these run on the connection's thread only.
  nlohmann::json DeviceLists(std::size_t& leftOut) const;
  void SendDeviceLists(const std::string* appeared);
  void WatchDevices(bool pages);
  void CheckDevicesLater();

  // Recursive: UpdateState takes it again inside the operations that already hold it. Held by the
  // host's events that touch the keys (on the connection's thread), by OnDefaultDeviceChanged on
  // the audio layer's notification thread, and by the work that per-key subscriptions hand to the
  // connection's thread.
  std::recursive_mutex mMutex;
  std::map<std::string, Button> mButtons;  // guarded by mMutex
  std::map<std::string, KeyFace> mFaces;  // guarded by mMutex
  std::map<std::string, KeyWatch> mWatches;  // guarded by mMutex
  std::map<std::string, VolumeTarget> mVolumeTargets;  // by device; guarded by mMutex
  std::uint64_t mVolumeRequests = 0;  // guarded by mMutex
  // The settings pages showing now (context to action) and the lists they were sent last; touched
  // on the connection's thread only.
  std::map<std::string, std::string> mInspectors;
  nlohmann::json mInspectorLists;
  std::unique_ptr<DeviceWatch> mDeviceWatch;  // the connection's thread only
  // Set in the constructor, ended in the destructor.
  Halvane::Audio::DefaultChangeCallbackHandle mCallbackHandle;
  AudioServiceLog mServiceLog;  // guards itself
  Halvane::Audio::AudioServiceCallbackHandle mServiceHandle;
  // Made with the first volume asked; set and read under mMutex, ended first in the destructor.
  VolumeSetter::SetFunction mSetVolume;
  std::unique_ptr<VolumeSetter> mVolumeSetter;
};
