// The floor the benchmarks measure Velloran against: a plugin on the same frame that registers and
// answers each keyUp with a setState of the state the key reported. No audio layer, no registry.
#pragma once

#include "EPLJSONUtils.h"
#include "ESDBasePlugin.h"
#include "ESDConnectionManager.h"

class FloorPlugin : public ESDBasePlugin {
 public:
  void DidReceiveGlobalSettings(const nlohmann::json&) override {}
  void DidReceiveSettings(const std::string&, const std::string&, const nlohmann::json&,
                          const std::string&) override {}
  void KeyDownForAction(const std::string&, const std::string&, const nlohmann::json&,
                        const std::string&) override {}
  void KeyUpForAction(const std::string&, const std::string& inContext, const nlohmann::json& inPayload,
                      const std::string&) override {
    mConnectionManager->SetState(EPLJSONUtils::GetIntByName(inPayload, "state"), inContext);
  }
  void WillAppearForAction(const std::string&, const std::string&, const nlohmann::json&,
                           const std::string&) override {}
  void WillDisappearForAction(const std::string&, const std::string&, const nlohmann::json&,
                              const std::string&) override {}
  void DeviceDidConnect(const std::string&, const nlohmann::json&) override {}
  void DeviceDidDisconnect(const std::string&) override {}
  void SendToPlugin(const std::string&, const std::string&, const nlohmann::json&,
                    const std::string&) override {}
};
