#include "BenchHost.h"

#include <cctype>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "HostSocket.h"

using nlohmann::json;
using Clock = BenchHost::Clock;

namespace {
// A step that sees no answer for this long has failed.
constexpr std::chrono::seconds kStepTimeout{10};
constexpr const char* kDevice = "BENCHDECK";
constexpr int kColumns = 8;

double Microseconds(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

bool IsDial(const HostKey& key) { return key.controller == "Encoder"; }
}  // namespace

std::optional<int> FeedbackPercent(const json& payload) {
  if (!payload.is_object()) return std::nullopt;
  const auto indicator = payload.find("indicator");
  if (indicator != payload.end()) {
    if (indicator->is_number()) return static_cast<int>(std::lround(indicator->get<double>()));
    if (indicator->is_object() && indicator->contains("value") && indicator->at("value").is_number()) {
      return static_cast<int>(std::lround(indicator->at("value").get<double>()));
    }
  }
  const std::string value = TextMember(payload, "value");
  std::size_t digits = 0;
  while (digits < value.size() && std::isdigit(static_cast<unsigned char>(value[digits]))) ++digits;
  if (digits == 0) return std::nullopt;
  return std::stoi(value.substr(0, digits));
}

struct BenchHost::State {
  HostSocket socket;

  std::mutex mutex;  // guards the two maps
  std::map<std::string, std::shared_ptr<Session::Impl>> expected;  // by UUID
  std::map<HostHandle, std::shared_ptr<Session::Impl>, std::owner_less<HostHandle>> connections;

  void OnText(HostHandle hdl, const std::string& text, Clock::time_point at);
};

struct BenchHost::Session::Impl {
  enum class Kind { None, Appear, Press, Toggle, Rotate };

  BenchHost::State* host = nullptr;
  std::string uuid;
  std::string registerEvent;

