// The deck as the plugin's host: it launches the plugin, tells it of the deck and its keys once it
// registers, keeps what the plugin sets on a key (state, title, image, settings; a dial's strip in
// DeckDials.cpp) and passes the plugin's messages for a settings page on to it.
#include "DeckServer.h"
#include "HostProtocol.h"
#include "PluginLaunch.h"

namespace {
// The deck's own requests for the plugin's device list go out under this context.
constexpr const char* kDeckContext = "velloran-deck";
constexpr const char* kDeckName = "Velloran virtual deck";
}  // namespace

std::string DeckServer::DeviceID() const { return mDeviceIDs.at(mKeys.Model().id); }

// The device as the host describes it, e.g. "Velloran virtual deck (Stream Deck +)".
nlohmann::json DeckServer::DeviceInfo() const {
  const DeckModel& model = mKeys.Model();
  return {{"name", std::string(kDeckName) + " (" + model.name + ")"},
          {"type", model.deviceType},
          {"size", {{"columns", model.columns}, {"rows", model.rows}}}};
}

void DeckServer::LaunchPlugin() {
  mPluginUUID = RandomHex(16);
  try {
    mPlugin.Start(mOptions.pluginPath, mPort, mPluginUUID, Info(), mDevices.PluginEnvironment());
  } catch (const std::exception& error) {
    Log("deck", error.what());
    PluginStatus("plugin could not start");
    return;
  }
  Log("deck", "started " + mOptions.pluginPath + " (process " + std::to_string(mPlugin.Pid()) + ")");
  PluginStatus("plugin started");
}

nlohmann::json DeckServer::Info() const {
  HostInfoOptions info;
  info.language = mOptions.language;
  const json device = DeviceInfo();
  info.deviceID = DeviceID();
  info.deviceName = device["name"].get<std::string>();
  info.deviceType = device["type"].get<int>();
  info.columns = mKeys.Model().columns;
  info.rows = mKeys.Model().rows;
  info.pluginUUID = TextMember(mManifest, "UUID");
  info.pluginVersion = TextMember(mManifest, "Version");
  return HostInfo(info);
}

void DeckServer::PluginStatus(const std::string& status) {
  mPluginStatus = status;
  ToPages({{"type", "plugin"}, {"status", mPluginStatus}});
}

// As the host does: the device, every key, and the settings page that is open.
void DeckServer::PluginRegistered() {
  Log("deck", "the plugin registered");
  PluginStatus("plugin connected");
  ToPlugin({{"event", "deviceDidConnect"}, {"device", DeviceID()}, {"deviceInfo", DeviceInfo()}});
  for (const DeckKey* key : mKeys.Shown()) ToPlugin(Event("willAppear", *key));
  if (const DeckKey* selected = mKeys.Find(mSelected)) InspectorShown("propertyInspectorDidAppear", *selected);
  AskDeviceList();
}

nlohmann::json DeckServer::Event(const std::string& event, const DeckKey& key) const {
  json message = KeyEvent(event, key, DeviceID());
  if (key.IsDial()) message["payload"]["controller"] = kEncoder;
  return message;
}

void DeckServer::AskDeviceList() {
  if (mDevices.Simulated()) return;
  ToPlugin(HostEvent("sendToPlugin", kSetAction, kDeckContext, DeviceID(), {{"event", "getDeviceList"}}));
}

void DeckServer::FromPlugin(const json& message) {
  const std::string event = TextMember(message, "event");
  const json payload = PayloadOf(message);
  if (event == "logMessage") {
    Log("plugin", TextMember(payload, "message"));
    return;
  }
  if (event == "getGlobalSettings") {
    ToPlugin({{"event", "didReceiveGlobalSettings"}, {"payload", {{"settings", mGlobalSettings}}}});
    return;
  }
  if (event == "setGlobalSettings") {
    if (payload.is_object()) mGlobalSettings = payload;
    return;
  }
  if (event == "openUrl" || event == "switchToProfile") {
    Log("deck", "the plugin asked for " + event + " " + payload.dump());
    return;
  }
  if (event == "sendToPropertyInspector" && TextMember(payload, "event") == "getDeviceList") {
    mDevices.TakeDeviceList(payload);
  }
  if (TextMember(message, "context") == kDeckContext) return;
  DeckKey* key = mKeys.Find(TextMember(message, "context"));
  if (key == nullptr) {
    Log("deck", "the plugin sent \"" + event + "\" for a context that is not on the deck");
    return;
  }
  if (FromPluginForDial(*key, event, payload)) return;
  if (event == "setState") {
    const auto state = CommandState(message);
    if (!state) return;
    key->state = *state;
    KeyChanged(*key, true);
  } else if (event == "setTitle") {
    key->title = TextMember(payload, "title");
    KeyChanged(*key, false);
  } else if (event == "setImage") {
    key->image = TextMember(payload, "image");
    KeyChanged(*key, false);
  } else if (event == "showAlert" || event == "showOk") {
    ToPages({{"type", event == "showAlert" ? "alert" : "ok"}, {"context", key->context}});
  } else if (event == "setSettings") {
    if (!TakeSettings(*key, payload, "the plugin")) return;
    ToInspectors(key->context, SettingsForInspector(*key));
  } else if (event == "getSettings") {
    ToPlugin(Event("didReceiveSettings", *key));
  } else if (event == "sendToPropertyInspector") {
    ToInspectors(key->context, {{"event", "sendToPropertyInspector"},
                                {"action", key->action},
                                {"context", key->context},
                                {"payload", payload}});
  } else {
    Log("deck", "the plugin sent \"" + event + "\", which the deck does not know");
  }
}

// New settings for a key, from the plugin or its settings page: stored and shown, unless they are
// not an object or larger than any real key's.
bool DeckServer::TakeSettings(DeckKey& key, const json& settings, const char* from) {
  if (!KeyStore::SettingsFit(settings)) {
    Log("deck", std::string("refused settings from ") + from +
                    " that are not a JSON object of at most 64 KiB; the key keeps its settings");
    return false;
  }
  const json previous = key.settings;
  key.settings = settings;
  try {
    KeyChanged(key, true);
  } catch (const std::exception& error) {
    key.settings = previous;
    Log("deck", std::string("could not store the settings: ") + error.what());
    return false;
  }
  return true;
}
