// The virtual deck's server, inside the deck's process: its connections and their routing
// (DeckRouting.cpp), the host's side with the plugin (DeckHost.cpp), the dials' events and touch
// strips (DeckDials.cpp), the plugin's settings pages (DeckInspector.cpp) and the deck's own page
// (DeckPage.cpp). Everything runs on the deck's one event loop.
#pragma once

// Before asio: asio picks its handler allocation from the standard library's feature macros, and a
// file that had read none would allocate with new what another frees with free.
#include <cstddef>

#include <asio/io_context.hpp>
#include <deque>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "Deck.h"
#include "DeckDevices.h"
#include "DeckFiles.h"
#include "DeckPlugin.h"
#include "HostSocket.h"
#include "KeyStore.h"

class DeckServer {
 public:
  DeckServer(asio::io_context& io, const DeckOptions& options, std::string& keyWarning);
  // Listens, prints the address and launches the plugin. Throws std::runtime_error.
  void Start();
  void Shutdown();

 private:
  using json = nlohmann::json;
  enum class Peer { Unregistered, Plugin, Inspector, Page };
  struct Connection {
    Peer peer = Peer::Unregistered;
    std::string context;     // the key of a settings page
    bool ownOrigin = false;  // opened by one of the deck's pages
    std::set<std::string> pushed;  // the dials a deck page holds down
  };

  asio::io_context& mIo;
  DeckOptions mOptions;
  HostSocket mSocket;
  KeyStore mKeys;
  json mManifest;
  json mGlobalSettings = json::object();
  std::map<HostHandle, Connection, std::owner_less<HostHandle>> mConnections;
  HostHandle mPluginConnection;
  std::string mPluginUUID;
  // One device per deck; the chosen one is connected.
  std::map<std::string, std::string> mDeviceIDs;
  std::string mPluginStatus = "starting";
  std::string mSelected;  // the key whose settings page is shown
  std::deque<json> mLog;
  int mPort = 0;
  bool mStopping = false;
  // Last, as their handlers use everything above.
  DeckDevices mDevices;
  DeckPlugin mPlugin;

  // Connections and their routing.
  void OnOpen(HostHandle hdl);
  void OnClose(HostHandle hdl);
  void OnText(HostHandle hdl, const std::string& text);
  void Register(HostHandle hdl, Connection& connection, const json& message);
  void Send(const HostHandle& hdl, const json& message);
  void ToPlugin(const json& message);
  void ToInspectors(const std::string& context, const json& message);
  void ToPages(const json& message);

  // The host's side with the plugin.
  void LaunchPlugin();
  json Info() const;
  void PluginRegistered();
  void PluginStatus(const std::string& status);
  void FromPlugin(const json& message);
  std::string DeviceID() const;
  json DeviceInfo() const;
  // An event about a key or dial: its settings, coordinates and state; a dial's names its controller.
  json Event(const std::string& event, const DeckKey& key) const;
  bool TakeSettings(DeckKey& key, const json& settings, const char* from);
  void AskDeviceList();

  // Dials: their events, held by the pages, and what the plugin shows on their part of the strip.
  void FromPageForDial(Connection& connection, const std::string& type, const json& message);
  bool DialPushed(const std::string& context) const;
  void ReleaseDials(Connection& connection);
  // A dial command of the plugin (setFeedback, setFeedbackLayout, setTriggerDescription); false
  // when `event` is none of them.
  bool FromPluginForDial(DeckKey& key, const std::string& event, const json& payload);

  // Settings pages.
  void FromInspector(const std::string& context, const json& message);
  json SettingsForInspector(const DeckKey& key) const;

  // The deck's page.
  void FromPage(const HostHandle& hdl, Connection& connection, const json& message);
  json Hello() const;
  void KeyChanged(const DeckKey& key, bool save);
  void Select(const std::string& context);
  void InspectorShown(const char* event, const DeckKey& key);
  void DevicesChanged();
  void RemoveKey(const std::string& context);
  // The other deck: its device connects in place of the current one, with its keys and dials.
  void ChooseDeck(const std::string& deckId);

  void Log(const std::string& source, const std::string& text);
  // Whether the manifest's action may be put on a key (kKeypad) or a dial (kEncoder).
  bool ActionSupports(const std::string& action, const std::string& controller) const;
};