  std::mutex mutex;
  std::condition_variable changed;
  HostHandle hdl;
  bool registered = false;
  Clock::time_point registeredAt;
  std::map<std::string, Key> keys;
  std::map<std::string, std::vector<Feedback>> feedback;  // by dial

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
  std::vector<int> ticks;     // a Rotate's turns
  std::vector<int> percents;  // and what answers each; empty: any setFeedback
  std::size_t turn = 0;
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

void BenchHost::Session::Impl::SendText(const std::string& text) { host->socket.Send(hdl, text); }

void BenchHost::Session::Impl::StartStep() {
  if (kind == Kind::Appear) {
    std::vector<std::string> frames;
    for (const auto& context : appearing) {
      frames.push_back(KeyEvent("willAppear", keys.at(context), kDevice).dump());
      if (answered) pendingStates.insert(context);
    }
    sentAt = Clock::now();
    for (const auto& frame : frames) SendText(frame);
    if (pendingStates.empty()) CompleteStep(sentAt);
  } else if (kind == Kind::Press || kind == Kind::Toggle) {
    const Key& key = keys.at(target);
    const std::string frame = KeyEvent("keyUp", key, kDevice).dump();
    if (kind == Kind::Toggle) {
      expectedState = key.state == 1 ? 0 : 1;
      pendingStates.insert(scope.begin(), scope.end());
    }
    sentAt = Clock::now();
    SendText(frame);
  } else if (kind == Kind::Rotate) {
    const std::string frame = DialRotateEvent(keys.at(target), kDevice, ticks[turn]).dump();
    sentAt = Clock::now();
    SendText(frame);
  }
}

void BenchHost::Session::Impl::CompleteStep(Clock::time_point at) {
  if (kind == Kind::Press || kind == Kind::Toggle || kind == Kind::Rotate) samples.push_back(Microseconds(at - sentAt));
  if (kind == Kind::Rotate) ++turn;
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
  const std::string event = TextMember(message, "event");
  const std::string context = TextMember(message, "context");
  const auto key = keys.find(context);
  if (key == keys.end()) return;
  const bool isState = event == "setState";
  const bool isFeedback = event == "setFeedback";
  int state = -1;
  if (isFeedback) {
    if (!IsDial(key->second)) return;
    feedback[context].push_back({at, PayloadOf(message)});
  } else if (isState) {
    state = CommandState(message).value_or(-1);
    key->second.state = state;
  } else if (event == "setSettings") {
    const json payload = PayloadOf(message);
    key->second.settings = payload.is_null() ? json::object() : payload;
  } else if (event != "showAlert") {
    return;
  }

  switch (kind) {
    case Kind::Appear:
      if (event == "setSettings") break;
      // A dial is shown once its strip is.
      if (IsDial(key->second) != isFeedback) break;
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
    case Kind::Rotate:
      if (isFeedback && context == target &&
          (percents.empty() || FeedbackPercent(feedback[context].back().payload) == percents[turn])) {
        CompleteStep(at);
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

void BenchHost::State::OnText(HostHandle hdl, const std::string& text, Clock::time_point at) {
  json message = json::parse(text, nullptr, false);
  if (!message.is_object()) return;

  std::shared_ptr<Session::Impl> session;
  {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = connections.find(hdl);
    if (it != connections.end()) {
      session = it->second;
    } else {
      // The first frame of a connection must be the registration.
      const auto expectedIt = expected.find(TextMember(message, "uuid"));
      if (expectedIt == expected.end()) return;
      session = expectedIt->second;
      if (!IsRegistration(message, session->registerEvent, session->uuid)) return;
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
  s.socket.OnText([&s](HostHandle hdl, std::string& text, Clock::time_point at) { s.OnText(std::move(hdl), text, at); });
  const auto ended = [&s](HostHandle hdl) {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.connections.erase(hdl);
  };
  s.socket.OnClose(ended);
  s.socket.OnFail(ended);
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
    for (Key key : keys) {
      // Each context keeps the place it first had, in rows of kColumns.
      const auto known = s.keys.find(key.context);
      const int position = known != s.keys.end() ? known->second.row * kColumns + known->second.column
                                                 : static_cast<int>(s.keys.size());
      key.column = position % kColumns;
      key.row = position / kColumns;
      s.appearing.push_back(key.context);
      s.feedback.erase(key.context);
      s.keys[key.context] = std::move(key);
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

std::vector<double> BenchHost::Session::Rotate(const std::string& context, const std::vector<int>& ticks,
                                               const std::vector<int>& percents) {
  if (ticks.empty()) return {};
  if (!percents.empty() && percents.size() != ticks.size()) throw std::invalid_argument("one percent per turn");
  mImpl->Run([&] {
    mImpl->target = context;
    mImpl->ticks = ticks;
    mImpl->percents = percents;
    mImpl->turn = 0;
    mImpl->remaining = ticks.size() - 1;
    mImpl->kind = Impl::Kind::Rotate;
  });
  std::lock_guard<std::mutex> lock(mImpl->mutex);
  return mImpl->samples;
}

std::vector<BenchHost::Session::Feedback> BenchHost::Session::FeedbackOf(const std::string& context) {
  std::lock_guard<std::mutex> lock(mImpl->mutex);
  const auto it = mImpl->feedback.find(context);
  return it != mImpl->feedback.end() ? it->second : std::vector<Feedback>{};
}

Clock::time_point BenchHost::Session::Spin(const std::string& context, const std::vector<int>& ticks,
                                           Clock::duration interval) {
  if (ticks.empty()) throw std::invalid_argument("a spin needs turns");
  std::vector<std::string> frames;
  {
    std::lock_guard<std::mutex> lock(mImpl->mutex);
    if (!mImpl->registered) throw std::runtime_error("plugin " + mImpl->uuid + " is not connected");
    for (int t : ticks) frames.push_back(DialRotateEvent(mImpl->keys.at(context), kDevice, t).dump());
  }
  auto last = std::make_shared<std::promise<Clock::time_point>>();
  auto sent = last->get_future();
  const auto start = Clock::now();
  auto impl = mImpl;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // On the schedule, as a hand turns a dial, whatever the plugin has answered.
    std::this_thread::sleep_until(start + static_cast<long>(i) * interval);
    const bool final = i + 1 == frames.size();
    impl->host->socket.Post([impl, frame = std::move(frames[i]), final, last] {
      std::lock_guard<std::mutex> lock(impl->mutex);
      const auto at = Clock::now();
      impl->SendText(frame);
      if (final) last->set_value(at);
    });
  }
  if (sent.wait_for(kStepTimeout) != std::future_status::ready) {
    throw std::runtime_error("the spin's turns did not go out");
  }
  return sent.get();
}

bool BenchHost::Session::WaitForQuietStrip(const std::string& context, Clock::duration quiet, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  std::unique_lock<std::mutex> lock(mImpl->mutex);
  for (;;) {
    const std::size_t seen = mImpl->feedback[context].size();
    const auto quietEnd = Clock::now() + quiet;
    if (quietEnd > deadline) return false;
    if (!mImpl->changed.wait_until(lock, quietEnd, [&] { return mImpl->feedback[context].size() != seen; })) {
      return true;
    }
  }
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
    HostHandle hdl;
    {
      std::lock_guard<std::mutex> lock(impl->mutex);
      hdl = impl->hdl;
    }
    const auto at = Clock::now();
    impl->host->socket.Close(hdl);
    promise->set_value(at);
  });
  return future.get();
}
