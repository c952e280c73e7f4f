// A key's or dial's settings page, the plugin's own page in a frame beside the deck, connected as
// the host connects it: it reads and writes its key's settings and talks with the plugin through
// the deck.
#include "DeckServer.h"
#include "HostProtocol.h"

nlohmann::json DeckServer::SettingsForInspector(const DeckKey& key) const {
  return HostEvent("didReceiveSettings", key.action, key.context, DeviceID(),
                   {{"settings", key.settings},
                    {"coordinates", {{"column", key.column}, {"row", key.row}}},
                    {"controller", key.controller}});
}

void DeckServer::FromInspector(const std::string& context, const json& message) {
  DeckKey* key = mKeys.Find(context);
  if (key == nullptr) return;
  const std::string event = TextMember(message, "event");
  const json payload = PayloadOf(message);
  if (event == "setSettings") {
    if (!TakeSettings(*key, payload, "the settings page")) return;
    ToPlugin(Event("didReceiveSettings", *key));
  } else if (event == "getSettings") {
    ToInspectors(context, SettingsForInspector(*key));
  } else if (event == "sendToPlugin") {
    ToPlugin(HostEvent("sendToPlugin", key->action, key->context, DeviceID(), payload));
  } else if (event == "logMessage") {
    Log("settings page", TextMember(payload, "message"));
  } else if (event == "getGlobalSettings") {
    ToInspectors(context, {{"event", "didReceiveGlobalSettings"}, {"payload", {{"settings", mGlobalSettings}}}});
  } else if (event == "setGlobalSettings") {
    if (payload.is_object()) mGlobalSettings = payload;
  } else {
    Log("deck", "the settings page sent \"" + event + "\", which the deck does not know");
  }
}
