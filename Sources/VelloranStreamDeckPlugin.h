// The device-switching plugin: keeps one entry per visible key, shows on each key whether its
// device is the current default, and turns key presses into changes of the default device.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "AudioDevices.h"
#include "ButtonSettings.h"
#include "ESDBasePlugin.h"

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

 private:
  // What a key shows for a default device: a state, or the alert when it is neither of a toggle's devices.
  struct KeyDisplay {
    bool alert = false;
    int state = 0;
  };

  // These need mMutex held by the caller. An empty default ID means: ask the audio layer.
  static KeyDisplay DisplayFor(const Button& button, const std::string& defaultDeviceID);
  void Show(const std::string& context, KeyDisplay display);
  void UpdateState(const std::string& context, const std::string& defaultDeviceID);
  void FillButtonDeviceInfo(const std::string& context);
  void OnDefaultDeviceChanged(Halvane::Audio::AudioDeviceDirection direction,
                              Halvane::Audio::AudioDeviceRole role, const std::string& defaultDeviceID);

  // Recursive: UpdateState takes it again inside the operations that already hold it.
  std::recursive_mutex mMutex;
  std::map<std::string, Button> mButtons;
  Halvane::Audio::DefaultChangeCallbackHandle mCallbackHandle;
};
