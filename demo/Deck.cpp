#include "Deck.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <deque>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "DeckFiles.h"
#include "DeckPlugin.h"
#include "EPLJSONUtils.h"
#include "FileWatch.h"
#include "HostSocket.h"
#include "KeyStore.h"
#include "PluginLaunch.h"
#include "SimulatedDevices.h"
#ifdef VELLORAN_DECK_SOUND_SERVER
#include "AudioDevices.h"
#endif

using nlohmann::json;
using Server = HostServer;
using Handle = websocketpp::connection_hdl;

namespace {

constexpr const char* kRegisterInspector = "registerPropertyInspector";
constexpr std::size_t kLogLines = 500;
// The deck's own requests for the plugin's device list go out under this context.
constexpr const char* kDeckContext = "velloran-deck";
// The deck takes no request bodies; anything beyond a small one is refused before it is read.
constexpr std::size_t kMaxRequestBody = 4 * 1024;
// What may wait to be sent to one connection; a peer that reads slower than that is dropped.
constexpr std::size_t kMaxQueued = 8 * 1024 * 1024;
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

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
    std::string context;     // the key of a settings page
    bool ownOrigin = false;  // opened by one of the deck's pages
  };

  asio::io_context& mIo;
  DeckOptions mOptions;
  Server mServer;
  KeyStore mKeys;
  std::optional<SimulatedDevices> mDevices;
  std::string mDeviceFile;
  std::string mStateFile;
  std::optional<FileWatch> mStateWatch;
  json mSystemDevices;  // under the system's sound server: {"defaults": ..., "devices": [...]}
#ifdef VELLORAN_DECK_SOUND_SERVER
  Halvane::Audio::DefaultChangeCallbackHandle mDefaultWatch;
  Halvane::Audio::AudioDevicePlugEventCallbackHandle mPlugWatch;
#endif
  DeckPlugin mPlugin;
  asio::steady_timer mAcceptRetry;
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
  void AcceptNext();
  bool IsDeckAuthority(const std::string& authority) const;
  bool FromDeckHost(const Server::connection_ptr& con) const;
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
  bool TakeSettings(DeckKey& key, const json& settings, const char* from);

  // Settings pages.
  void FromInspector(const std::string& context, const json& message);
  json SettingsForInspector(const DeckKey& key) const;

  // The page.
  void FromPage(const Handle& hdl, const json& message);
  json Hello() const;
  void KeyChanged(const DeckKey& key, bool save);
  void Select(const std::string& context);
  void DevicesChanged();
  void StateFileChanged();
  void WatchSoundServer();
  void AskDeviceList();
  void TakeDeviceList(const json& list);
  json DevicesView() const;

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
          }),
      mAcceptRetry(io) {
  const auto manifest = ReadWholeFile(options.bundleDir + "/manifest.json");
  if (!manifest) throw std::runtime_error("no manifest.json in " + options.bundleDir);
  mManifest = json::parse(*manifest);
  if (!options.devicesFile.empty()) {
    mDeviceFile = std::filesystem::absolute(options.stateDir + "/devices.json").string();
    mStateFile = std::filesystem::absolute(options.stateDir + "/machine.json").string();
    std::filesystem::remove(mStateFile);
    mDevices.emplace(options.devicesFile, mDeviceFile);
    mStateWatch.emplace(io, mStateFile, [this] { StateFileChanged(); });
  } else {
    WatchSoundServer();
  }

  PrepareHostServer(mServer, &io);
  mServer.set_max_http_body_size(kMaxRequestBody);
  mServer.set_http_handler([this](Handle hdl) { OnHttp(hdl); });
  mServer.set_validate_handler([this](Handle hdl) { return OnValidate(hdl); });
  mServer.set_open_handler([this](Handle hdl) { OnOpen(hdl); });
  mServer.set_close_handler([this](Handle hdl) { OnClose(hdl); });
  mServer.set_fail_handler([this](Handle hdl) { OnClose(hdl); });
  mServer.set_message_handler([this](Handle hdl, Server::message_ptr message) { OnMessage(hdl, message); });
}

void Deck::Start() {
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(mOptions.port));
  try {
    mServer.listen(endpoint);
  } catch (const websocketpp::exception& error) {
    if (error.code() == asio::error::address_in_use)
      throw std::runtime_error("port " + std::to_string(mOptions.port) +
                               " on 127.0.0.1 is in use; choose another with --port N, or --port 0 for any free one");
    throw;
  }
  AcceptNext();
  asio::error_code error;
  mPort = mServer.get_local_endpoint(error).port();
  if (error) throw std::runtime_error("cannot read the deck's port: " + error.message());
  std::cout << "Velloran virtual deck: http://127.0.0.1:" << mPort << "/" << std::endl;
  LaunchPlugin();
}

