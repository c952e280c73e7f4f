// The deck's connections: each is the plugin, a key's settings page or the deck's page, known by its
// first message (or, for the deck's page, by its path), and its messages go to that peer's handler.
#include <exception>

#include "DeckServer.h"
#include "EPLJSONUtils.h"
#include "HostProtocol.h"
#include "PluginLaunch.h"

namespace {
constexpr const char* kRegisterInspector = "registerPropertyInspector";
// What may wait to be sent to one connection; a peer that reads slower than that is dropped.
constexpr std::size_t kMaxQueued = 8 * 1024 * 1024;
}  // namespace

void DeckServer::OnOpen(HostHandle hdl) {
  const HostSocket::Request request = mSocket.RequestOf(hdl);
  Connection connection;
  // The handshake let a browser's Origin through only from the deck's own pages.
  connection.ownOrigin = !request.origin.empty();
  if (request.resource == "/deck") connection.peer = Peer::Page;
  mConnections[hdl] = connection;
  if (connection.peer == Peer::Page) Send(hdl, Hello());
}

void DeckServer::OnClose(HostHandle hdl) {
  const auto it = mConnections.find(hdl);
  if (it == mConnections.end()) return;
  const bool plugin = it->second.peer == Peer::Plugin;
  // A page that goes while it holds a dial down lets go of it.
  if (it->second.peer == Peer::Page) ReleaseDials(it->second);
  mConnections.erase(it);
  if (plugin) {
    mPluginConnection.reset();
    Log("deck", "the plugin closed its connection");
    PluginStatus("plugin disconnected");
  }
}

void DeckServer::OnText(HostHandle hdl, const std::string& text) {
  const auto it = mConnections.find(hdl);
  if (it == mConnections.end()) return;
  json message;
  try {
    message = EPLJSONUtils::ParseDocument(text);
  } catch (const std::exception& error) {
    Log("deck", std::string("ignored a message that is not JSON (") + error.what() + ")");
    return;
  }
  if (!message.is_object()) {
    Log("deck", "ignored a message that is not a JSON object");
    return;
  }
  Connection& connection = it->second;
  try {
    switch (connection.peer) {
      case Peer::Plugin:
        FromPlugin(message);
        return;
      case Peer::Inspector:
        FromInspector(connection.context, message);
        return;
      case Peer::Page:
        FromPage(hdl, connection, message);
        return;
      case Peer::Unregistered:
        Register(hdl, connection, message);
        return;
    }
  } catch (const std::exception& error) {
    Log("deck", std::string("could not handle a message: ") + error.what());
  }
}

// The first message registers the peer: the plugin with the UUID it was launched with, a settings
// page of one of the deck's pages with the context of its key. Anything else is closed.
void DeckServer::Register(HostHandle hdl, Connection& connection, const json& message) {
  const std::string event = TextMember(message, "event");
  const std::string uuid = TextMember(message, "uuid");
  if (IsRegistration(message, kRegisterPlugin, mPluginUUID) && mPluginConnection.expired()) {
    connection.peer = Peer::Plugin;
    mPluginConnection = hdl;
    PluginRegistered();
  } else if (event == kRegisterInspector && connection.ownOrigin && mKeys.Find(uuid) != nullptr) {
    connection.peer = Peer::Inspector;
    connection.context = uuid;
  } else {
    Log("deck", "refused a connection that registered as \"" + event + "\"");
    mSocket.Close(hdl, websocketpp::close::status::policy_violation, "not registered");
  }
}

// A peer that lets more than kMaxQueued wait is not reading: it is dropped rather than kept in memory.
void DeckServer::Send(const HostHandle& hdl, const json& message) {
  if (!mSocket.IsOpen(hdl)) return;
  if (mSocket.BufferedAmount(hdl) > kMaxQueued) {
    mSocket.Terminate(hdl);
    Log("deck", "dropped a connection that does not read what it is sent");
    return;
  }
  mSocket.Send(hdl, message.dump(-1, ' ', false, json::error_handler_t::replace));
}

void DeckServer::ToPlugin(const json& message) {
  if (!mPluginConnection.expired()) Send(mPluginConnection, message);
}

void DeckServer::ToInspectors(const std::string& context, const json& message) {
  for (const auto& [hdl, connection] : mConnections)
    if (connection.peer == Peer::Inspector && connection.context == context) Send(hdl, message);
}

void DeckServer::ToPages(const json& message) {
  for (const auto& [hdl, connection] : mConnections)
    if (connection.peer == Peer::Page) Send(hdl, message);
}
