// The one WebSocket connection to the Stream Deck host: registration, event dispatch to the
// plugin, and one operation per host command. Commands may be sent from any thread once Run's
// set-up is done; a command with no open connection is lost. Commands wait in one queue, in call
// order, and the connection's thread hands them to the socket as it takes them. What waits is
// bounded: device-list pushes to settings pages go first, past kPushLimit bytes; other commands
// are lost past kQueueLimit; either is logged once per backlog. Once a limit is reached and until
// everything is out, a newer push replaces one waiting for the same page. A page that goes away
// loses what still waits for it (what the socket has taken is gone already).
//
// The WebSocket client itself (websocketpp) is known to ESDConnectionManager.cpp alone, so that
// what includes this header compiles none of it; the event loop is a plain asio::io_context.
#pragma once

// Before asio: asio picks its handler allocation from the standard library's feature macros, and a
// file that had read none would allocate with new what another frees with free.
#include <cstddef>

#include <asio/io_context.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

class ESDBasePlugin;

class ESDConnectionManager {
 public:
  ESDConnectionManager(int inPort, const std::string& inPluginUUID, const std::string& inRegisterEvent,
                       const std::string& inInfo, ESDBasePlugin* inPlugin);
  ~ESDConnectionManager();
  ESDConnectionManager(const ESDConnectionManager&) = delete;
  ESDConnectionManager& operator=(const ESDConnectionManager&) = delete;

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
  // A message to a settings page that the next one makes stale (its device lists): it replaces a
  // push still waiting for the same page and is the first to be dropped while the host does not read.
  void PushToPropertyInspector(const std::string& inAction, const std::string& inContext,
                               const nlohmann::json& inPayload);
  void SwitchToProfile(const std::string& inDeviceID, const std::string& inProfileName);
  void LogMessage(const std::string& inMessage);
  void GetGlobalSettings();
  void SetGlobalSettings(const nlohmann::json& inSettings);
  // A dial's part of the touch strip: the payload sets items of its layout by their keys ("title",
  // "value", "indicator" ...); the layout, by name ("$B1") or by its file in the bundle; the texts
  // the host shows for the dial's "rotate", "push", "touch" and "longTouch" (a member left out is
  // the manifest's again). Each payload goes as given.
  void SetFeedback(const nlohmann::json& inPayload, const std::string& inContext);
  void SetFeedbackLayout(const std::string& inLayout, const std::string& inContext);
  void SetTriggerDescription(const nlohmann::json& inDescriptions, const std::string& inContext);

  // Bytes of commands that wait for the host: in the queue and in the connection's own buffer.
  std::size_t QueuedBytes() const;
  // Far above what a deck's bursts queue (a key image is about 8 KB) while the host reads; the
  // larger one leaves room for the biggest frames a host may send (16 MiB) to be answered.
  static constexpr std::size_t kPushLimit = 8u << 20;
  static constexpr std::size_t kQueueLimit = 64u << 20;

 private:
  enum class Outgoing { Command, PageMessage, PagePush };
  struct Pending {
    std::string text;
    Outgoing kind;
    std::string page;  // the context of a settings page's message
  };

  static std::string Serialise(const nlohmann::json& inMessage);
  // Builds one command: "event", and "context" and "payload" where the command has them.
  static nlohmann::json Command(const char* inEvent, const std::string* inContext, const nlohmann::json* inPayload);
  void Send(const nlohmann::json& inMessage, Outgoing inKind = Outgoing::Command, const std::string& inPage = "");
  // Queues the text unless its limit says no; true when this reached a limit first in the backlog.
  bool Queue(std::string inText, Outgoing inKind, const std::string& inPage);
  // Adds the text to the queue (with the lock held) and has the pump run.
  void Append(std::unique_lock<std::mutex>& inLock, std::string inText, Outgoing inKind, const std::string& inPage);
  // On the connection's thread: hands what waits to the connection while its buffer has room.
  void Pump();
  void DropPage(const std::string& inPage);

  // The connection's events, on its thread; OnMessage has each text frame's payload.
  void OnOpen();
  void OnFail();
  void OnClose();
  void OnMessage(const std::string& inText);

  int mPort = 0;
  std::string mPluginUUID;
  std::string mRegisterEvent;
  // Declared before the socket so that the client's resolver and sockets go first when a manager is
  // destroyed (in tests; the process keeps its manager until it ends).
  std::shared_ptr<asio::io_context> mAsioContext;
  // The websocketpp client, its connection and the pump's timer (the connection's thread's alone,
  // like how long the pump waits next).
  struct Socket;
  std::unique_ptr<Socket> mSocket;
  std::chrono::milliseconds mPumpDelay{0};
  ESDBasePlugin* mPlugin = nullptr;

  // Guards the members below. Never held while a frame is handed to the connection.
  mutable std::mutex mQueueMutex;
  bool mOpen = false;
  std::deque<Pending> mQueue;
  std::size_t mQueueBytes = 0;
  std::size_t mConnectionBytes = 0;  // the connection's buffer as the pump last saw it
  bool mPumpPosted = false;
  bool mShedding = false;  // a limit was reached (and logged) in this backlog; cleared once all is out
};
