// The test host itself, driven by a plain websocketpp client.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include "TestHost.h"

namespace {
using Client = websocketpp::client<websocketpp::config::asio_client>;

// A minimal client on its own thread that records what it receives and whether it was closed.
struct PlainClient {
  Client client;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> received;
  bool closed = false;
  websocketpp::close::status::value closeCode = 0;
  websocketpp::connection_hdl hdl;

  explicit PlainClient(int port, std::string first = "hello") {
    client.clear_access_channels(websocketpp::log::alevel::all);
    client.clear_error_channels(websocketpp::log::elevel::all);
    client.init_asio();
    client.set_open_handler([this, first](websocketpp::connection_hdl h) {
      websocketpp::lib::error_code ec;
      client.send(h, first, websocketpp::frame::opcode::text, ec);
    });
    client.set_message_handler([this](websocketpp::connection_hdl, Client::message_ptr msg) {
      std::lock_guard<std::mutex> lock(mutex);
      received.push_back(msg->get_payload());
      changed.notify_all();
    });
    client.set_close_handler([this](websocketpp::connection_hdl h) {
      std::lock_guard<std::mutex> lock(mutex);
      closed = true;
      closeCode = client.get_con_from_hdl(h)->get_remote_close_code();
      changed.notify_all();
    });
    websocketpp::lib::error_code ec;
    auto con = client.get_connection("ws://127.0.0.1:" + std::to_string(port), ec);
    EXPECT_FALSE(ec);
    hdl = con->get_handle();
    client.connect(con);
    thread = std::thread([this] { client.run(); });
  }
  ~PlainClient() {
    client.stop();
    thread.join();
  }

  // Waits until `done` holds (checked under the client's lock) or the test host's wait runs out.
  template <typename Done>
  bool WaitFor(Done done) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, TestHost::kWait, done);
  }
};

}  // namespace

TEST(TestHost, RecordsFramesSendsEventsAndEndsConnections) {
  for (const bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "Drop" : "Close");
    TestHost host;
    ASSERT_GT(host.Port(), 0);
    PlainClient plugin(host.Port());
    ASSERT_TRUE(host.WaitForConnection());
    ASSERT_EQ(host.WaitForFrames(1), std::vector<std::string>{"hello"});
    EXPECT_EQ(host.Messages(), std::vector<nlohmann::json>{nlohmann::json("hello")});

    ASSERT_TRUE(host.SendEvent("keyUp", "a", "c", {{"x", 1}}));
    ASSERT_TRUE(plugin.WaitFor([&] { return !plugin.received.empty(); }));
    {
      std::lock_guard<std::mutex> lock(plugin.mutex);
      ASSERT_EQ(plugin.received.size(), 1u);
      EXPECT_EQ(plugin.received[0],
                R"({"action":"a","context":"c","device":"DEVICE","event":"keyUp","payload":{"x":1}})");
    }

    drop ? host.Drop() : host.Close();
    EXPECT_TRUE(host.WaitForDisconnect());
    EXPECT_FALSE(host.Connected());
    EXPECT_FALSE(host.Send(std::string("late")));
    ASSERT_TRUE(plugin.WaitFor([&] { return plugin.closed; }));
    // A dropped socket carries no close frame: the client sees an abnormal closure.
    EXPECT_EQ(plugin.closeCode, drop ? websocketpp::close::status::abnormal_close
                                     : websocketpp::close::status::normal);
  }
}

// Only a registration with the awaited UUID counts.
TEST(TestHost, WaitsForTheRegistrationOfItsUUID) {
  TestHost host;
  PlainClient plugin(host.Port(), R"({"event":"registerPlugin","uuid":"OTHER"})");
  EXPECT_FALSE(host.WaitForRegistration("UUID-1", std::chrono::milliseconds(300)));
  EXPECT_TRUE(host.WaitForRegistration("OTHER"));
}
