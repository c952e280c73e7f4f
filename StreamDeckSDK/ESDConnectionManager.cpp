#include "ESDConnectionManager.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include "EPLJSONUtils.h"
#include "ESDBasePlugin.h"
#include "ESDLogger.h"

using json = nlohmann::json;

namespace {
const std::string gImagePrefix = "data:image/png;base64,";
// What the connection's own buffer is given at a time; the rest waits in the queue, where it can
// still be dropped or replaced.
constexpr std::size_t gConnectionBuffer = 256u << 10;
// How long the pump waits for the socket at most between two looks.
constexpr std::chrono::milliseconds gLongestPumpDelay{64};

// A dial event's own payload members. One that is missing or of another type (ticks that are no
// integer of int's range, a flag that is no boolean) makes the event a bad message, which the
// dispatcher drops.
int IntegerOf(const json& inValue) {
  if (inValue.is_number_unsigned() && inValue.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT_MAX)) {
    return static_cast<int>(inValue.get<std::uint64_t>());
  }
  if (inValue.is_number_integer() && !inValue.is_number_unsigned()) {
    const auto value = inValue.get<std::int64_t>();
    if (value >= INT_MIN && value <= INT_MAX) return static_cast<int>(value);
  }
  throw std::invalid_argument("not an integer of int's range");
}

bool BooleanOf(const json& inValue) {
  if (!inValue.is_boolean()) throw std::invalid_argument("not a boolean");
  return inValue.get<bool>();
}

// Two integers, x and y.
std::array<int, 2> PositionOf(const json& inValue) {
  if (!inValue.is_array() || inValue.size() != 2) throw std::invalid_argument("not a position");
  return {IntegerOf(inValue[0]), IntegerOf(inValue[1])};
}
}  // namespace

struct ESDConnectionManager::Socket {
  using WebsocketClient = websocketpp::client<websocketpp::config::asio_client>;

  websocketpp::connection_hdl connectionHandle;
  std::unique_ptr<asio::steady_timer> pumpTimer;
  WebsocketClient websocket;
};

ESDConnectionManager::ESDConnectionManager(int inPort, const std::string& inPluginUUID,
                                           const std::string& inRegisterEvent, const std::string& /*inInfo*/,
                                           ESDBasePlugin* inPlugin)
    : mPort(inPort),
      mPluginUUID(inPluginUUID),
      mRegisterEvent(inRegisterEvent),
      mSocket(std::make_unique<Socket>()),
      mPlugin(inPlugin) {
  if (mPlugin != nullptr) mPlugin->mConnectionManager = this;
}

ESDConnectionManager::~ESDConnectionManager() = default;

void ESDConnectionManager::Run() {
  Socket::WebsocketClient& websocket = mSocket->websocket;
  try {
    websocket.clear_access_channels(websocketpp::log::alevel::all);
    websocket.clear_error_channels(websocketpp::log::elevel::all);

    mAsioContext = std::make_shared<asio::io_context>();
    mSocket->pumpTimer = std::make_unique<asio::steady_timer>(*mAsioContext);
    websocket.init_asio(mAsioContext.get());

    websocket.set_open_handler([this](websocketpp::connection_hdl) { OnOpen(); });
    websocket.set_fail_handler([this](websocketpp::connection_hdl) { OnFail(); });
    websocket.set_close_handler([this](websocketpp::connection_hdl) { OnClose(); });
    websocket.set_message_handler([this](websocketpp::connection_hdl, Socket::WebsocketClient::message_ptr inMsg) {
      if (!inMsg || inMsg->get_opcode() != websocketpp::frame::opcode::text) return;
      OnMessage(inMsg->get_payload());
    });
    // Commands go out at once: without this, a command sent while the previous one is not yet
    // acknowledged waits for the host's delayed ACK (Nagle), up to 40 ms on Linux.
    websocket.set_tcp_pre_init_handler([&websocket](websocketpp::connection_hdl hdl) {
      websocketpp::lib::error_code ec;
      const auto connection = websocket.get_con_from_hdl(hdl, ec);
      if (ec || !connection) return;
      asio::error_code socketError;
      connection->get_socket().set_option(asio::ip::tcp::no_delay(true), socketError);
    });

    const std::string uri = "ws://127.0.0.1:" + std::to_string(mPort);
    websocketpp::lib::error_code ec;
    Socket::WebsocketClient::connection_ptr connection = websocket.get_connection(uri, ec);
    if (ec) return;  // unusable address, e.g. a port outside 1 to 65535

    mSocket->connectionHandle = connection->get_handle();
    websocket.connect(connection);
    websocket.run();
  } catch (const websocketpp::exception&) {
    // The connection is over; there is nothing to report to.
  }
}

