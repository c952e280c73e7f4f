// The one WebSocket connection to the Stream Deck host: registration, event dispatch to the
// plugin, and one operation per host command. Commands may be sent from any thread once Run's
// set-up is done; a command with no open connection is lost.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

class ESDBasePlugin;

class ESDConnectionManager {
 public:
  using WebsocketClient = websocketpp::client<websocketpp::config::asio_client>;

  ESDConnectionManager(int inPort, const std::string& inPluginUUID, const std::string& inRegisterEvent,
                       const std::string& inInfo, ESDBasePlugin* inPlugin);

  // Connects, registers and runs the event loop on the calling thread until the connection ends.
  void Run();

  std::shared_ptr<asio::io_context> GetAsioContext() const;

  void SetTitle(const std::string& inTitle, const std::string& inContext, int inTarget, int inState);
  void SetImage(const std::string& inBase64ImageString, const std::string& inContext, int inTarget,
                int inState);
  void ShowAlertForContext(const std::string& inContext);
  void ShowOKForContext(const std::string& inContext);
  void SetSettings(const nlohmann::json& inSettings, const std::string& inContext);
  void SetState(int inState, const std::string& inContext);
  void SendToPropertyInspector(const std::string& inAction, const std::string& inContext,
                               const nlohmann::json& inPayload);
  void SwitchToProfile(const std::string& inDeviceID, const std::string& inProfileName);
  void LogMessage(const std::string& inMessage);
  void GetGlobalSettings();
  void SetGlobalSettings(const nlohmann::json& inSettings);

 private:
  void OnOpen(WebsocketClient* inClient, websocketpp::connection_hdl inConnectionHandler);
  void OnFail(WebsocketClient* inClient, websocketpp::connection_hdl inConnectionHandler);
  void OnClose(WebsocketClient* inClient, websocketpp::connection_hdl inConnectionHandler);
  void OnMessage(websocketpp::connection_hdl inConnectionHandler, WebsocketClient::message_ptr inMsg);
  void Send(const nlohmann::json& inMessage);

  int mPort = 0;
  std::string mPluginUUID;
  std::string mRegisterEvent;
  websocketpp::connection_hdl mConnectionHandle;
  // Declared before the client so that the client's resolver and sockets go first when a manager is
  // destroyed (in tests; the process keeps its manager until it ends).
  std::shared_ptr<asio::io_context> mAsioContext;
  WebsocketClient mWebsocket;
  ESDBasePlugin* mPlugin = nullptr;
};
