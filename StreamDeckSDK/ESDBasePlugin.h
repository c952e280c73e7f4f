// The plugin interface: one operation per host event.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

class ESDConnectionManager;

class ESDBasePlugin {
 public:
  ESDBasePlugin() = default;
  virtual ~ESDBasePlugin() = default;
  ESDBasePlugin(const ESDBasePlugin&) = delete;
  ESDBasePlugin& operator=(const ESDBasePlugin&) = delete;

  // Every event has an empty body here: a plugin overrides the ones it handles.
  virtual void DidReceiveGlobalSettings(const nlohmann::json& /*inPayload*/) {}
  virtual void DidReceiveSettings(const std::string& /*inAction*/, const std::string& /*inContext*/,
                                  const nlohmann::json& /*inPayload*/, const std::string& /*inDeviceID*/) {}
  virtual void KeyDownForAction(const std::string& /*inAction*/, const std::string& /*inContext*/,
                                const nlohmann::json& /*inPayload*/, const std::string& /*inDeviceID*/) {}
  virtual void KeyUpForAction(const std::string& /*inAction*/, const std::string& /*inContext*/,
                              const nlohmann::json& /*inPayload*/, const std::string& /*inDeviceID*/) {}
  virtual void WillAppearForAction(const std::string& /*inAction*/, const std::string& /*inContext*/,
                                   const nlohmann::json& /*inPayload*/, const std::string& /*inDeviceID*/) {}
  virtual void WillDisappearForAction(const std::string& /*inAction*/, const std::string& /*inContext*/,
                                      const nlohmann::json& /*inPayload*/, const std::string& /*inDeviceID*/) {}
  virtual void DeviceDidConnect(const std::string& /*inDeviceID*/, const nlohmann::json& /*inDeviceInfo*/) {}
  virtual void DeviceDidDisconnect(const std::string& /*inDeviceID*/) {}
  virtual void SystemDidWakeUp() {}
  virtual void SendToPlugin(const std::string& /*inAction*/, const std::string& /*inContext*/,
                            const nlohmann::json& /*inPayload*/, const std::string& /*inDeviceID*/) {}
  // A key's settings page was shown or hidden (selected or left in the host).
  virtual void PropertyInspectorDidAppear(const std::string& /*inAction*/, const std::string& /*inContext*/,
                                          const std::string& /*inDeviceID*/) {}
  virtual void PropertyInspectorDidDisappear(const std::string& /*inAction*/, const std::string& /*inContext*/,
                                             const std::string& /*inDeviceID*/) {}
  // The key's title or its look changed in the host; the payload holds the title now shown.
  virtual void TitleParametersDidChange(const std::string& /*inAction*/, const std::string& /*inContext*/,
                                        const nlohmann::json& /*inPayload*/, const std::string& /*inDeviceID*/) {}

  // Set by the ESDConnectionManager constructor; every command goes through it.
  ESDConnectionManager* mConnectionManager = nullptr;
};