void Deck::Shutdown() {
  if (mStopping) return;
  mStopping = true;
  mPlugin.Stop();
  mAcceptRetry.cancel();
  asio::error_code error;
  mServer.stop_listening(error);
  for (const auto& [hdl, connection] : mConnections) {
    websocketpp::lib::error_code ignored;
    mServer.close(hdl, websocketpp::close::status::going_away, "", ignored);
  }
  mIo.stop();
}

// --- connections ----------------------------------------------------------------------------------

// Accepts one connection at a time. When accepting fails (out of descriptors, most often), the
// next try waits a moment instead of failing again at once in a busy loop.
void Deck::AcceptNext() {
  if (mStopping) return;
  const Server::connection_ptr con = mServer.get_connection();
  websocketpp::lib::error_code error;
  mServer.async_accept(con, [this, con](const websocketpp::lib::error_code& accepted) {
    if (!accepted) {
      con->start();
      AcceptNext();
      return;
    }
    con->terminate(accepted);
    if (accepted == websocketpp::error::operation_canceled || mStopping) return;
    mAcceptRetry.expires_after(kAcceptRetry);
    mAcceptRetry.async_wait([this](const asio::error_code& waited) {
      if (!waited) AcceptNext();
    });
  }, error);
  if (error) {
    con->terminate(error);
    Log("deck", "cannot accept connections: " + error.message());
  }
}

// The deck's own names: 127.0.0.1 or localhost with its port (which browsers leave out for 80).
bool Deck::IsDeckAuthority(const std::string& authority) const {
  for (const char* host : {"127.0.0.1", "localhost"}) {
    if (authority == host + (":" + std::to_string(mPort)) || (mPort == 80 && authority == host)) return true;
  }
  return false;
}

// A page reached under another name (DNS rebinding) names that host; the deck answers only its own.
bool Deck::FromDeckHost(const Server::connection_ptr& con) const {
  return IsDeckAuthority(con->get_request_header("Host"));
}

