// The device-switching plugin: keeps one entry per visible key, shows on each key whether its
// device is the current default, and turns key presses into changes of the default device.
#pragma once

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

class VelloranStreamDeckPlugin : public ESDBasePlugin {
 public:
  struct Button {
    std::string action;
    std::string context;
    ButtonSettings settings;
  };

  // Subscribes to default-device changes; notifications may arrive from then on.
  VelloranStreamDeckPlugin();
  ~VelloranStreamDeckPlugin() override;

  void DidReceiveGlobalSettings(const nlohmann::json& inPayload) override;
  void DidReceiveSettings(const std::string& inAction, const std::string& inContext,
                          const nlohmann::json& inPayload, const std::string& inDeviceID) override;
  void KeyDownForAction(const std::string& inAction, const std::string& inContext,
                        const nlohmann::json& inPayload, const std::string& inDeviceID) override;
  void KeyUpForAction(const std::string& inAction, const std::string& inContext,
                      const nlohmann::json& inPayload, const std::string& inDeviceID) override;
  void WillAppearForAction(const std::string& inAction, const std::string& inContext,
                           const nlohmann::json& inPayload, const std::string& inDeviceID) override;
  void WillDisappearForAction(const std::string& inAction, const std::string& inContext,
                              const nlohmann::json& inPayload, const std::string& inDeviceID) override;
  void DeviceDidConnect(const std::string& inDeviceID, const nlohmann::json& inDeviceInfo) override;
  void DeviceDidDisconnect(const std::string& inDeviceID) override;
  void SendToPlugin(const std::string& inAction, const std::string& inContext,
                    const nlohmann::json& inPayload, const std::string& inDeviceID) override;
  void PropertyInspectorDidAppear(const std::string& inAction, const std::string& inContext,
                                  const std::string& inDeviceID) override;
  void PropertyInspectorDidDisappear(const std::string& inAction, const std::string& inContext,
                                     const std::string& inDeviceID) override;
  void TitleParametersDidChange(const std::string& inAction, const std::string& inContext,
                                const nlohmann::json& inPayload, const std::string& inDeviceID) override;

 private:
  // What a key shows for a default device: a state, or the alert when it is neither of a toggle's
  // devices. `entry` is the position of the default in a cycle key's list (-1: none of them).
  struct KeyDisplay {
    bool alert = false;
    int state = 0;
    int entry = -1;
    bool operator==(const KeyDisplay& other) const {
      return alert == other.alert && state == other.state && entry == other.entry;
    }
  };

  // The device a mute key listens to for mute changes, and its name for the title.
  struct MuteWatch {
    std::string id;
    std::string name;
    Halvane::Audio::MuteCallbackHandle handle;
  };

  // What the plugin has put on a key beside its state; kept while the key's settings are rebuilt.
  struct KeyFace {
    KeyDisplay display;      // the last display sent
    std::string wanted;      // the title the key should show now
    std::string title;       // the last title sent ("" before any)
    std::deque<std::string> recentTitles;  // the last few sent, to tell the host's echo of them
    bool userTitle = false;  // the user typed a title in the host: it is theirs to keep
    bool inputImages = false;
  };

  // Keeps the device lists of showing settings pages current; defined in the source file.
  struct DeviceWatch;

  // These need mMutex held by the caller. An empty default ID means: ask the audio layer.
  KeyDisplay DisplayFor(const Button& button, const std::string& defaultDeviceID) const;
  std::string TitleFor(const Button& button, KeyDisplay display) const;
  void Show(const std::string& context, KeyDisplay display);
  void ShowTitle(const std::string& context, const std::string& title, bool again);
  void ShowImages(const std::string& context, const Button& button);
  void UpdateState(const std::string& context, const std::string& defaultDeviceID);
  void FillButtonDeviceInfo(const std::string& context);
  void PressMuteKey(const std::string& context);
  void PressCycleKey(const std::string& context);
  // Listens to the mute of the device a mute key acts on now, when that is another one than before.
  void WatchMute(const std::string& context, const std::string& targetID);
  void OnMuteChanged(const std::string& context, const std::string& id);
  void OnDefaultDeviceChanged(Halvane::Audio::AudioDeviceDirection direction,
                              Halvane::Audio::AudioDeviceRole role, const std::string& defaultDeviceID);

  // Settings pages: these run on the connection's thread only.
  nlohmann::json DeviceLists() const;
  void SendDeviceLists(const std::string* appeared);
  void WatchDevices();
  void CheckDevicesLater();

  // Recursive: UpdateState takes it again inside the operations that already hold it.
  std::recursive_mutex mMutex;
  std::map<std::string, Button> mButtons;
  std::map<std::string, KeyFace> mFaces;  // guarded by mMutex
  std::map<std::string, MuteWatch> mMuteWatches;  // guarded by mMutex
  // The settings pages showing now (context to action) and the lists they were sent last; touched
  // on the connection's thread only.
  std::map<std::string, std::string> mInspectors;
  nlohmann::json mInspectorLists;
  std::unique_ptr<DeviceWatch> mDeviceWatch;
  Halvane::Audio::DefaultChangeCallbackHandle mCallbackHandle;
  AudioServiceLog mServiceLog;
  Halvane::Audio::AudioServiceCallbackHandle mServiceHandle;
};
