#include "LoopbackHost.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <pthread.h>
#include <stdexcept>
#include <thread>
#include <time.h>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include "ESDConnectionManager.h"

using Server = websocketpp::server<websocketpp::config::asio>;

namespace {
constexpr std::chrono::seconds kWait{10};
}  // namespace

struct LoopbackHost::State {
  Server server;
  std::thread serverThread;
  std::unique_ptr<ESDConnectionManager> manager;
  std::thread pluginThread;

  std::mutex mutex;
  std::condition_variable changed;
  websocketpp::connection_hdl connection;
  bool registered = false;
  std::size_t received = 0;  // frames after the registration
  std::size_t awaited = 0;   // the waiter is woken once `received` reaches it
  std::uint64_t batchesSent = 0;

  template <typename Predicate>
  void Wait(Predicate predicate, const char* what) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_for(lock, kWait, predicate)) throw std::runtime_error(what);
  }
};

LoopbackHost::LoopbackHost(ESDBasePlugin& plugin) : mState(std::make_unique<State>()) {
  State& s = *mState;
  s.server.clear_access_channels(websocketpp::log::alevel::all);
  s.server.clear_error_channels(websocketpp::log::elevel::all);
  s.server.init_asio();
  s.server.set_tcp_pre_init_handler([&s](websocketpp::connection_hdl hdl) {
    websocketpp::lib::error_code ec;
    const auto connection = s.server.get_con_from_hdl(hdl, ec);
    if (ec || !connection) return;
    asio::error_code aec;
    connection->get_socket().set_option(asio::ip::tcp::no_delay(true), aec);
  });
  s.server.set_message_handler([&s](websocketpp::connection_hdl hdl, Server::message_ptr) {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.registered) {
      s.connection = hdl;
      s.registered = true;
    } else {
      ++s.received;
      // Only the last answer of a batch wakes the waiter, so the host adds no wake-ups of its own.
      if (s.received < s.awaited) return;
    }
    s.changed.notify_all();
  });
  websocketpp::lib::error_code ec;
  s.server.listen(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (ec) throw std::runtime_error("listen: " + ec.message());
  asio::error_code aec;
  const int port = s.server.get_local_endpoint(aec).port();
  s.server.start_accept(ec);
  if (ec || aec) throw std::runtime_error("accept failed");
  s.serverThread = std::thread([&s] { s.server.run(); });

  s.manager = std::make_unique<ESDConnectionManager>(port, "bench-plugin", "registerPlugin", "{}", &plugin);
  s.pluginThread = std::thread([&s] { s.manager->Run(); });
  s.Wait([&s] { return s.registered; }, "the plugin did not register");
}

LoopbackHost::~LoopbackHost() {
  State& s = *mState;
  asio::post(s.server.get_io_service(), [&s] {
    websocketpp::lib::error_code ec;
    s.server.stop_listening(ec);
    s.server.close(s.connection, websocketpp::close::status::normal, "", ec);
  });
  s.pluginThread.join();
  s.server.stop();
  s.serverThread.join();
}

void LoopbackHost::Exchange(const std::vector<std::string>& frames, std::size_t answers) {
  State& s = *mState;
  std::size_t target = 0;
  std::uint64_t batch = 0;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    target = s.received + answers;
    s.awaited = target;
    batch = s.batchesSent + 1;
  }
  asio::post(s.server.get_io_service(), [&s, &frames] {
    for (const auto& frame : frames) {
      websocketpp::lib::error_code ec;
      s.server.send(s.connection, frame, websocketpp::frame::opcode::text, ec);
    }
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.batchesSent;
    s.changed.notify_all();
  });
  // Also waits for the frames to have gone out: they are the caller's until then.
  s.Wait([&s, target, batch] { return s.batchesSent >= batch && s.received >= target; },
         "the plugin did not answer");
}

double LoopbackHost::PluginCpuSeconds() const {
  clockid_t clock;
  if (pthread_getcpuclockid(mState->pluginThread.native_handle(), &clock) != 0) return 0;
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}
