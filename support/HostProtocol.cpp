#include "HostProtocol.h"

using nlohmann::json;

std::string TextMember(const json& object, const char* name) {
  if (!object.is_object()) return {};
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json PayloadOf(const json& message) {
  if (!message.is_object()) return json();
  const auto it = message.find("payload");
  return it != message.end() ? *it : json();
}

bool IsRegistration(const json& message, const std::string& registerEvent, const std::string& uuid) {
  return TextMember(message, "event") == registerEvent && TextMember(message, "uuid") == uuid;
}

json HostEvent(const std::string& event, const std::string& action, const std::string& context,
               const std::string& device, const json& payload) {
  return {{"event", event}, {"action", action}, {"context", context}, {"device", device}, {"payload", payload}};
}

json KeyEvent(const std::string& event, const HostKey& key, const std::string& device) {
  json payload = {{"coordinates", {{"column", key.column}, {"row", key.row}}},
                  {"isInMultiAction", false},
                  {"settings", key.settings},
                  {"state", key.state < 0 ? 0 : key.state}};
  if (event == "willAppear" || event == "willDisappear") payload["controller"] = key.controller;
  return HostEvent(event, key.action, key.context, device, payload);
}

std::optional<int> CommandState(const json& command) {
  if (TextMember(command, "event") != "setState") return std::nullopt;
  const json payload = PayloadOf(command);
  if (!payload.is_object()) return std::nullopt;
  const auto state = payload.find("state");
  if (state == payload.end() || !state->is_number_integer()) return std::nullopt;
  return state->get<int>();
}

namespace {
json DialPayload(const HostKey& key) {
  return {{"controller", "Encoder"},
          {"coordinates", {{"column", key.column}, {"row", key.row}}},
          {"settings", key.settings}};
}
}  // namespace

json DialRotateEvent(const HostKey& key, const std::string& device, int ticks, bool pressed) {
  json payload = DialPayload(key);
  payload["ticks"] = ticks;
  payload["pressed"] = pressed;
  return HostEvent("dialRotate", key.action, key.context, device, payload);
}

json DialPushEvent(const std::string& event, const HostKey& key, const std::string& device) {
  return HostEvent(event, key.action, key.context, device, DialPayload(key));
}

json TouchTapEvent(const HostKey& key, const std::string& device, int x, int y, bool hold) {
  json payload = DialPayload(key);
  payload["tapPos"] = {x, y};
  payload["hold"] = hold;
  return HostEvent("touchTap", key.action, key.context, device, payload);
}

std::optional<json> CommandFeedback(const json& command, const std::string& context) {
  if (TextMember(command, "event") != "setFeedback" || TextMember(command, "context") != context) return std::nullopt;
  return PayloadOf(command);
}

bool IsFeedback(const json& command, const std::string& context, const json& members) {
  const auto feedback = CommandFeedback(command, context);
  if (!feedback || !feedback->is_object()) return false;
  for (const auto& [name, value] : members.items()) {
    const auto it = feedback->find(name);
    if (it == feedback->end() || *it != value) return false;
  }
  return true;
}