// Empty until Run has created the context, so callers must check the result. Work posted to it
// runs on the thread inside Run, in turn with the event handlers.
std::shared_ptr<asio::io_context> ESDConnectionManager::GetAsioContext() const { return mAsioContext; }

void ESDConnectionManager::OnOpen() {
  json registration;
  registration["event"] = mRegisterEvent;
  registration["uuid"] = mPluginUUID;
  std::string text = Serialise(registration);
  // Open and queued at once, so that no command from another thread goes before it.
  std::unique_lock<std::mutex> lock(mQueueMutex);
  mOpen = true;
  Append(lock, std::move(text), Outgoing::Command, std::string());
}

void ESDConnectionManager::OnFail() {
  if (mAsioContext) mAsioContext->stop();
}

void ESDConnectionManager::OnClose() {
  {
    // What still waits is lost with the connection.
    std::lock_guard<std::mutex> lock(mQueueMutex);
    mOpen = false;
    mQueue.clear();
    mQueueBytes = 0;
  }
  if (mAsioContext) mAsioContext->stop();
}

void ESDConnectionManager::OnMessage(const std::string& inText) {
  // One bad message, or a plugin operation that throws, loses that one event and nothing else.
  try {
    const json message = EPLJSONUtils::ParseDocument(inText);

    const std::string event = EPLJSONUtils::GetStringByName(message, "event");
    const std::string context = EPLJSONUtils::GetStringByName(message, "context");
    const std::string action = EPLJSONUtils::GetStringByName(message, "action");
    const std::string device = EPLJSONUtils::GetStringByName(message, "device");
    json payload;
    EPLJSONUtils::GetObjectByName(message, "payload", payload);

    // A page that went away (with its key, or on its own) is sent nothing of what waits for it.
    if (event == "propertyInspectorDidDisappear" || event == "willDisappear") DropPage(context);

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
    } else if (event == "dialRotate") {
      const int ticks = IntegerOf(payload.at("ticks"));
      mPlugin->DialRotateForAction(action, context, ticks, BooleanOf(payload.at("pressed")), payload, device);
    } else if (event == "dialDown") {
      mPlugin->DialDownForAction(action, context, payload, device);
    } else if (event == "dialUp") {
      mPlugin->DialUpForAction(action, context, payload, device);
    } else if (event == "touchTap") {
      const std::array<int, 2> position = PositionOf(payload.at("tapPos"));
      mPlugin->TouchTapForAction(action, context, position, BooleanOf(payload.at("hold")), payload, device);
    }
  } catch (...) {
  }
}

// Compact, UTF-8 unescaped, and strict: a string that is not UTF-8 throws.
std::string ESDConnectionManager::Serialise(const json& inMessage) {
  return inMessage.dump(-1, ' ', false, json::error_handler_t::strict);
}

json ESDConnectionManager::Command(const char* inEvent, const std::string* inContext, const json* inPayload) {
  json message;
  message["event"] = inEvent;
  if (inContext != nullptr) message["context"] = *inContext;
  if (inPayload != nullptr) message["payload"] = *inPayload;
  return message;
}

void ESDConnectionManager::Send(const json& inMessage, Outgoing inKind, const std::string& inPage) {
  if (!Queue(Serialise(inMessage), inKind, inPage)) return;

  // Once per backlog; the line waits past the limits, so the host's log shows it when it reads again.
  const json payload = {{"message", ESDLogger::LogLine(__FILE__,
                                                       "The host is not reading: device lists for settings pages "
                                                       "are dropped first, then new commands, until it catches up")}};
  std::string line = Serialise(Command("logMessage", nullptr, &payload));
  std::unique_lock<std::mutex> lock(mQueueMutex);
  if (mOpen) Append(lock, std::move(line), Outgoing::Command, std::string());
}

