// The floor the benchmarks measure Velloran against: a plugin on the same frame that registers,
// answers each keyUp with a setState of the state the key reported and each dial turn with a
// setFeedback of the turn's ticks. No audio layer, no registry.
#pragma once

#include <string>

#include "EPLJSONUtils.h"
#include "ESDBasePlugin.h"
#include "ESDConnectionManager.h"

class FloorPlugin : public ESDBasePlugin {
 public:
  void KeyUpForAction(const std::string&, const std::string& inContext, const nlohmann::json& inPayload,
                      const std::string&) override {
    mConnectionManager->SetState(EPLJSONUtils::GetIntByName(inPayload, "state"), inContext);
  }
  void DialRotateForAction(const std::string&, const std::string& inContext, int inTicks, bool,
                           const nlohmann::json&, const std::string&) override {
    mConnectionManager->SetFeedback({{"value", std::to_string(inTicks)}}, inContext);
  }
};