void Deck::OnHttp(Handle hdl) {
  const Server::connection_ptr con = mServer.get_con_from_hdl(hdl);
  if (!FromDeckHost(con)) {
    con->set_status(websocketpp::http::status_code::forbidden);
    con->append_header("Content-Type", "text/plain; charset=utf-8");
    con->set_body("Forbidden\n");
    return;
  }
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

// Browsers may only connect from the deck's own pages. The plugin sends no Origin at all; it may
// use "/" without one, and proves itself with its UUID when it registers.
bool Deck::OnValidate(Handle hdl) {
  const Server::connection_ptr con = mServer.get_con_from_hdl(hdl);
  const std::string origin = con->get_origin();
  const std::string scheme = "http://";
  const bool ownOrigin = origin.rfind(scheme, 0) == 0 && IsDeckAuthority(origin.substr(scheme.size()));
  const std::string resource = con->get_resource();
  const bool allowed =
      FromDeckHost(con) && (resource == "/deck" ? ownOrigin : resource == "/" && (origin.empty() || ownOrigin));
  if (!allowed) con->set_status(websocketpp::http::status_code::forbidden);
  return allowed;
}

void Deck::OnOpen(Handle hdl) {
  const Server::connection_ptr con = mServer.get_con_from_hdl(hdl);
  Connection connection;
  connection.ownOrigin = !con->get_origin().empty();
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
  json parsed;
  try {
    parsed = EPLJSONUtils::ParseDocument(message->get_payload());
  } catch (const std::exception& error) {
    Log("deck", std::string("ignored a message that is not JSON (") + error.what() + ")");
    return;
  }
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
      AskDeviceList();
    } else if (event == kRegisterInspector && connection.ownOrigin && mKeys.Find(uuid) != nullptr) {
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

// A peer that lets more than kMaxQueued wait is not reading: it is dropped rather than kept in memory.
void Deck::Send(const Handle& hdl, const json& message) {
  websocketpp::lib::error_code error;
  const Server::connection_ptr con = mServer.get_con_from_hdl(hdl, error);
  if (error || con->get_state() != websocketpp::session::state::open) return;
  if (con->get_buffered_amount() > kMaxQueued) {
    con->terminate(websocketpp::error::make_error_code(websocketpp::error::general));
    Log("deck", "dropped a connection that does not read what it is sent");
    return;
  }
  con->send(message.dump(-1, ' ', false, json::error_handler_t::replace), websocketpp::frame::opcode::text);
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
  if (mDevices) {
    environment["VELLORAN_SIM_AUDIO"] = mDeviceFile;
    environment["VELLORAN_SIM_STATE"] = mStateFile;
  }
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
  if (event == "sendToPropertyInspector" && Text(payload, "event") == "getDeviceList") TakeDeviceList(payload);
  if (Text(message, "context") == kDeckContext) return;
  DeckKey* key = mKeys.Find(Text(message, "context"));
  if (key == nullptr) {
    Log("deck", "the plugin sent \"" + event + "\" for a context that is not on the deck");
    return;
  }
  if (event == "setState") {
    const auto state = payload.is_object() ? payload.find("state") : payload.end();
    if (state == payload.end() || !state->is_number_integer()) return;
    key->state = state->get<int>();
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
    if (!TakeSettings(*key, payload, "the plugin")) return;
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

// New settings for a key, from the plugin or its settings page: stored and shown, unless they are
// not an object or larger than any real key's.
bool Deck::TakeSettings(DeckKey& key, const json& settings, const char* from) {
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
    if (!TakeSettings(*key, payload, "the settings page")) return;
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
          {"devices", DevicesView()},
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
    const auto number = message.value("number", json());
    if (number.is_number_integer() && mDevices->SetDefault(Text(message, "direction"), number.get<long long>()))
      mPlugin.Signal(SIGHUP);
  } else if (type == "plug" && mDevices) {
    const auto number = message.value("number", json());
    const auto present = message.value("present", json());
    if (number.is_number_integer() && present.is_boolean() &&
        mDevices->SetPresent(number.get<long long>(), present.get<bool>()))
      mPlugin.Signal(SIGHUP);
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

void Deck::DevicesChanged() { ToPages({{"type", "devices"}, {"devices", DevicesView()}}); }

json Deck::DevicesView() const {
  if (mDevices) return mDevices->View();
  return mSystemDevices;
}

// The simulated service wrote its machine after a change, whoever made it.
void Deck::StateFileChanged() {
  const auto text = ReadWholeFile(mStateFile);
  if (text && mDevices->TakeState(*text)) DevicesChanged();
}

// Under the system's sound server the page shows the plugin's device list and the defaults. Both
// are asked again whenever the server reports a new default or a device coming or going.
void Deck::WatchSoundServer() {
  mSystemDevices = {{"system", true},
                    {"defaults", {{"output", ""}, {"input", ""}}},
                    {"devices", json::array()}};
#ifdef VELLORAN_DECK_SOUND_SERVER
  using namespace Halvane::Audio;
  try {
    mDefaultWatch = AddDefaultAudioDeviceChangeCallback(
        [this](AudioDeviceDirection, AudioDeviceRole, const std::string&) { asio::post(mIo, [this] { AskDeviceList(); }); });
    mPlugWatch = AddAudioDevicePlugEventCallback(
        [this](AudioDevicePlugEvent, const std::string&) { asio::post(mIo, [this] { AskDeviceList(); }); });
  } catch (const std::exception& error) {
    Log("deck", std::string("cannot follow the sound server: ") + error.what());
  }
#endif
}

void Deck::AskDeviceList() {
  if (mDevices) return;
  ToPlugin({{"event", "sendToPlugin"},
            {"action", "com.halvane.velloran.set"},
            {"context", kDeckContext},
            {"payload", {{"event", "getDeviceList"}}}});
}

void Deck::TakeDeviceList(const json& list) {
  if (mDevices) return;
  json devices = json::array();
  for (const char* direction : {"output", "input"}) {
    const auto members = list.find(std::string(direction) + "Devices");
    if (members == list.end() || !members->is_object()) continue;
    for (const auto& [id, device] : members->items()) {
      devices.push_back({{"id", id},
                         {"name", Text(device, "displayName")},
                         {"direction", direction},
                         {"state", Text(device, "state")}});
    }
  }
  json defaults = {{"output", ""}, {"input", ""}};
#ifdef VELLORAN_DECK_SOUND_SERVER
  using namespace Halvane::Audio;
  try {
    defaults["output"] = GetDefaultAudioDeviceID(AudioDeviceDirection::Output, AudioDeviceRole::Default);
    defaults["input"] = GetDefaultAudioDeviceID(AudioDeviceDirection::Input, AudioDeviceRole::Default);
  } catch (const std::exception&) {
  }
#endif
  json view = {{"system", true}, {"defaults", defaults}, {"devices", devices}};
  if (view == mSystemDevices) return;
  mSystemDevices = std::move(view);
  DevicesChanged();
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

// One deck per state folder: a second one would write the same key file and device files.
void LockStateFolder(const std::string& stateDir) {
  const std::string path = stateDir + "/deck.lock";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    close(fd);
    if (error == EWOULDBLOCK)
      throw std::runtime_error("another virtual deck is running on " + stateDir +
                               "; stop it first, or give this one another state folder");
    throw std::runtime_error("cannot lock " + path + ": " + std::strerror(error));
  }
  // Held until the process ends.
}

}  // namespace

int RunDeck(const DeckOptions& options) {
  std::filesystem::create_directories(options.stateDir);
  LockStateFolder(options.stateDir);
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
