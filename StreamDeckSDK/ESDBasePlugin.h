// The plugin interface: one operation per host event.
#pragma once

#include <array>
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
  // A dial (the host's "Encoder") turned by `inTicks` detents, clockwise positive, while held down
  // when `inPressed`.
  virtual void DialRotateForAction(const std::string& /*inAction*/, const std::string& /*inContext*/, int /*inTicks*/,
                                   bool /*inPressed*/, const nlohmann::json& /*inPayload*/,
                                   const std::string& /*inDeviceID*/) {}
  // A dial pushed down, and let go.
  virtual void DialDownForAction(const std::string& /*inAction*/, const std::string& /*inContext*/,
                                 const nlohmann::json& /*inPayload*/, const std::string& /*inDeviceID*/) {}
  virtual void DialUpForAction(const std::string& /*inAction*/, const std::string& /*inContext*/,
                               const nlohmann::json& /*inPayload*/, const std::string& /*inDeviceID*/) {}
  // The dial's part of the touch strip touched at `inTapPos` (x, y), a long touch when `inHold`.
  virtual void TouchTapForAction(const std::string& /*inAction*/, const std::string& /*inContext*/,
                                 std::array<int, 2> /*inTapPos*/, bool /*inHold*/, const nlohmann::json& /*inPayload*/,
                                 const std::string& /*inDeviceID*/) {}

  // Set by the ESDConnectionManager constructor; every command goes through it.
  ESDConnectionManager* mConnectionManager = nullptr;
};