bool ESDConnectionManager::Queue(std::string inText, Outgoing inKind, const std::string& inPage) {
  std::unique_lock<std::mutex> lock(mQueueMutex);
  // Lost unless the connection is open.
  if (!mOpen) return false;

  const auto drop = [this](std::deque<Pending>::iterator at) {
    mQueueBytes -= at->text.size();
    return mQueue.erase(at);
  };
  bool dropped = false;
  if (inKind == Outgoing::PagePush && mShedding) {
    const auto stale = std::find_if(mQueue.begin(), mQueue.end(), [&](const Pending& pending) {
      return pending.kind == Outgoing::PagePush && pending.page == inPage;
    });
    if (stale != mQueue.end()) drop(stale);
  }
  // A message always goes when nothing waits; otherwise it must fit within its limit, and the
  // oldest pushes make room first.
  const std::size_t limit = inKind == Outgoing::PagePush ? kPushLimit : kQueueLimit;
  const auto fits = [&] {
    const std::size_t waiting = mQueueBytes + mConnectionBytes;
    return waiting == 0 || waiting + inText.size() <= limit;
  };
  auto push = mQueue.begin();
  while (!fits()) {
    push = std::find_if(push, mQueue.end(), [](const Pending& pending) { return pending.kind == Outgoing::PagePush; });
    if (push == mQueue.end()) break;
    push = drop(push);
    dropped = true;
  }
  if (fits()) {
    Append(lock, std::move(inText), inKind, inKind == Outgoing::Command ? std::string() : inPage);
  } else {
    dropped = true;
  }
  if (!dropped || mShedding) return false;
  mShedding = true;
  return true;
}

void ESDConnectionManager::Append(std::unique_lock<std::mutex>& /*inLock*/, std::string inText, Outgoing inKind,
                                  const std::string& inPage) {
  // While something waits, the pump is posted or its timer runs; the first to wait posts it.
  const bool first = mQueue.empty();
  mQueueBytes += inText.size();
  mQueue.push_back({std::move(inText), inKind, inPage});
  if (!first || mPumpPosted || !mAsioContext) return;
  mPumpPosted = true;
  asio::post(*mAsioContext, [this] { Pump(); });
}

void ESDConnectionManager::Pump() {
  websocketpp::lib::error_code ec;
  const Socket::WebsocketClient::connection_ptr connection =
      mSocket->websocket.get_con_from_hdl(mSocket->connectionHandle, ec);
  for (;;) {
    Pending next;
    {
      std::unique_lock<std::mutex> lock(mQueueMutex);
      mPumpPosted = false;
      if (ec || !connection || !mOpen) {
        mQueue.clear();
        mQueueBytes = 0;
        mConnectionBytes = 0;
        return;
      }
      // Read on this thread only, where the connection changes it.
      mConnectionBytes = connection->get_buffered_amount();
      if (mQueue.empty()) {
        if (mConnectionBytes == 0) mShedding = false;
        // Nothing waits here: only a backlog is watched until the socket has drained, so a command
        // costs no timer of its own. A small count left behind is far below either limit.
        if (!mShedding && mConnectionBytes < gConnectionBuffer) {
          mPumpDelay = std::chrono::milliseconds(0);
          return;
        }
      }
      if (mQueue.empty() || mConnectionBytes >= gConnectionBuffer) {
        // The socket is behind: look again soon, then less often while it stays so. Arming the
        // timer again cancels a wait still pending.
        mPumpDelay = std::clamp(mPumpDelay * 2, std::chrono::milliseconds(1), gLongestPumpDelay);
        mSocket->pumpTimer->expires_after(mPumpDelay);
        mSocket->pumpTimer->async_wait([this](const asio::error_code& waitError) {
          if (!waitError) Pump();
        });
        return;
      }
      next = std::move(mQueue.front());
      mQueue.pop_front();
      mQueueBytes -= next.text.size();
      mConnectionBytes += next.text.size();
      mPumpDelay = std::chrono::milliseconds(0);
    }
    // Refused (and so lost) if the connection is closing.
    connection->send(next.text, websocketpp::frame::opcode::text);
  }
}

