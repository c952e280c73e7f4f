#include "TestHost.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

using Server = websocketpp::server<websocketpp::config::asio>;

struct TestHost::State {
  Server server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mutex;
  std::condition_variable changed;
  websocketpp::connection_hdl connection;  // the current plugin connection
  bool connected = false;
  bool disconnected = false;  // the last connection has ended
  std::vector<std::string> frames;
  bool holdHandshakes = false;
  bool handshakeHeld = false;
  Clock::time_point lastFrame = Clock::now();

  // Runs `work` on the server's thread, where every connection call is safe.
  template <typename Work>
  void Post(Work work) {
    asio::post(server.get_io_service(), std::move(work));
  }

  bool IsCurrent(const websocketpp::connection_hdl& hdl) const {
    return !connection.owner_before(hdl) && !hdl.owner_before(connection);
  }

  bool SendFrame(std::string bytes, websocketpp::frame::opcode::value opcode) {
    websocketpp::connection_hdl hdl;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!connected) return false;
      hdl = connection;
    }
    Post([this, hdl, bytes = std::move(bytes), opcode] {
      websocketpp::lib::error_code ec;
      server.send(hdl, bytes, opcode, ec);
    });
    return true;
  }
};

TestHost::TestHost() : mState(std::make_unique<State>()) {
  State& s = *mState;
  s.server.clear_access_channels(websocketpp::log::alevel::all);
  s.server.clear_error_channels(websocketpp::log::elevel::all);
  s.server.init_asio();

  // Small frames go out at once instead of waiting behind an unacknowledged one (Nagle).
  // The socket is open only once the connection is accepted, hence the post-init handler.
  s.server.set_tcp_post_init_handler([&s](websocketpp::connection_hdl hdl) {
    websocketpp::lib::error_code ec;
    const auto connection = s.server.get_con_from_hdl(hdl, ec);
    if (ec || !connection) return;
    asio::error_code socketError;
    connection->get_raw_socket().set_option(asio::ip::tcp::no_delay(true), socketError);
  });
  s.server.set_validate_handler([&s](websocketpp::connection_hdl) {
    std::unique_lock<std::mutex> lock(s.mutex);
    if (s.holdHandshakes) {
      s.handshakeHeld = true;
      s.changed.notify_all();
      s.changed.wait(lock, [&s] { return !s.holdHandshakes; });
    }
    return true;
  });
  s.server.set_open_handler([&s](websocketpp::connection_hdl hdl) {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.connection = hdl;
    s.connected = true;
    s.disconnected = false;
    s.changed.notify_all();
  });
  const auto ended = [&s](websocketpp::connection_hdl hdl) {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.IsCurrent(hdl)) return;
    s.connected = false;
    s.disconnected = true;
    s.changed.notify_all();
  };
  s.server.set_close_handler(ended);
  s.server.set_fail_handler(ended);
  s.server.set_message_handler([&s](websocketpp::connection_hdl, Server::message_ptr msg) {
    if (!msg || msg->get_opcode() != websocketpp::frame::opcode::text) return;
    std::lock_guard<std::mutex> lock(s.mutex);
    s.frames.push_back(msg->get_payload());
    s.lastFrame = Clock::now();
    s.changed.notify_all();
  });

  websocketpp::lib::error_code ec;
  s.server.listen(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (ec) throw std::runtime_error("test host: listen failed: " + ec.message());
  asio::error_code aec;
  const auto local = s.server.get_local_endpoint(aec);
  if (aec) throw std::runtime_error("test host: no local endpoint: " + aec.message());
  s.port = local.port();
  s.server.start_accept(ec);
  if (ec) throw std::runtime_error("test host: accept failed: " + ec.message());
  s.thread = std::thread([&s] { s.server.run(); });
}

TestHost::~TestHost() {
  State& s = *mState;
  HoldHandshakes(false);
  s.Post([&s] {
    websocketpp::lib::error_code ec;
    s.server.stop_listening(ec);
  });
  if (Connected()) {
    Close();
    WaitForDisconnect();
  }
  s.server.stop();
  s.thread.join();
}

int TestHost::Port() const { return mState->port; }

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
  return Send(nlohmann::json{
      {"event", event}, {"action", action}, {"context", context}, {"device", "DEVICE"}, {"payload", payload}});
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
  const auto deadline = Clock::now() + timeout;
  std::size_t checked = 0;
  std::unique_lock<std::mutex> lock(mState->mutex);
  while (true) {
    // Frames are only appended (or cleared, which restarts the count).
    if (checked > mState->frames.size()) checked = 0;
    for (; checked < mState->frames.size(); ++checked) {
      auto message = Parsed(mState->frames[checked]);
      if (match(message)) return message;
    }
    if (mState->changed.wait_until(lock, deadline) == std::cv_status::timeout &&
        checked == mState->frames.size()) {
      return std::nullopt;
    }
  }
}

std::vector<std::string> TestHost::WaitForQuiet(std::chrono::milliseconds quiet,
                                                std::chrono::milliseconds timeout) {
  const auto start = Clock::now();
  const auto deadline = start + timeout;
  std::unique_lock<std::mutex> lock(mState->mutex);
  while (true) {
    const auto quietSince = std::max(start, mState->lastFrame);
    const auto quietEnd = quietSince + quiet;
    if (Clock::now() >= quietEnd || Clock::now() >= deadline) return mState->frames;
    mState->changed.wait_until(lock, std::min(quietEnd, deadline));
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
  websocketpp::connection_hdl hdl;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.connected) return;
    hdl = s.connection;
  }
  s.Post([&s, hdl] {
    websocketpp::lib::error_code ec;
    s.server.close(hdl, websocketpp::close::status::normal, "", ec);
  });
}

void TestHost::Drop() {
  State& s = *mState;
  websocketpp::connection_hdl hdl;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.connected) return;
    hdl = s.connection;
  }
  s.Post([&s, hdl] {
    websocketpp::lib::error_code ec;
    auto con = s.server.get_con_from_hdl(hdl, ec);
    if (ec || !con) return;
    asio::error_code aec;
    con->get_raw_socket().shutdown(asio::ip::tcp::socket::shutdown_both, aec);
  });
}
