// The deck's own page: the grid of keys, the devices, the log. It adds, removes, selects and presses
// keys, and changes the simulated service's machine "from elsewhere".
#include <csignal>

#include "DeckServer.h"
#include "HostProtocol.h"

nlohmann::json DeckServer::Hello() const {
  json keys = json::array();
  for (const DeckKey& key : mKeys.Keys()) keys.push_back(KeyStore::ToJson(key));
  json actions = json::array();
  for (const json& action : mManifest.value("Actions", json::array())) {
    json states = json::array();
    for (const json& state : action.value("States", json::array())) states.push_back(TextMember(state, "Image"));
    std::string inspector = TextMember(action, "PropertyInspectorPath");
    if (inspector.empty()) inspector = TextMember(mManifest, "PropertyInspectorPath");
    actions.push_back({{"uuid", TextMember(action, "UUID")},
                       {"name", TextMember(action, "Name")},
                       {"states", states},
                       {"inspector", inspector}});
  }
  return {{"type", "hello"},
          {"port", mPort},
          {"columns", KeyStore::kColumns},
          {"rows", KeyStore::kRows},
          {"info", Info()},
          {"device", mDeviceID},
          {"actions", actions},
          {"keys", keys},
          {"selected", mSelected},
          {"devices", mDevices.View()},
          {"plugin", mPluginStatus},
          {"log", json(mLog)}};
}

void DeckServer::FromPage(const HostHandle& hdl, const json& message) {
  const std::string type = TextMember(message, "type");
  const std::string context = TextMember(message, "context");
  const json number = message.value("number", json());
  if (type == "addKey") {
    const std::string action = TextMember(message, "action");
    if (!IsKnownAction(action)) return;
    DeckKey* key = mKeys.Add(action);
    if (key == nullptr) {
      Log("deck", "the deck is full");
      return;
    }
    const DeckKey added = *key;
    KeyChanged(added, true);
    ToPlugin(Event("willAppear", added));
    Send(hdl, {{"type", "added"}, {"context", added.context}});
  } else if (type == "removeKey") {
    RemoveKey(context);
  } else if (type == "keyDown" || type == "keyUp") {
    if (const DeckKey* key = mKeys.Find(context)) ToPlugin(Event(type, *key));
  } else if (type == "select") {
    Select(context);
  } else if (type == "setDefault") {
    if (number.is_number_integer() && mDevices.SetDefault(TextMember(message, "direction"), number.get<long long>()))
      mPlugin.Signal(SIGHUP);
  } else if (type == "plug") {
    const json present = message.value("present", json());
    if (number.is_number_integer() && present.is_boolean() &&
        mDevices.SetPresent(number.get<long long>(), present.get<bool>()))
      mPlugin.Signal(SIGHUP);
  } else if (type == "restartPlugin") {
    if (!mPlugin.Running()) LaunchPlugin();
  }
}

// The key goes from the plugin, from its settings pages and from the file.
void DeckServer::RemoveKey(const std::string& context) {
  const DeckKey* key = mKeys.Find(context);
  if (key == nullptr) return;
  if (mSelected == context) Select("");
  ToPlugin(Event("willDisappear", *key));
  for (const auto& [peer, connection] : mConnections) {
    if (connection.peer == Peer::Inspector && connection.context == context)
      mSocket.Close(peer, websocketpp::close::status::going_away, "key removed");
  }
  mKeys.Remove(context);
  mKeys.Save();
  ToPages({{"type", "keyRemoved"}, {"context", context}});
}

void DeckServer::KeyChanged(const DeckKey& key, bool save) {
  if (save) mKeys.Save();
  ToPages({{"type", "key"}, {"key", KeyStore::ToJson(key)}});
}

void DeckServer::InspectorShown(const char* event, const DeckKey& key) {
  ToPlugin({{"event", event}, {"action", key.action}, {"context", key.context}, {"device", mDeviceID}});
}

void DeckServer::Select(const std::string& context) {
  if (context == mSelected) return;
  if (const DeckKey* previous = mKeys.Find(mSelected)) InspectorShown("propertyInspectorDidDisappear", *previous);
  const DeckKey* key = mKeys.Find(context);
  mSelected = key != nullptr ? context : "";
  if (key != nullptr) InspectorShown("propertyInspectorDidAppear", *key);
  ToPages({{"type", "selected"}, {"context", mSelected}});
}

void DeckServer::DevicesChanged() { ToPages({{"type", "devices"}, {"devices", mDevices.View()}}); }