void ESDConnectionManager::DropPage(const std::string& inPage) {
  std::lock_guard<std::mutex> lock(mQueueMutex);
  for (auto it = mQueue.begin(); it != mQueue.end();) {
    if (it->kind != Outgoing::Command && it->page == inPage) {
      mQueueBytes -= it->text.size();
      it = mQueue.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t ESDConnectionManager::QueuedBytes() const {
  std::lock_guard<std::mutex> lock(mQueueMutex);
  return mQueueBytes + mConnectionBytes;
}

void ESDConnectionManager::SetTitle(const std::string& inTitle, const std::string& inContext, int inTarget,
                                    int inState) {
  json payload;
  payload["target"] = inTarget;
  payload["title"] = inTitle;
  if (inState >= 0) payload["state"] = inState;
  Send(Command("setTitle", &inContext, &payload));
}

void ESDConnectionManager::SetImage(const std::string& inBase64ImageString, const std::string& inContext,
                                    int inTarget, int inState) {
  json payload;
  payload["target"] = inTarget;
  if (inBase64ImageString.empty() || inBase64ImageString.compare(0, gImagePrefix.size(), gImagePrefix) == 0) {
    payload["image"] = inBase64ImageString;
  } else {
    payload["image"] = gImagePrefix + inBase64ImageString;
  }
  if (inState >= 0) payload["state"] = inState;
  Send(Command("setImage", &inContext, &payload));
}

void ESDConnectionManager::ShowAlertForContext(const std::string& inContext) {
  Send(Command("showAlert", &inContext, nullptr));
}

void ESDConnectionManager::ShowOKForContext(const std::string& inContext) {
  Send(Command("showOk", &inContext, nullptr));
}

void ESDConnectionManager::SetSettings(const json& inSettings, const std::string& inContext) {
  Send(Command("setSettings", &inContext, &inSettings));
}

void ESDConnectionManager::SetState(int inState, const std::string& inContext) {
  const json payload = {{"state", inState}};
  Send(Command("setState", &inContext, &payload));
}

void ESDConnectionManager::SendToPropertyInspector(const std::string& inAction, const std::string& inContext,
                                                   const json& inPayload) {
  json message = Command("sendToPropertyInspector", &inContext, &inPayload);
  message["action"] = inAction;
  Send(message, Outgoing::PageMessage, inContext);
}

void ESDConnectionManager::PushToPropertyInspector(const std::string& inAction, const std::string& inContext,
                                                   const json& inPayload) {
  json message = Command("sendToPropertyInspector", &inContext, &inPayload);
  message["action"] = inAction;
  Send(message, Outgoing::PagePush, inContext);
}

void ESDConnectionManager::SwitchToProfile(const std::string& inDeviceID, const std::string& inProfileName) {
  if (inDeviceID.empty()) return;

  const json payload = {{"profile", inProfileName}};
  json message = Command("switchToProfile", &mPluginUUID, inProfileName.empty() ? nullptr : &payload);
  message["device"] = inDeviceID;
  Send(message);
}

void ESDConnectionManager::LogMessage(const std::string& inMessage) {
  if (inMessage.empty()) return;

  const json payload = {{"message", inMessage}};
  Send(Command("logMessage", nullptr, &payload));
}

void ESDConnectionManager::GetGlobalSettings() { Send(Command("getGlobalSettings", &mPluginUUID, nullptr)); }

void ESDConnectionManager::SetGlobalSettings(const json& inSettings) {
  Send(Command("setGlobalSettings", &mPluginUUID, &inSettings));
}

void ESDConnectionManager::SetFeedback(const json& inPayload, const std::string& inContext) {
  Send(Command("setFeedback", &inContext, &inPayload));
}

void ESDConnectionManager::SetFeedbackLayout(const std::string& inLayout, const std::string& inContext) {
  const json payload = {{"layout", inLayout}};
  Send(Command("setFeedbackLayout", &inContext, &payload));
}

void ESDConnectionManager::SetTriggerDescription(const json& inDescriptions, const std::string& inContext) {
  Send(Command("setTriggerDescription", &inContext, &inDescriptions));
}
