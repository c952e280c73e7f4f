// The Stream Deck host's side of the plugin protocol, for everything that plays the host: the
// registration it waits for, the events it sends about a key, and what it reads of the plugin's
// commands. Messages are JSON objects; a missing or mistyped member reads as empty.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

// A string member of a JSON object; empty when it is missing or not a string, or when `object` is
// not an object.
std::string TextMember(const nlohmann::json& object, const char* name);
// The "payload" member, or null.
nlohmann::json PayloadOf(const nlohmann::json& message);

// A plugin's registration: {"event": registerEvent, "uuid": uuid}.
bool IsRegistration(const nlohmann::json& message, const std::string& registerEvent, const std::string& uuid);

// An event as the host sends it: "event", "action", "context", "device" and "payload".
nlohmann::json HostEvent(const std::string& event, const std::string& action, const std::string& context,
                         const std::string& device, const nlohmann::json& payload);

// A key as the host keeps it: the plugin's "setSettings" replaces its settings, "setState" its state.
struct HostKey {
  std::string action;
  std::string context;
  nlohmann::json settings = nlohmann::json::object();
  int state = -1;  // -1 until the plugin sets one
  int column = 0;
  int row = 0;
  std::string controller = "Keypad";  // "Encoder" for a dial
};

// An event about `key`: its settings, coordinates and state (0 until the plugin set one) in the
// payload; a key coming or going also names its controller.
nlohmann::json KeyEvent(const std::string& event, const HostKey& key, const std::string& device);

// The integer state of a "setState" command; nothing for any other command or a state of another type.
std::optional<int> CommandState(const nlohmann::json& command);

// The volume action, on a key or a dial.
inline const char* const kVolumeAction = "com.halvane.velloran.volume";

// A dial's events about `key`: its settings, coordinates and the controller "Encoder" in the
// payload, with each event's own members: the turn's ticks (clockwise positive) and whether the
// dial is held down meanwhile; "dialDown" or "dialUp"; the touch's position on the strip and
// whether it was a long one.
nlohmann::json DialRotateEvent(const HostKey& key, const std::string& device, int ticks, bool pressed = false);
nlohmann::json DialPushEvent(const std::string& event, const HostKey& key, const std::string& device);
nlohmann::json TouchTapEvent(const HostKey& key, const std::string& device, int x = 100, int y = 50, bool hold = false);

// The payload of a "setFeedback" command for `context`; nothing for any other command.
std::optional<nlohmann::json> CommandFeedback(const nlohmann::json& command, const std::string& context);
// Whether `command` is a "setFeedback" for `context` whose payload has each member of `members`
// with that value; a predicate to wait with, e.g. IsFeedback(m, "dial", {{"value", "42 %"}}).
bool IsFeedback(const nlohmann::json& command, const std::string& context,
                const nlohmann::json& members = nlohmann::json::object());
