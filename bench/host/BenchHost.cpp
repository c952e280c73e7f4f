#include "BenchHost.h"

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>

#include "HostSocket.h"

using nlohmann::json;
using Server = HostServer;
using Clock = BenchHost::Clock;

namespace {
// A step that sees no answer for this long has failed.
constexpr std::chrono::seconds kStepTimeout{10};

double Microseconds(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

std::string StringMember(const json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int StateOf(const json& message) {
  const auto payload = message.find("payload");
  if (payload == message.end() || !payload->is_object()) return -1;
  const auto state = payload->find("state");
  return state != payload->end() && state->is_number_integer() ? state->get<int>() : -1;
}

json Event(const char* event, const BenchHost::Key& key, std::size_t position, json extra) {
  json payload = {{"settings", key.settings},
                  {"coordinates", {{"column", position % 8}, {"row", position / 8}}},
                  {"isInMultiAction", false}};
  payload.update(extra);
  return json{{"action", key.action}, {"event", event},    {"context", key.context},
              {"device", "BENCHDECK"}, {"payload", payload}};
}
}  // namespace

struct BenchHost::State {
  HostSocket socket;
  Server& server = socket.server;

  std::mutex mutex;  // guards the two maps
  std::map<std::string, std::shared_ptr<Session::Impl>> expected;  // by UUID
  std::map<websocketpp::connection_hdl, std::shared_ptr<Session::Impl>, std::owner_less<websocketpp::connection_hdl>>
      connections;

  void OnMessage(websocketpp::connection_hdl hdl, const Server::message_ptr& msg);
};

struct BenchHost::Session::Impl {
  enum class Kind { None, Appear, Press, Toggle };

  BenchHost::State* host = nullptr;
  std::string uuid;
  std::string registerEvent;

  std::mutex mutex;
  std::condition_variable changed;
  websocketpp::connection_hdl hdl;
  bool registered = false;
  Clock::time_point registeredAt;
  std::map<std::string, Key> keys;
  std::map<std::string, std::size_t> positions;

  // The exchange in progress; its steps run on the server thread.
  Kind kind = Kind::None;
  std::vector<std::string> appearing;
  bool answered = false;
  std::string target;
  std::vector<std::string> scope;
  std::size_t remaining = 0;
  std::vector<double> samples;
  Clock::time_point sentAt;
  std::set<std::string> pendingStates;
  int expectedState = 0;
  std::uint64_t progress = 0;

  // With mutex held, on the server thread.
  void StartStep();
  void CompleteStep(Clock::time_point at);
  void Handle(const json& message, Clock::time_point at);
  void SendText(const std::string& text);

  // Runs an exchange set up by `setUp` (with mutex held) to its end.
  template <typename SetUp>
  void Run(SetUp setUp);
};

void BenchHost::Session::Impl::SendText(const std::string& text) {
  websocketpp::lib::error_code ec;
  host->server.send(hdl, text, websocketpp::frame::opcode::text, ec);
}

void BenchHost::Session::Impl::StartStep() {
  if (kind == Kind::Appear) {
    std::vector<std::string> frames;
    for (const auto& context : appearing) {
      frames.push_back(Event("willAppear", keys.at(context), positions.at(context),
                             {{"controller", "Keypad"}})
                           .dump());
      if (answered) pendingStates.insert(context);
    }
    sentAt = Clock::now();
    for (const auto& frame : frames) SendText(frame);
    if (pendingStates.empty()) CompleteStep(sentAt);
  } else if (kind == Kind::Press || kind == Kind::Toggle) {
    const Key& key = keys.at(target);
    const int state = key.state < 0 ? 0 : key.state;
    const std::string frame = Event("keyUp", key, positions.at(target), {{"state", state}}).dump();
    if (kind == Kind::Toggle) {
      expectedState = state == 0 ? 1 : 0;
      pendingStates.insert(scope.begin(), scope.end());
    }
    sentAt = Clock::now();
    SendText(frame);
  }
}

void BenchHost::Session::Impl::CompleteStep(Clock::time_point at) {
  if (kind == Kind::Press || kind == Kind::Toggle) samples.push_back(Microseconds(at - sentAt));
  ++progress;
  if (remaining > 0) {
    --remaining;
    StartStep();
    return;
  }
  kind = Kind::None;
  changed.notify_all();
}

void BenchHost::Session::Impl::Handle(const json& message, Clock::time_point at) {
  const std::string event = StringMember(message, "event");
  const std::string context = StringMember(message, "context");
  const auto key = keys.find(context);
  if (key == keys.end()) return;
  const bool isState = event == "setState";
  int state = -1;
  if (isState) {
    state = StateOf(message);
    key->second.state = state;
  } else if (event == "setSettings") {
    const auto payload = message.find("payload");
    key->second.settings = payload != message.end() ? *payload : json::object();
  } else if (event != "showAlert") {
    return;
  }

  switch (kind) {
    case Kind::Appear:
      if (event == "setSettings") break;
      pendingStates.erase(context);
      if (pendingStates.empty()) CompleteStep(at);
      break;
    case Kind::Press:
      if (isState && context == target) CompleteStep(at);
      break;
    case Kind::Toggle:
      if (isState && state == expectedState) {
        pendingStates.erase(context);
        if (pendingStates.empty()) CompleteStep(at);
      }
      break;
    case Kind::None:
      break;
  }
}

template <typename SetUp>
void BenchHost::Session::Impl::Run(SetUp setUp) {
  std::unique_lock<std::mutex> lock(mutex);
  if (!registered) throw std::runtime_error("plugin " + uuid + " is not connected");
  samples.clear();
  pendingStates.clear();
  setUp();
  host->socket.Post([this] {
    std::lock_guard<std::mutex> guard(mutex);
    if (kind != Kind::None) StartStep();
  });
  std::uint64_t seen = progress;
  while (kind != Kind::None) {
    if (!changed.wait_for(lock, kStepTimeout, [&] { return kind == Kind::None || progress != seen; })) {
      kind = Kind::None;
      throw std::runtime_error("plugin " + uuid + " did not answer within " +
                               std::to_string(kStepTimeout.count()) + " s");
    }
    seen = progress;
  }
}

void BenchHost::State::OnMessage(websocketpp::connection_hdl hdl, const Server::message_ptr& msg) {
  const auto at = Clock::now();
  if (!msg || msg->get_opcode() != websocketpp::frame::opcode::text) return;
  json message = json::parse(msg->get_payload(), nullptr, false);
  if (!message.is_object()) return;

  std::shared_ptr<Session::Impl> session;
  {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = connections.find(hdl);
    if (it != connections.end()) {
      session = it->second;
    } else {
      // The first frame of a connection must be the registration.
      const auto expectedIt = expected.find(StringMember(message, "uuid"));
      if (expectedIt == expected.end()) return;
      session = expectedIt->second;
      if (StringMember(message, "event") != session->registerEvent) return;
      connections[hdl] = session;
      std::lock_guard<std::mutex> sessionLock(session->mutex);
      session->hdl = hdl;
      session->registered = true;
      session->registeredAt = at;
      session->changed.notify_all();
      return;
    }
  }
  std::lock_guard<std::mutex> lock(session->mutex);
  session->Handle(message, at);
  session->changed.notify_all();
}

BenchHost::BenchHost() : mState(std::make_unique<State>()) {
  State& s = *mState;
  s.server.set_message_handler(
      [&s](websocketpp::connection_hdl hdl, Server::message_ptr msg) { s.OnMessage(std::move(hdl), msg); });
  const auto ended = [&s](websocketpp::connection_hdl hdl) {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.connections.erase(hdl);
  };
  s.server.set_close_handler(ended);
  s.server.set_fail_handler(ended);
  s.socket.Start();
}

BenchHost::~BenchHost() { mState->socket.Stop(); }

int BenchHost::Port() const { return mState->socket.Port(); }

std::shared_ptr<BenchHost::Session> BenchHost::Expect(const std::string& uuid, const std::string& registerEvent) {
  auto impl = std::make_shared<Session::Impl>();
  impl->host = mState.get();
  impl->uuid = uuid;
  impl->registerEvent = registerEvent;
  std::lock_guard<std::mutex> lock(mState->mutex);
  mState->expected[uuid] = impl;
  return std::make_shared<Session>(impl);
}

Clock::time_point BenchHost::Session::WaitForRegistration(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mImpl->mutex);
  if (!mImpl->changed.wait_for(lock, timeout, [this] { return mImpl->registered; })) {
    throw std::runtime_error("plugin " + mImpl->uuid + " did not register");
  }
  return mImpl->registeredAt;
}

void BenchHost::Session::Appear(const std::vector<Key>& keys, bool answered) {
  mImpl->Run([&] {
    Impl& s = *mImpl;
    s.appearing.clear();
    for (const Key& key : keys) {
      s.positions.emplace(key.context, s.positions.size());
      s.keys[key.context] = key;
      s.appearing.push_back(key.context);
    }
    s.answered = answered;
    s.remaining = 0;
    s.kind = Impl::Kind::Appear;
  });
}

std::vector<double> BenchHost::Session::Press(const std::string& context, std::size_t count) {
  if (count == 0) return {};
  mImpl->Run([&] {
    mImpl->target = context;
    mImpl->remaining = count - 1;
    mImpl->kind = Impl::Kind::Press;
  });
  std::lock_guard<std::mutex> lock(mImpl->mutex);
  return mImpl->samples;
}

std::vector<double> BenchHost::Session::Toggle(const std::string& context, const std::vector<std::string>& scope,
                                               std::size_t count) {
  if (count == 0) return {};
  mImpl->Run([&] {
    mImpl->target = context;
    mImpl->scope = scope;
    mImpl->remaining = count - 1;
    mImpl->kind = Impl::Kind::Toggle;
  });
  std::lock_guard<std::mutex> lock(mImpl->mutex);
  return mImpl->samples;
}

BenchHost::Key BenchHost::Session::GetKey(const std::string& context) {
  std::lock_guard<std::mutex> lock(mImpl->mutex);
  return mImpl->keys.at(context);
}

Clock::time_point BenchHost::Session::Close() {
  auto promise = std::make_shared<std::promise<Clock::time_point>>();
  auto future = promise->get_future();
  auto impl = mImpl;
  impl->host->socket.Post([impl, promise] {
    websocketpp::connection_hdl hdl;
    {
      std::lock_guard<std::mutex> lock(impl->mutex);
      hdl = impl->hdl;
    }
    const auto at = Clock::now();
    websocketpp::lib::error_code ec;
    impl->host->server.close(hdl, websocketpp::close::status::normal, "", ec);
    promise->set_value(at);
  });
  return future.get();
}
