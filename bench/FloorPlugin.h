// The floor the benchmarks measure Velloran against: a plugin on the same frame that registers and
// answers each keyUp with a setState of the state the key reported. No audio layer, no registry.
#pragma once

#include "EPLJSONUtils.h"
#include "ESDBasePlugin.h"
#include "ESDConnectionManager.h"

class FloorPlugin : public ESDBasePlugin {
 public:
  void KeyUpForAction(const std::string&, const std::string& inContext, const nlohmann::json& inPayload,
                      const std::string&) override {
    mConnectionManager->SetState(EPLJSONUtils::GetIntByName(inPayload, "state"), inContext);
  }
};
