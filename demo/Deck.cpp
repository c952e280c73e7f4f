#include "Deck.h"

#include <csignal>
#include <deque>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "DeckFiles.h"
#include "DeckPlugin.h"
#include "HostSocket.h"
#include "KeyStore.h"
#include "PluginLaunch.h"
#include "SimulatedDevices.h"

using nlohmann::json;
using Server = HostServer;
using Handle = websocketpp::connection_hdl;

namespace {

constexpr const char* kRegisterInspector = "registerPropertyInspector";
constexpr std::size_t kLogLines = 500;

std::string Text(const json& object, const char* member) {
  if (!object.is_object()) return {};
  const auto it = object.find(member);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

class Deck {
 public:
  Deck(asio::io_context& io, const DeckOptions& options, std::string& keyWarning);
  void Start();
  void Shutdown();

 private:
  enum class Peer { Unregistered, Plugin, Inspector, Page };
  struct Connection {
    Peer peer = Peer::Unregistered;
    std::string context;  // the key of a settings page
  };

  asio::io_context& mIo;
  DeckOptions mOptions;
  Server mServer;
  KeyStore mKeys;
  std::optional<SimulatedDevices> mDevices;
  std::string mDeviceFile;
  DeckPlugin mPlugin;
  json mManifest;
  json mGlobalSettings = json::object();
  std::map<Handle, Connection, std::owner_less<Handle>> mConnections;
  Handle mPluginConnection;
  std::string mPluginUUID;
  std::string mDeviceID = RandomHex(16);
  std::string mPluginStatus = "starting";
  std::string mSelected;  // the key whose settings page is shown
  std::deque<json> mLog;
  int mPort = 0;
  bool mStopping = false;

  // Connections.
  void OnHttp(Handle hdl);
  bool OnValidate(Handle hdl);
  void OnOpen(Handle hdl);
  void OnClose(Handle hdl);
  void OnMessage(Handle hdl, const Server::message_ptr& message);
  void Send(const Handle& hdl, const json& message);
  void ToPlugin(const json& message);
  void ToInspectors(const std::string& context, const json& message);
  void ToPages(const json& message);

  // The plugin.
  void LaunchPlugin();
  json HostInfo() const;
  void FromPlugin(const json& message);
  json KeyEvent(const std::string& event, const DeckKey& key) const;
  void NoteState(const DeckKey& key);

  // Settings pages.
  void FromInspector(const std::string& context, const json& message);
  json SettingsForInspector(const DeckKey& key) const;

  // The page.
  void FromPage(const Handle& hdl, const json& message);
  json Hello() const;
  void KeyChanged(const DeckKey& key, bool save);
  void Select(const std::string& context);
  void DevicesChanged(bool reload);

  void Log(const std::string& source, const std::string& text);
  bool IsKnownAction(const std::string& action) const;
};

Deck::Deck(asio::io_context& io, const DeckOptions& options, std::string& keyWarning)
    : mIo(io),
      mOptions(options),
      mKeys(options.stateDir + "/keys.json", keyWarning),
      mPlugin(
          io, [this](const std::string& stream, const std::string& line) { Log(stream, line); },
          [this](const std::string& how) {
            mPluginStatus = "plugin " + how;
            Log("deck", mPluginStatus);
            ToPages({{"type", "plugin"}, {"status", mPluginStatus}});
          }) {
  const auto manifest = ReadWholeFile(options.bundleDir + "/manifest.json");
  if (!manifest) throw std::runtime_error("no manifest.json in " + options.bundleDir);
  mManifest = json::parse(*manifest);
  if (!options.devicesFile.empty()) {
    mDevices.emplace(options.devicesFile);
    mDeviceFile = std::filesystem::absolute(options.stateDir + "/devices.json").string();
    mDevices->Write(mDeviceFile);
  }

  PrepareHostServer(mServer, &io);
  mServer.set_http_handler([this](Handle hdl) { OnHttp(hdl); });
  mServer.set_validate_handler([this](Handle hdl) { return OnValidate(hdl); });
  mServer.set_open_handler([this](Handle hdl) { OnOpen(hdl); });
  mServer.set_close_handler([this](Handle hdl) { OnClose(hdl); });
  mServer.set_fail_handler([this](Handle hdl) { OnClose(hdl); });
  mServer.set_message_handler([this](Handle hdl, Server::message_ptr message) { OnMessage(hdl, message); });
}

void Deck::Start() {
  mPort = ListenOnLoopback(mServer, mOptions.port);
  std::cout << "Velloran virtual deck: http://127.0.0.1:" << mPort << "/" << std::endl;
  LaunchPlugin();
}

void Deck::Shutdown() {
  if (mStopping) return;
  mStopping = true;
  mPlugin.Stop();
  asio::error_code error;
  mServer.stop_listening(error);
  for (const auto& [hdl, connection] : mConnections) {
    websocketpp::lib::error_code ignored;
    mServer.close(hdl, websocketpp::close::status::going_away, "", ignored);
  }
  mIo.stop();
}

// --- connections ----------------------------------------------------------------------------------

void Deck::OnHttp(Handle hdl) {
  const Server::connection_ptr con = mServer.get_con_from_hdl(hdl);
  std::string path = con->get_resource();
  path = path.substr(0, path.find_first_of("?#"));
  const std::string method = con->get_request().get_method();
  if (method != "GET" && method != "HEAD") {
    con->set_status(websocketpp::http::status_code::method_not_allowed);
    return;
  }
  std::optional<std::string> file;
  if (path == "/") {
    file = ServedFile(mOptions.webDir, "/index.html");
  } else if (path.rfind("/plugin/", 0) == 0) {
    file = ServedFile(mOptions.bundleDir, path.substr(7));
  } else {
    file = ServedFile(mOptions.webDir, path);
  }
  const std::optional<std::string> body = file ? ReadWholeFile(*file) : std::nullopt;
  if (!body) {
    con->set_status(websocketpp::http::status_code::not_found);
    con->append_header("Content-Type", "text/plain; charset=utf-8");
    con->set_body("Not found\n");
    return;
  }
  con->set_status(websocketpp::http::status_code::ok);
  con->append_header("Content-Type", ContentType(*file));
  con->append_header("Cache-Control", "no-cache");
  con->append_header("X-Content-Type-Options", "nosniff");
  con->set_body(method == "HEAD" ? std::string() : *body);
}

// Browsers may only connect from the deck's own pages; the plugin sends no Origin at all.
bool Deck::OnValidate(Handle hdl) {
  const Server::connection_ptr con = mServer.get_con_from_hdl(hdl);
  const std::string origin = con->get_origin();
  const std::string port = std::to_string(mPort);
  const bool ownOrigin = origin == "http://127.0.0.1:" + port || origin == "http://localhost:" + port;
  const std::string resource = con->get_resource();
  const bool allowed = resource == "/deck" ? ownOrigin : resource == "/" && (origin.empty() || ownOrigin);
  if (!allowed) con->set_status(websocketpp::http::status_code::forbidden);
  return allowed;
}

void Deck::OnOpen(Handle hdl) {
  const Server::connection_ptr con = mServer.get_con_from_hdl(hdl);
  Connection connection;
  if (con->get_resource() == "/deck") connection.peer = Peer::Page;
  mConnections[hdl] = connection;
  if (connection.peer == Peer::Page) Send(hdl, Hello());
}

void Deck::OnClose(Handle hdl) {
  const auto it = mConnections.find(hdl);
  if (it == mConnections.end()) return;
  if (it->second.peer == Peer::Plugin) {
    mPluginConnection.reset();
    mPluginStatus = "plugin disconnected";
    Log("deck", "the plugin closed its connection");
    ToPages({{"type", "plugin"}, {"status", mPluginStatus}});
  }
  mConnections.erase(it);
}

void Deck::OnMessage(Handle hdl, const Server::message_ptr& message) {
  const auto it = mConnections.find(hdl);
  if (it == mConnections.end() || !message || message->get_opcode() != websocketpp::frame::opcode::text) return;
  const json parsed = json::parse(message->get_payload(), nullptr, false);
  if (!parsed.is_object()) {
    Log("deck", "ignored a message that is not a JSON object");
    return;
  }
  Connection& connection = it->second;
  try {
    switch (connection.peer) {
      case Peer::Plugin:
        FromPlugin(parsed);
        return;
      case Peer::Inspector:
        FromInspector(connection.context, parsed);
        return;
      case Peer::Page:
        FromPage(hdl, parsed);
        return;
      case Peer::Unregistered:
        break;
    }
    // The first message registers the peer: the plugin with the UUID it was launched with, a
    // settings page with the context of its key.
    const std::string event = Text(parsed, "event");
    const std::string uuid = Text(parsed, "uuid");
    if (event == kRegisterPlugin && uuid == mPluginUUID && mPluginConnection.expired()) {
      connection.peer = Peer::Plugin;
      mPluginConnection = hdl;
      mPluginStatus = "plugin connected";
      Log("deck", "the plugin registered");
      ToPages({{"type", "plugin"}, {"status", mPluginStatus}});
      ToPlugin({{"event", "deviceDidConnect"},
                {"device", mDeviceID},
                {"deviceInfo",
                 {{"name", "Velloran virtual deck"},
                  {"type", 0},
                  {"size", {{"columns", KeyStore::kColumns}, {"rows", KeyStore::kRows}}}}}});
      for (const DeckKey& key : mKeys.Keys()) ToPlugin(KeyEvent("willAppear", key));
      if (const DeckKey* selected = mKeys.Find(mSelected)) {
        ToPlugin({{"event", "propertyInspectorDidAppear"}, {"action", selected->action},
                  {"context", selected->context}, {"device", mDeviceID}});
      }
    } else if (event == kRegisterInspector && mKeys.Find(uuid) != nullptr) {
      connection.peer = Peer::Inspector;
      connection.context = uuid;
    } else {
      Log("deck", "refused a connection that registered as \"" + event + "\"");
      websocketpp::lib::error_code ignored;
      mServer.close(hdl, websocketpp::close::status::policy_violation, "not registered", ignored);
    }
  } catch (const std::exception& error) {
    Log("deck", std::string("could not handle a message: ") + error.what());
  }
}

void Deck::Send(const Handle& hdl, const json& message) {
  websocketpp::lib::error_code ignored;
  mServer.send(hdl, message.dump(-1, ' ', false, json::error_handler_t::replace), websocketpp::frame::opcode::text,
               ignored);
}

void Deck::ToPlugin(const json& message) {
  if (!mPluginConnection.expired()) Send(mPluginConnection, message);
}

void Deck::ToInspectors(const std::string& context, const json& message) {
  for (const auto& [hdl, connection] : mConnections)
    if (connection.peer == Peer::Inspector && connection.context == context) Send(hdl, message);
}

void Deck::ToPages(const json& message) {
  for (const auto& [hdl, connection] : mConnections)
    if (connection.peer == Peer::Page) Send(hdl, message);
}

// --- the plugin -----------------------------------------------------------------------------------

void Deck::LaunchPlugin() {
  mPluginUUID = RandomHex(16);
  std::map<std::string, std::string> environment;
  if (mDevices) environment["VELLORAN_SIM_AUDIO"] = mDeviceFile;
  try {
    mPlugin.Start(mOptions.pluginPath, PluginLaunchArguments(mPort, mPluginUUID, HostInfo().dump()), environment);
  } catch (const std::exception& error) {
    mPluginStatus = "plugin could not start";
    Log("deck", error.what());
    ToPages({{"type", "plugin"}, {"status", mPluginStatus}});
    return;
  }
  mPluginStatus = "plugin started";
  Log("deck", "started " + mOptions.pluginPath + " (process " + std::to_string(mPlugin.Pid()) + ")");
  ToPages({{"type", "plugin"}, {"status", mPluginStatus}});
}

json Deck::HostInfo() const {
#ifdef __APPLE__
  const char* platform = "mac";
#else
  const char* platform = "linux";
#endif
  return {{"application",
           {{"font", ""},
            {"language", mOptions.language},
            {"platform", platform},
            {"platformVersion", ""},
            {"version", "6.9.0"}}},
          {"colors",
           {{"buttonPressedBackgroundColor", "#303030FF"},
            {"buttonPressedBorderColor", "#646464FF"},
            {"buttonPressedTextColor", "#969696FF"},
            {"disabledColor", "#F7821B59"},
            {"highlightColor", "#F7821BFF"},
            {"mouseDownColor", "#CF6304FF"}}},
          {"devicePixelRatio", 2},
          {"devices",
           json::array({{{"id", mDeviceID},
                         {"name", "Velloran virtual deck"},
                         {"size", {{"columns", KeyStore::kColumns}, {"rows", KeyStore::kRows}}},
                         {"type", 0}}})},
          {"plugin", {{"uuid", Text(mManifest, "UUID")}, {"version", Text(mManifest, "Version")}}}};
}

json Deck::KeyEvent(const std::string& event, const DeckKey& key) const {
  return {{"event", event},
          {"action", key.action},
          {"context", key.context},
          {"device", mDeviceID},
          {"payload",
           {{"controller", "Keypad"},
            {"coordinates", {{"column", key.column}, {"row", key.row}}},
            {"isInMultiAction", false},
            {"settings", key.settings},
            {"state", key.state}}}};
}

void Deck::FromPlugin(const json& message) {
  const std::string event = Text(message, "event");
  const json payload = message.contains("payload") ? message["payload"] : json();
  if (event == "logMessage") {
    Log("plugin", Text(payload, "message"));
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
  DeckKey* key = mKeys.Find(Text(message, "context"));
  if (key == nullptr) {
    Log("deck", "the plugin sent \"" + event + "\" for a context that is not on the deck");
    return;
  }
  if (event == "setState") {
    const auto state = payload.is_object() ? payload.find("state") : payload.end();
    if (state == payload.end() || !state->is_number_integer()) return;
    key->state = state->get<int>();
    NoteState(*key);
    KeyChanged(*key, true);
  } else if (event == "setTitle") {
    key->title = Text(payload, "title");
    KeyChanged(*key, false);
  } else if (event == "setImage") {
    key->image = Text(payload, "image");
    KeyChanged(*key, false);
  } else if (event == "showAlert" || event == "showOk") {
    ToPages({{"type", event == "showAlert" ? "alert" : "ok"}, {"context", key->context}});
  } else if (event == "setSettings") {
    if (!payload.is_object()) return;
    key->settings = payload;
    KeyChanged(*key, true);
    ToInspectors(key->context, SettingsForInspector(*key));
  } else if (event == "getSettings") {
    ToPlugin(KeyEvent("didReceiveSettings", *key));
  } else if (event == "sendToPropertyInspector") {
    ToInspectors(key->context, {{"event", "sendToPropertyInspector"},
                                {"action", key->action},
                                {"context", key->context},
                                {"payload", payload}});
  } else {
    Log("deck", "the plugin sent \"" + event + "\", which the deck does not know");
  }
}

// The simulated service has no way to report its default, so the deck follows it through the states
// the plugin shows: a key in state 0 names its primary device as the default, a toggle key in state 1
// its secondary device. Only the simulated service is followed; the role "communication" has no
// default there.
void Deck::NoteState(const DeckKey& key) {
  if (!mDevices || !key.settings.is_object() || Text(key.settings, "role") == "communication") return;
  const std::string direction = Text(key.settings, "direction") == "output" ? "output" : "input";
  const bool isSet = key.action == "com.halvane.velloran.set";
  const char* member = key.state == 0 ? "primary" : (key.state == 1 && !isSet ? "secondary" : nullptr);
  if (member == nullptr || !key.settings.contains(member)) return;
  const std::string id = mDevices->Resolve(key.settings[member], direction, Text(key.settings, "matchStrategy"));
  if (mDevices->NoteDefault(id)) DevicesChanged(false);
}

// --- settings pages -------------------------------------------------------------------------------

json Deck::SettingsForInspector(const DeckKey& key) const {
  return {{"event", "didReceiveSettings"},
          {"action", key.action},
          {"context", key.context},
          {"device", mDeviceID},
          {"payload", {{"settings", key.settings}, {"coordinates", {{"column", key.column}, {"row", key.row}}}}}};
}

void Deck::FromInspector(const std::string& context, const json& message) {
  DeckKey* key = mKeys.Find(context);
  if (key == nullptr) return;
  const std::string event = Text(message, "event");
  const json payload = message.contains("payload") ? message["payload"] : json();
  if (event == "setSettings") {
    if (!payload.is_object()) return;
    key->settings = payload;
    KeyChanged(*key, true);
    ToPlugin(KeyEvent("didReceiveSettings", *key));
  } else if (event == "getSettings") {
    ToInspectors(context, SettingsForInspector(*key));
  } else if (event == "sendToPlugin") {
    ToPlugin({{"event", "sendToPlugin"}, {"action", key->action}, {"context", key->context}, {"payload", payload}});
  } else if (event == "logMessage") {
    Log("settings page", Text(payload, "message"));
  } else if (event == "getGlobalSettings") {
    ToInspectors(context, {{"event", "didReceiveGlobalSettings"}, {"payload", {{"settings", mGlobalSettings}}}});
  } else if (event == "setGlobalSettings") {
    if (payload.is_object()) mGlobalSettings = payload;
  } else {
    Log("deck", "the settings page sent \"" + event + "\", which the deck does not know");
  }
}

// --- the page -------------------------------------------------------------------------------------

json Deck::Hello() const {
  json keys = json::array();
  for (const DeckKey& key : mKeys.Keys()) keys.push_back(KeyStore::ToJson(key));
  json actions = json::array();
  for (const json& action : mManifest.value("Actions", json::array())) {
    json states = json::array();
    for (const json& state : action.value("States", json::array())) states.push_back(Text(state, "Image"));
    std::string inspector = Text(action, "PropertyInspectorPath");
    if (inspector.empty()) inspector = Text(mManifest, "PropertyInspectorPath");
    actions.push_back({{"uuid", Text(action, "UUID")},
                       {"name", Text(action, "Name")},
                       {"states", states},
                       {"inspector", inspector}});
  }
  return {{"type", "hello"},
          {"port", mPort},
          {"columns", KeyStore::kColumns},
          {"rows", KeyStore::kRows},
          {"info", HostInfo()},
          {"device", mDeviceID},
          {"actions", actions},
          {"keys", keys},
          {"selected", mSelected},
          {"devices", mDevices ? mDevices->View() : json()},
          {"plugin", mPluginStatus},
          {"log", json(mLog)}};
}

void Deck::FromPage(const Handle& hdl, const json& message) {
  const std::string type = Text(message, "type");
  const std::string context = Text(message, "context");
  if (type == "addKey") {
    const std::string action = Text(message, "action");
    if (!IsKnownAction(action)) return;
    DeckKey* key = mKeys.Add(action);
    if (key == nullptr) {
      Log("deck", "the deck is full");
      return;
    }
    const DeckKey added = *key;
    KeyChanged(added, true);
    ToPlugin(KeyEvent("willAppear", added));
    Send(hdl, {{"type", "added"}, {"context", added.context}});
  } else if (type == "removeKey") {
    const DeckKey* key = mKeys.Find(context);
    if (key == nullptr) return;
    if (mSelected == context) Select("");
    ToPlugin(KeyEvent("willDisappear", *key));
    for (const auto& [peer, connection] : mConnections) {
      if (connection.peer != Peer::Inspector || connection.context != context) continue;
      websocketpp::lib::error_code ignored;
      mServer.close(peer, websocketpp::close::status::going_away, "key removed", ignored);
    }
    mKeys.Remove(context);
    mKeys.Save();
    ToPages({{"type", "keyRemoved"}, {"context", context}});
  } else if (type == "keyDown" || type == "keyUp") {
    if (const DeckKey* key = mKeys.Find(context)) ToPlugin(KeyEvent(type, *key));
  } else if (type == "select") {
    Select(context);
  } else if (type == "setDefault" && mDevices) {
    const auto number = message.value("number", 0LL);
    if (mDevices->SetDefault(Text(message, "direction"), number)) DevicesChanged(true);
  } else if (type == "plug" && mDevices) {
    if (mDevices->SetPresent(message.value("number", 0LL), message.value("present", true))) DevicesChanged(true);
  } else if (type == "restartPlugin") {
    if (!mPlugin.Running()) LaunchPlugin();
  }
}

void Deck::KeyChanged(const DeckKey& key, bool save) {
  if (save) mKeys.Save();
  ToPages({{"type", "key"}, {"key", KeyStore::ToJson(key)}});
}

void Deck::Select(const std::string& context) {
  if (context == mSelected) return;
  if (const DeckKey* previous = mKeys.Find(mSelected)) {
    ToPlugin({{"event", "propertyInspectorDidDisappear"}, {"action", previous->action},
              {"context", previous->context}, {"device", mDeviceID}});
  }
  const DeckKey* key = mKeys.Find(context);
  mSelected = key != nullptr ? context : "";
  if (key != nullptr) {
    ToPlugin({{"event", "propertyInspectorDidAppear"}, {"action", key->action}, {"context", key->context},
              {"device", mDeviceID}});
  }
  ToPages({{"type", "selected"}, {"context", mSelected}});
}

// Writes the device file and has the simulated service read it again (it does so on SIGHUP).
void Deck::DevicesChanged(bool reload) {
  if (reload) {
    mDevices->Write(mDeviceFile);
    mPlugin.Signal(SIGHUP);
  }
  ToPages({{"type", "devices"}, {"devices", mDevices->View()}});
}

void Deck::Log(const std::string& source, const std::string& text) {
  json line = {{"source", source}, {"text", text}};
  std::cout << "[" << source << "] " << text << std::endl;
  mLog.push_back(line);
  while (mLog.size() > kLogLines) mLog.pop_front();
  ToPages({{"type", "log"}, {"line", line}});
}

bool Deck::IsKnownAction(const std::string& action) const {
  for (const json& known : mManifest.value("Actions", json::array()))
    if (Text(known, "UUID") == action) return true;
  return false;
}

}  // namespace

int RunDeck(const DeckOptions& options) {
  std::filesystem::create_directories(options.stateDir);
  asio::io_context io;
  std::string keyWarning;
  Deck deck(io, options, keyWarning);
  if (!keyWarning.empty()) std::cerr << "velloran-deck: " << keyWarning << std::endl;
  asio::signal_set stop(io, SIGINT, SIGTERM);
  stop.async_wait([&deck](const asio::error_code& error, int) {
    if (!error) deck.Shutdown();
  });
  std::signal(SIGPIPE, SIG_IGN);
  deck.Start();
  io.run();
  deck.Shutdown();
  return 0;
}
