// A Stream Deck +'s dials as the host has them: the page turns, pushes and touches a dial, and the
// plugin hears what the host sends for it (the dial events of support/HostProtocol); the plugin
// draws the dial's part of the touch strip with setFeedback and setFeedbackLayout, and names its
// gestures with setTriggerDescription.
#include <algorithm>

#include "DeckServer.h"
#include "HostProtocol.h"

namespace {
// A dial's part of the touch strip, in the host's pixels.
constexpr int kStripWidth = 200;
constexpr int kStripHeight = 100;
// More than a quick hand turns at once; anything beyond is not a turn.
constexpr long long kMaxTicks = 100;
// A layout is one of the host's ("$B1") or the path of a layout file in the plugin's folder.
constexpr std::size_t kMaxLayoutName = 256;
}  // namespace

bool DeckServer::DialPushed(const std::string& context) const {
  return std::any_of(mConnections.begin(), mConnections.end(),
                     [&](const auto& entry) { return entry.second.pushed.count(context) != 0; });
}

// One dial, however many pages hold it: it goes down with the first and up with the last.
void DeckServer::FromPageForDial(Connection& connection, const std::string& type, const json& message) {
  const std::string context = TextMember(message, "context");
  const DeckKey* key = mKeys.Find(context);
  if (key == nullptr || !key->IsDial()) return;
  if (type == "dialDown") {
    if (connection.pushed.count(context) != 0) return;
    const bool first = !DialPushed(context);
    connection.pushed.insert(context);
    if (first) ToPlugin(DialPushEvent(type, *key, DeviceID()));
  } else if (type == "dialUp") {
    if (connection.pushed.erase(context) == 0) return;
    if (!DialPushed(context)) ToPlugin(DialPushEvent(type, *key, DeviceID()));
  } else if (type == "dialRotate") {
    const json ticks = message.value("ticks", json());
    if (!ticks.is_number_integer()) return;
    const long long count = ticks.get<long long>();
    if (count == 0 || count > kMaxTicks || count < -kMaxTicks) return;
    ToPlugin(DialRotateEvent(*key, DeviceID(), static_cast<int>(count), DialPushed(context)));
  } else if (type == "touchTap") {
    const json position = message.value("tapPos", json());
    const json hold = message.value("hold", json(false));
    if (!position.is_array() || position.size() != 2 || !position[0].is_number_integer() ||
        !position[1].is_number_integer() || !hold.is_boolean())
      return;
    const auto x = std::clamp<long long>(position[0].get<long long>(), 0, kStripWidth - 1);
    const auto y = std::clamp<long long>(position[1].get<long long>(), 0, kStripHeight - 1);
    ToPlugin(TouchTapEvent(*key, DeviceID(), static_cast<int>(x), static_cast<int>(y), hold.get<bool>()));
  }
}

// Lets go of every dial the page holds, as if it had sent dialUp for each.
void DeckServer::ReleaseDials(Connection& connection) {
  const std::set<std::string> held = std::move(connection.pushed);
  connection.pushed.clear();
  for (const std::string& context : held) {
    const DeckKey* key = mKeys.Find(context);
    if (key != nullptr && !DialPushed(context)) ToPlugin(DialPushEvent("dialUp", *key, DeviceID()));
  }
}

bool DeckServer::FromPluginForDial(DeckKey& key, const std::string& event, const json& payload) {
  if (event != "setFeedback" && event != "setFeedbackLayout" && event != "setTriggerDescription") return false;
  if (!key.IsDial()) {
    Log("deck", "the plugin sent \"" + event + "\" for a key, which has no touch strip");
    return true;
  }
  if (event == "setFeedback") {
    if (!payload.is_object()) return true;
    // Only the items named change. A plain value is the item's value; an object sets the
    // properties it names (value, enabled, opacity, a colour, a range).
    json feedback = key.feedback;
    for (const auto& [name, value] : payload.items()) {
      json& item = feedback[name];
      if (!item.is_object()) item = json::object();
      if (value.is_object()) {
        item.update(value);
      } else {
        item["value"] = value;
      }
    }
    if (!KeyStore::SettingsFit(feedback)) {
      Log("deck", "refused feedback from the plugin beyond 64 KiB; the strip keeps what it shows");
      return true;
    }
    key.feedback = std::move(feedback);
  } else if (event == "setFeedbackLayout") {
    const std::string layout = TextMember(payload, "layout");
    if (layout.empty() || layout.size() > kMaxLayoutName) return true;
    // Another layout has other items: what the old one showed goes.
    if (layout != key.layout) key.feedback = json::object();
    key.layout = layout;
  } else {
    // Empty, or no object: the manifest's hints again.
    key.triggers = payload.is_object() ? payload : json::object();
  }
  KeyChanged(key, false);
  return true;
}
