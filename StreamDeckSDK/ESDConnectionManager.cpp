/*
 * Connects to the host over a local WebSocket, turns its JSON events into calls on the plugin, and
 * sends the plugin's commands back as JSON. The constructor links the two objects, then Run
 * connects and blocks, with the handlers running inside it. OnOpen registers the plugin, OnMessage
 * dispatches what arrives, and OnFail or OnClose ends the loop. The command methods build a
 * message and pass it to Send, which delivers only while the connection is open.
 */
#include "ESDConnectionManager.h"

#include <functional>

#include "EPLJSONUtils.h"
#include "ESDBasePlugin.h"

using json = nlohmann::json;

namespace {
const std::string gImagePrefix = "data:image/png;base64,";
}  // namespace

ESDConnectionManager::ESDConnectionManager(int inPort, const std::string& inPluginUUID,
                                           const std::string& inRegisterEvent, const std::string& /*inInfo*/,
                                           ESDBasePlugin* inPlugin)
    : mPort(inPort), mPluginUUID(inPluginUUID), mRegisterEvent(inRegisterEvent), mPlugin(inPlugin) {
  // Gives the plugin its way to send commands before Run can deliver a first event to it.
  if (mPlugin != nullptr) mPlugin->mConnectionManager = this;
}

// Blocks the calling thread until the connection fails or closes. The handlers must be set before
// get_connection, because a connection takes its copies from the endpoint when it is created.
void ESDConnectionManager::Run() {
  try {
    // By default the library logs to the process's standard streams; this silences it.
    mWebsocket.clear_access_channels(websocketpp::log::alevel::all);
    mWebsocket.clear_error_channels(websocketpp::log::elevel::all);

    // The endpoint gets only a raw pointer, so this shared pointer is what keeps the context
    // alive.
    mAsioContext = std::make_shared<asio::io_context>();
    mWebsocket.init_asio(mAsioContext.get());

    using namespace std::placeholders;
    mWebsocket.set_open_handler(std::bind(&ESDConnectionManager::OnOpen, this, &mWebsocket, _1));
    mWebsocket.set_fail_handler(std::bind(&ESDConnectionManager::OnFail, this, &mWebsocket, _1));
    mWebsocket.set_close_handler(std::bind(&ESDConnectionManager::OnClose, this, &mWebsocket, _1));
    mWebsocket.set_message_handler(std::bind(&ESDConnectionManager::OnMessage, this, _1, _2));
    // Commands go out at once: without this, a command sent while the previous one is not yet
    // acknowledged waits for the host's delayed ACK (Nagle), up to 40 ms on Linux.
    mWebsocket.set_tcp_pre_init_handler([this](websocketpp::connection_hdl hdl) {
      // The error codes keep this handler from throwing. A failure to set the option is ignored,
      // since it costs only speed and the connection still works.
      websocketpp::lib::error_code ec;
      const auto connection = mWebsocket.get_con_from_hdl(hdl, ec);
      if (ec || !connection) return;
      asio::error_code socketError;
      connection->get_socket().set_option(asio::ip::tcp::no_delay(true), socketError);
    });

    const std::string uri = "ws://127.0.0.1:" + std::to_string(mPort);
    websocketpp::lib::error_code ec;
    WebsocketClient::connection_ptr connection = mWebsocket.get_connection(uri, ec);
    if (ec) return;  // unusable address, e.g. a port outside 1 to 65535

    // Stored before connecting because OnOpen already sends through this handle.
    mConnectionHandle = connection->get_handle();
    mWebsocket.connect(connection);
    // Dispatches all handlers on this thread and returns once OnFail or OnClose stops the context.
    mWebsocket.run();
  } catch (const websocketpp::exception&) {
    // The connection is over; there is nothing to report to.
  }
}

// Empty until Run has created the context, so callers must check the result. Work posted to it
// runs on the thread inside Run, in turn with the event handlers.
std::shared_ptr<asio::io_context> ESDConnectionManager::GetAsioContext() const { return mAsioContext; }

