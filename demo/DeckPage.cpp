// The deck's own page: the grid of keys, the dials, the devices, the log. It chooses the deck, adds,
// removes, selects and presses keys (a dial's gestures in DeckDials.cpp), and changes the simulated
// service's machine "from elsewhere".
#include <csignal>

#include "DeckServer.h"
#include "HostProtocol.h"

nlohmann::json DeckServer::Hello() const {
  json keys = json::array();
  for (const DeckKey* key : mKeys.Shown()) keys.push_back(KeyStore::ToJson(*key));
  json actions = json::array();
  for (const json& action : mManifest.value("Actions", json::array())) {
    json states = json::array();
    for (const json& state : action.value("States", json::array())) states.push_back(TextMember(state, "Image"));
    std::string inspector = TextMember(action, "PropertyInspectorPath");
    if (inspector.empty()) inspector = TextMember(mManifest, "PropertyInspectorPath");
    json controllers = json::array();
    for (const char* controller : {kKeypad, kEncoder})
      if (ActionSupports(TextMember(action, "UUID"), controller)) controllers.push_back(controller);
    // A dial's defaults: its layout ($X1 unless the manifest names one), icon and gesture hints.
    const json encoder = action.value("Encoder", json::object());
    const json triggers = encoder.is_object() ? encoder.value("TriggerDescription", json::object()) : json::object();
    std::string layout = TextMember(encoder, "layout");
    if (layout.empty()) layout = "$X1";
    actions.push_back({{"uuid", TextMember(action, "UUID")},
                       {"name", TextMember(action, "Name")},
                       {"icon", TextMember(action, "Icon")},
                       {"states", states},
                       {"inspector", inspector},
                       {"controllers", controllers},
                       {"encoder",
                        {{"layout", layout},
                         {"icon", TextMember(encoder, "Icon")},
                         {"triggers", triggers.is_object() ? triggers : json::object()}}}});
  }
  json decks = json::array();
  for (const DeckModel& model : kDeckModels) decks.push_back({{"id", model.id}, {"name", model.name}});
  const DeckModel& model = mKeys.Model();
  return {{"type", "hello"},
          {"port", mPort},
          {"deck", model.id},
          {"decks", decks},
          {"columns", model.columns},
          {"rows", model.rows},
          {"dials", model.dials},
          {"info", Info()},
          {"device", DeviceID()},
          {"actions", actions},
          {"keys", keys},
          {"selected", mSelected},
          {"devices", mDevices.View()},
          {"plugin", mPluginStatus},
          {"log", json(mLog)}};
}

void DeckServer::FromPage(const HostHandle& hdl, Connection& connection, const json& message) {
  const std::string type = TextMember(message, "type");
  const std::string context = TextMember(message, "context");
  const json number = message.value("number", json());
  const std::string direction = TextMember(message, "direction");
  if (type == "addKey") {
    const std::string action = TextMember(message, "action");
    const std::string controller = TextMember(message, "controller").empty() ? kKeypad : TextMember(message, "controller");
    // Only what the manifest lets on a key or dial, as the host's editor offers it.
    if (!ActionSupports(action, controller)) {
      Log("deck", "the manifest does not let " + action + " on a " + (controller == kEncoder ? "dial" : "key"));
      return;
    }
    DeckKey* key = mKeys.Add(action, controller);
    if (key == nullptr) {
      Log("deck", controller == kEncoder ? "every dial of the deck is taken" : "the deck is full");
      return;
    }
    const DeckKey added = *key;
    KeyChanged(added, true);
    ToPlugin(Event("willAppear", added));
    Send(hdl, {{"type", "added"}, {"context", added.context}});
  } else if (type == "removeKey") {
    RemoveKey(context);
  } else if (type == "keyDown" || type == "keyUp") {
    if (const DeckKey* key = mKeys.Find(context); key != nullptr && !key->IsDial()) ToPlugin(Event(type, *key));
  } else if (type == "dialDown" || type == "dialUp" || type == "dialRotate" || type == "touchTap") {
    FromPageForDial(connection, type, message);
  } else if (type == "chooseDeck") {
    ChooseDeck(TextMember(message, "deck"));
  } else if (type == "select") {
    Select(context);
  } else if (type == "setDefault") {
    if (number.is_number_integer() && mDevices.SetDefault(direction, number.get<long long>())) mPlugin.Signal(SIGHUP);
  } else if (type == "setMute") {
    const json muted = message.value("muted", json());
    if (number.is_number_integer() && muted.is_boolean() &&
        mDevices.SetMute(number.get<long long>(), direction, muted.get<bool>()))
      mPlugin.Signal(SIGHUP);
  } else if (type == "setVolume") {
    const json volume = message.value("volume", json());
    if (number.is_number_integer() && volume.is_number() &&
        mDevices.SetVolume(number.get<long long>(), direction, volume.get<double>()))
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
  for (auto& [peer, connection] : mConnections) connection.pushed.erase(context);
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
  ToPlugin({{"event", event}, {"action", key.action}, {"context", key.context}, {"device", DeviceID()}});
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

// As when one device is unplugged and another plugged in: every key of the deck goes, then the
// other deck's device comes with its own keys. Every page starts again on the new deck.
void DeckServer::ChooseDeck(const std::string& deckId) {
  const DeckModel* model = FindDeckModel(deckId);
  if (model == nullptr || model == &mKeys.Model()) return;
  Select("");
  for (auto& [hdl, connection] : mConnections) {
    if (connection.peer == Peer::Page) ReleaseDials(connection);
  }
  for (const DeckKey* key : mKeys.Shown()) {
    ToPlugin(Event("willDisappear", *key));
    for (const auto& [peer, connection] : mConnections) {
      if (connection.peer == Peer::Inspector && connection.context == key->context)
        mSocket.Close(peer, websocketpp::close::status::going_away, "deck changed");
    }
  }
  ToPlugin({{"event", "deviceDidDisconnect"}, {"device", DeviceID()}});
  mKeys.Choose(deckId);
  try {
    mKeys.Save();
  } catch (const std::exception& error) {
    Log("deck", std::string("could not store the choice of deck: ") + error.what());
  }
  Log("deck", std::string("the deck is now a ") + model->name);
  ToPlugin({{"event", "deviceDidConnect"}, {"device", DeviceID()}, {"deviceInfo", DeviceInfo()}});
  for (const DeckKey* key : mKeys.Shown()) ToPlugin(Event("willAppear", *key));
  const json hello = Hello();
  for (const auto& [hdl, connection] : mConnections)
    if (connection.peer == Peer::Page) Send(hdl, hello);
}
