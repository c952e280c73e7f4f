// The support library: child processes started, watched and stopped; the host socket's connections.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <netinet/tcp.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include "ChildProcess.h"
#include "HostSocket.h"
#include "PluginLaunch.h"

namespace {

constexpr std::chrono::seconds kWait{5};

TEST(ChildProcess, CapturesOutputEnvironmentAndExitStatus) {
  ChildProcess child("/bin/sh", {"-c", "echo out $VELLORAN_PROBE; echo err >&2; exit 3"},
                     {{"VELLORAN_PROBE", "42"}});
  EXPECT_EQ(child.WaitForExit(kWait), 3);
  EXPECT_EQ(child.Stdout(), "out 42\n");
  EXPECT_EQ(child.Stderr(), "err\n");
  EXPECT_FALSE(child.Running());
  EXPECT_EQ(child.EndSignal(), 0);
}

// The child starts clean: nothing to read, no descriptor of ours, SIGPIPE at its default (that one
// is read from /proc, which only Linux has).
TEST(ChildProcess, StartsWithOnlyItsThreeStreams) {
  const int leaked = dup(1);  // without close-on-exec, as a library's socket may be
  ASSERT_GE(leaked, 0);
  std::signal(SIGPIPE, SIG_IGN);
#ifdef __linux__
  const char* script = "cat; ls /dev/fd/; grep SigIgn /proc/self/status";
#else
  const char* script = "cat; ls /dev/fd/";
#endif
  ChildProcess child("/bin/sh", {"-c", script});
  EXPECT_EQ(child.WaitForExit(kWait), 0);
  std::signal(SIGPIPE, SIG_DFL);
  close(leaked);
  // ls sees 0, 1, 2 and the directory it reads.
  std::istringstream lines(child.Stdout());
  std::vector<std::string> fds;
  std::string line;
  while (std::getline(lines, line) && line.rfind("SigIgn", 0) != 0) fds.push_back(line);
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2", "3"}));
#ifdef __linux__
  ASSERT_EQ(line.rfind("SigIgn", 0), 0u) << child.Stdout();
  const unsigned long ignored = std::stoul(line.substr(line.find(':') + 1), nullptr, 16);
  EXPECT_EQ(ignored & (1UL << (SIGPIPE - 1)), 0u);
#endif
}

TEST(ChildProcess, AppendsBothStreamsToALogFile) {
  const std::string log = testing::TempDir() + "velloran-child-" + std::to_string(getpid()) + ".log";
  std::ofstream(log) << "before\n";
  ChildOptions options;
  options.logPath = log;
  ChildProcess child("/bin/sh", {"-c", "echo out; echo err >&2"}, {}, options);
  EXPECT_EQ(child.WaitForExit(kWait), 0);
  std::ifstream file(log);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "before\nout\nerr\n");
  std::remove(log.c_str());
}

TEST(ChildProcess, AProgramThatCannotStartThrows) {
  EXPECT_THROW(ChildProcess("/nonexistent/velloran", {}), std::runtime_error);
  EXPECT_THROW(ChildProcess("/dev/null", {}), std::runtime_error);  // not executable
}

TEST(ChildProcess, SignalsAndStops) {
  ChildProcess sleeper("/bin/sleep", {"30"});
  EXPECT_EQ(sleeper.WaitForExit(std::chrono::milliseconds(0)), std::nullopt);
  sleeper.Signal(SIGTERM);
  EXPECT_EQ(sleeper.WaitForExit(kWait), -1);
  EXPECT_EQ(sleeper.EndSignal(), SIGTERM);

  // One that ignores SIGTERM is killed once the grace time is up.
  ChildProcess stubborn("/bin/sh", {"-c", "trap '' TERM; echo ready; while :; do sleep 1; done"});
  ASSERT_TRUE([&] {
    for (auto end = ChildProcess::Clock::now() + kWait; ChildProcess::Clock::now() < end;) {
      if (stubborn.Stdout() == "ready\n") return true;
      stubborn.WaitForExit(std::chrono::milliseconds(10));
    }
    return false;
  }());
  const auto start = ChildProcess::Clock::now();
  stubborn.Stop(std::chrono::milliseconds(200));
  EXPECT_FALSE(stubborn.Running());
  EXPECT_EQ(stubborn.EndSignal(), SIGKILL);
  EXPECT_GE(stubborn.EndedAt() - start, std::chrono::milliseconds(200));
}

TEST(PluginLaunch, TheFourLaunchArguments) {
  EXPECT_EQ(PluginLaunchArguments(1234, "UUID-1", "{}"),
            (std::vector<std::string>{"-port", "1234", "-pluginUUID", "UUID-1", "-registerEvent", "registerPlugin",
                                      "-info", "{}"}));
}

// Every connection the host socket accepts has Nagle off, from the handshake on.
TEST(HostSocket, AcceptedConnectionsSendAtOnce) {
  HostSocket host;
  std::mutex mutex;
  std::condition_variable changed;
  int noDelay = -1;
  host.OnOpen([&](HostHandle hdl) {
    const int fd = host.Descriptor(hdl);
    int value = 0;
    socklen_t length = sizeof value;
    getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length);
    std::lock_guard<std::mutex> lock(mutex);
    noDelay = value;
    changed.notify_all();
  });
  host.Start();
  ASSERT_GT(host.Port(), 0);

  using Client = websocketpp::client<websocketpp::config::asio_client>;
  Client client;
  client.clear_access_channels(websocketpp::log::alevel::all);
  client.clear_error_channels(websocketpp::log::elevel::all);
  client.init_asio();
  websocketpp::lib::error_code ec;
  const auto connection = client.get_connection("ws://127.0.0.1:" + std::to_string(host.Port()), ec);
  ASSERT_FALSE(ec);
  client.connect(connection);
  std::thread thread([&] { client.run(); });
  {
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, kWait, [&] { return noDelay != -1; }));
    EXPECT_NE(noDelay, 0);
  }
  client.stop();
  thread.join();
  host.Stop();
}

}  // namespace