// Registers as soon as the socket opens, as an earlier send would be refused. The event name and
// UUID are the ones given to the constructor.
void ESDConnectionManager::OnOpen(WebsocketClient* /*inClient*/, websocketpp::connection_hdl /*inConnectionHandler*/) {
  json registration;
  registration["event"] = mRegisterEvent;
  registration["uuid"] = mPluginUUID;
  Send(registration);
}

void ESDConnectionManager::OnFail(WebsocketClient* /*inClient*/, websocketpp::connection_hdl /*inConnectionHandler*/) {
  // An explicit stop is needed because timers or other work on the shared context could otherwise
  // keep run() from returning.
  if (mAsioContext) mAsioContext->stop();
}

void ESDConnectionManager::OnClose(WebsocketClient* /*inClient*/, websocketpp::connection_hdl /*inConnectionHandler*/) {
  if (mAsioContext) mAsioContext->stop();
}

// Plugin operations run right here, so a slow one delays the events behind it. Frames other than
// text are ignored.
void ESDConnectionManager::OnMessage(websocketpp::connection_hdl /*inConnectionHandler*/,
                                     WebsocketClient::message_ptr inMsg) {
  if (!inMsg || inMsg->get_opcode() != websocketpp::frame::opcode::text) return;

  // One bad message, or a plugin operation that throws, loses that one event and nothing else.
  try {
    const std::string text = inMsg->get_payload();
    const json message = EPLJSONUtils::ParseDocument(text);

    // Members that are absent or not strings become "", so events without a key, such as
    // systemDidWakeUp, pass through the same code.
    const std::string event = EPLJSONUtils::GetStringByName(message, "event");
    const std::string context = EPLJSONUtils::GetStringByName(message, "context");
    const std::string action = EPLJSONUtils::GetStringByName(message, "action");
    const std::string device = EPLJSONUtils::GetStringByName(message, "device");
    // Stays null when the message has no payload object; plugin operations must expect that.
    json payload;
    EPLJSONUtils::GetObjectByName(message, "payload", payload);

    // Names must match exactly. An event not listed here matches no branch and is dropped without
    // effect.
    if (event == "keyDown") {
      mPlugin->KeyDownForAction(action, context, payload, device);
    } else if (event == "keyUp") {
      mPlugin->KeyUpForAction(action, context, payload, device);
    } else if (event == "willAppear") {
      mPlugin->WillAppearForAction(action, context, payload, device);
    } else if (event == "willDisappear") {
      mPlugin->WillDisappearForAction(action, context, payload, device);
    } else if (event == "didReceiveSettings") {
      mPlugin->DidReceiveSettings(action, context, payload, device);
    } else if (event == "didReceiveGlobalSettings") {
      mPlugin->DidReceiveGlobalSettings(payload);
    } else if (event == "deviceDidConnect") {
      json deviceInfo;
      // Device details sit beside the payload at the top level of the message, so they are fetched
      // separately.
      EPLJSONUtils::GetObjectByName(message, "deviceInfo", deviceInfo);
      mPlugin->DeviceDidConnect(device, deviceInfo);
    } else if (event == "deviceDidDisconnect") {
      mPlugin->DeviceDidDisconnect(device);
    } else if (event == "sendToPlugin") {
      mPlugin->SendToPlugin(action, context, payload, device);
    } else if (event == "systemDidWakeUp") {
      mPlugin->SystemDidWakeUp();
    } else if (event == "propertyInspectorDidAppear") {
      mPlugin->PropertyInspectorDidAppear(action, context, device);
    } else if (event == "propertyInspectorDidDisappear") {
      mPlugin->PropertyInspectorDidDisappear(action, context, device);
    } else if (event == "titleParametersDidChange") {
      mPlugin->TitleParametersDidChange(action, context, payload, device);
    }
  } catch (...) {
  }
}

void ESDConnectionManager::Send(const json& inMessage) {
  // Strict handling throws on text that is not valid UTF-8, before anything is sent. Within a
  // plugin event OnMessage catches that; other callers get the exception themselves.
  const std::string text = inMessage.dump(-1, ' ', false, json::error_handler_t::strict);
  // Refused (and so lost) unless the connection is open.
  websocketpp::lib::error_code ec;
  mWebsocket.send(mConnectionHandle, text, websocketpp::frame::opcode::text, ec);
}

