#include "TestHost.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "HostProtocol.h"
#include "HostSocket.h"
#include "PluginLaunch.h"

struct TestHost::State {
  HostSocket socket;

  mutable std::mutex mutex;
  std::condition_variable changed;
  HostHandle connection;  // the current plugin connection
  bool connected = false;
  bool disconnected = false;  // the last connection has ended
  std::vector<std::string> frames;
  bool holdHandshakes = false;
  bool handshakeHeld = false;

  // Runs `work` with the current connection on the server's thread; false when there is none.
  template <typename Work>
  bool WithConnection(Work work) {
    HostHandle hdl;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!connected) return false;
      hdl = connection;
    }
    socket.Post([hdl, work = std::move(work)] { work(hdl); });
    return true;
  }

  bool SendFrame(std::string bytes, websocketpp::frame::opcode::value opcode) {
    return WithConnection([this, bytes = std::move(bytes), opcode](const HostHandle& hdl) {
      socket.Send(hdl, bytes, opcode);
    });
  }
};

TestHost::TestHost() : mState(std::make_unique<State>()) {
  State& s = *mState;
  s.socket.OnHandshake([&s](HostHandle, const HostSocket::Request&) {
    std::unique_lock<std::mutex> lock(s.mutex);
    if (s.holdHandshakes) {
      s.handshakeHeld = true;
      s.changed.notify_all();
      s.changed.wait(lock, [&s] { return !s.holdHandshakes; });
    }
    return true;
  });
  s.socket.OnOpen([&s](HostHandle hdl) {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.connection = hdl;
    s.connected = true;
    s.disconnected = false;
    s.changed.notify_all();
  });
  const auto ended = [&s](HostHandle hdl) {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!SameConnection(s.connection, hdl)) return;
    s.connected = false;
    s.disconnected = true;
    s.changed.notify_all();
  };
  s.socket.OnClose(ended);
  s.socket.OnFail(ended);
  s.socket.OnText([&s](HostHandle, std::string& text, HostSocket::Clock::time_point) {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.frames.push_back(std::move(text));
    s.changed.notify_all();
  });
  s.socket.Start();
}

TestHost::~TestHost() {
  State& s = *mState;
  HoldHandshakes(false);
  s.socket.StopListening();
  if (Connected()) {
    Close();
    WaitForDisconnect();
  }
  s.socket.Stop();
}

int TestHost::Port() const { return mState->socket.Port(); }

bool TestHost::WaitForConnection(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mState->mutex);
  return mState->changed.wait_for(lock, timeout, [this] { return mState->connected; });
}

bool TestHost::WaitForDisconnect(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mState->mutex);
  return mState->changed.wait_for(lock, timeout, [this] { return mState->disconnected; });
}

bool TestHost::Connected() const {
  std::lock_guard<std::mutex> lock(mState->mutex);
  return mState->connected;
}

bool TestHost::Send(const std::string& text) {
  return mState->SendFrame(text, websocketpp::frame::opcode::text);
}

bool TestHost::Send(const nlohmann::json& message) { return Send(message.dump()); }

bool TestHost::SendBinary(const std::string& bytes) {
  return mState->SendFrame(bytes, websocketpp::frame::opcode::binary);
}

bool TestHost::SendEvent(const std::string& event, const std::string& action,
                         const std::string& context, const nlohmann::json& payload) {
  return Send(HostEvent(event, action, context, "DEVICE", payload));
}

std::vector<std::string> TestHost::Frames() const {
  std::lock_guard<std::mutex> lock(mState->mutex);
  return mState->frames;
}

namespace {
nlohmann::json Parsed(const std::string& frame) {
  auto value = nlohmann::json::parse(frame, nullptr, false);
  if (value.is_discarded()) return nlohmann::json(frame);
  return value;
}
}  // namespace

std::vector<nlohmann::json> TestHost::Messages() const {
  std::vector<nlohmann::json> messages;
  for (const auto& frame : Frames()) messages.push_back(Parsed(frame));
  return messages;
}

void TestHost::ClearFrames() {
  std::lock_guard<std::mutex> lock(mState->mutex);
  mState->frames.clear();
}

std::vector<std::string> TestHost::WaitForFrames(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mState->mutex);
  mState->changed.wait_for(lock, timeout, [&] { return mState->frames.size() >= count; });
  return mState->frames;
}

std::optional<nlohmann::json> TestHost::WaitForMessage(
    const std::function<bool(const nlohmann::json&)>& match, std::chrono::milliseconds timeout) {
  std::size_t checked = 0;
  return WaitForMessage(match, timeout, checked);
}

std::optional<nlohmann::json> TestHost::WaitForMessage(const std::function<bool(const nlohmann::json&)>& match,
                                                       std::chrono::milliseconds timeout, std::size_t& checked) {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mState->mutex);
  while (true) {
    // Frames are only appended (or cleared, which restarts the count).
    if (checked > mState->frames.size()) checked = 0;
    if (checked < mState->frames.size()) {
      // Parsed with the lock open: frames keep arriving meanwhile, and a plugin sending a burst
      // is not held up by the host.
      const std::vector<std::string> fresh(mState->frames.begin() + static_cast<std::ptrdiff_t>(checked),
                                           mState->frames.end());
      lock.unlock();
      for (const std::string& frame : fresh) {
        ++checked;
        auto message = Parsed(frame);
        if (match(message)) return message;
      }
      lock.lock();
      continue;
    }
    if (mState->changed.wait_until(lock, deadline) == std::cv_status::timeout &&
        checked == mState->frames.size()) {
      return std::nullopt;
    }
  }
}

void TestHost::HoldHandshakes(bool hold) {
  std::lock_guard<std::mutex> lock(mState->mutex);
  mState->holdHandshakes = hold;
  if (!hold) mState->handshakeHeld = false;
  mState->changed.notify_all();
}

bool TestHost::WaitForHeldHandshake(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mState->mutex);
  return mState->changed.wait_for(lock, timeout, [this] { return mState->handshakeHeld; });
}

void TestHost::Close() {
  State& s = *mState;
  s.WithConnection([&s](const HostHandle& hdl) { s.socket.Close(hdl); });
}

void TestHost::Drop() {
  State& s = *mState;
  s.WithConnection([&s](const HostHandle& hdl) { s.socket.Drop(hdl); });
}

bool TestHost::WaitForRegistration(const std::string& uuid, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  if (!WaitForConnection(timeout)) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return WaitForMessage([&](const nlohmann::json& m) { return IsRegistration(m, kRegisterPlugin, uuid); },
                        std::max(left, std::chrono::milliseconds(0)))
      .has_value();
}

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = TestHost::Clock::now() + timeout;
  while (!done()) {
    if (TestHost::Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string BuiltExecutable(const std::string& name) { return std::string(VELLORAN_BIN_DIR) + "/" + name; }