void ESDConnectionManager::SetTitle(const std::string& inTitle, const std::string& inContext, int inTarget,
                                    int inState) {
  json payload;
  payload["target"] = inTarget;
  payload["title"] = inTitle;
  // A negative state means none in particular: with -1 the member is left out, while 0 is a real
  // state and is sent.
  if (inState >= 0) payload["state"] = inState;

  json message;
  message["event"] = "setTitle";
  message["context"] = inContext;
  message["payload"] = payload;
  Send(message);
}

void ESDConnectionManager::SetImage(const std::string& inBase64ImageString, const std::string& inContext,
                                    int inTarget, int inState) {
  json payload;
  payload["target"] = inTarget;
  // Accepts bare base64 PNG data or a string that already has the prefix: "iVBOR" becomes
  // "data:image/png;base64,iVBOR", and a prefixed string isn't prefixed twice. An empty string
  // stays empty, so it doesn't turn into a prefix without data. Strings shorter than the prefix
  // simply compare unequal.
  if (inBase64ImageString.empty() || inBase64ImageString.compare(0, gImagePrefix.size(), gImagePrefix) == 0) {
    payload["image"] = inBase64ImageString;
  } else {
    payload["image"] = gImagePrefix + inBase64ImageString;
  }
  if (inState >= 0) payload["state"] = inState;

  json message;
  message["event"] = "setImage";
  message["context"] = inContext;
  message["payload"] = payload;
  Send(message);
}

void ESDConnectionManager::ShowAlertForContext(const std::string& inContext) {
  json message;
  message["event"] = "showAlert";
  message["context"] = inContext;
  Send(message);
}

void ESDConnectionManager::ShowOKForContext(const std::string& inContext) {
  json message;
  message["event"] = "showOk";
  message["context"] = inContext;
  Send(message);
}

// The settings are the payload itself, with no wrapper object around them.
void ESDConnectionManager::SetSettings(const json& inSettings, const std::string& inContext) {
  json message;
  message["event"] = "setSettings";
  message["context"] = inContext;
  message["payload"] = inSettings;
  Send(message);
}

void ESDConnectionManager::SetState(int inState, const std::string& inContext) {
  json payload;
  payload["state"] = inState;

  json message;
  message["event"] = "setState";
  message["context"] = inContext;
  message["payload"] = payload;
  Send(message);
}

// Carries the action as well as the context, unlike the other commands addressed to a key.
void ESDConnectionManager::SendToPropertyInspector(const std::string& inAction, const std::string& inContext,
                                                   const json& inPayload) {
  json message;
  message["event"] = "sendToPropertyInspector";
  message["context"] = inContext;
  message["action"] = inAction;
  message["payload"] = inPayload;
  Send(message);
}

// The context is the plugin's own UUID, since the request concerns a whole device and not a key.
// Without a device ID nothing is sent; with an empty profile name the payload is left out
// altogether.
void ESDConnectionManager::SwitchToProfile(const std::string& inDeviceID, const std::string& inProfileName) {
  if (inDeviceID.empty()) return;

  json message;
  message["event"] = "switchToProfile";
  message["context"] = mPluginUUID;
  message["device"] = inDeviceID;
  if (!inProfileName.empty()) {
    json payload;
    payload["profile"] = inProfileName;
    message["payload"] = payload;
  }
  Send(message);
}

// Empty messages are skipped. No context is sent, as the text belongs to no key.
void ESDConnectionManager::LogMessage(const std::string& inMessage) {
  if (inMessage.empty()) return;

  json payload;
  payload["message"] = inMessage;

  json message;
  message["event"] = "logMessage";
  message["payload"] = payload;
  Send(message);
}

// Returns nothing itself: the answer arrives later as a didReceiveGlobalSettings event, which
// OnMessage passes to the plugin.
void ESDConnectionManager::GetGlobalSettings() {
  json message;
  message["event"] = "getGlobalSettings";
  message["context"] = mPluginUUID;
  Send(message);
}

// Global settings belong to the plugin and not to a key, hence the UUID as context.
void ESDConnectionManager::SetGlobalSettings(const json& inSettings) {
  json message;
  message["event"] = "setGlobalSettings";
  message["context"] = mPluginUUID;
  message["payload"] = inSettings;
  Send(message);
}
