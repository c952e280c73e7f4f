// The host connection failing under the real velloran-sim: frames that break the WebSocket
// protocol, and a host that goes away or never answers. The process ends with status 0 where the
// connection is over, keeps waiting where it is not, and never spins.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ProcessStats.h"
#include "RawHost.h"
#include "SimPlugin.h"

using namespace Hardening;

namespace {

// Generous: websocketpp gives up an unanswered closing or opening handshake after 5 s.
constexpr std::chrono::seconds kEndWait{20};

// The CPU time a process uses over one second of waiting must stay far below that second.
void ExpectIdle(ChildProcess& process) {
  const long before = ReadProcessStats(process.Pid()).cpuTicks;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long used = ReadProcessStats(process.Pid()).cpuTicks - before;
  EXPECT_TRUE(process.Running());
  EXPECT_LE(used, sysconf(_SC_CLK_TCK) / 10) << "velloran-sim used CPU while it had nothing to do";
}

// velloran-sim connected to a raw host, registered and answering.
struct RawSession {
  DeviceFile machine{StandardMachine::Machine()};
  RawHost host;
  std::unique_ptr<ChildProcess> process;

  void Open() {
    process = LaunchSim(host.Port(), machine);
    ASSERT_TRUE(host.Accept());
    ASSERT_TRUE(host.Handshake());
    const auto registration = host.ReadFrame();
    ASSERT_TRUE(registration);
    EXPECT_EQ(registration->payload, R"({"event":"registerPlugin","uuid":"UUID-1"})");
    ASSERT_TRUE(host.SendFrame(0x81, Event("willAppear", kSetAction, "k", {{"settings", OutputSettings(kSpeakers)}})));
    const auto answer = host.ReadFrame();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->payload, R"({"context":"k","event":"setState","payload":{"state":0}})");
    const auto title = host.ReadFrame();  // the device's name follows the state
    ASSERT_TRUE(title);
    EXPECT_EQ(json::parse(title->payload).value("event", ""), "setTitle");
  }
};

TEST(RawConnection, TextThatIsNotUtf8EndsTheConnection) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint8_t, std::string>> frames;  // first header byte, payload
  };
  const Case cases[] = {
      {"invalid bytes", {{0x81, "\xff\xfe"}}},
      {"overlong encoding", {{0x81, "\xc0\xaf"}}},
      {"encoded surrogate", {{0x81, "\xed\xa0\x80"}}},
      {"sequence cut at the end", {{0x81, R"({"event":"keyUp"})" "\xe2\x82"}}},
      {"code point above U+10FFFF", {{0x81, "\xf4\x90\x80\x80"}}},
      {"split across fragments", {{0x01, "{\"a\":\"\xe2\x82"}, {0x80, "(\"}"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawSession session;
    ASSERT_NO_FATAL_FAILURE(session.Open());
    for (const auto& [first, payload] : c.frames) ASSERT_TRUE(session.host.SendFrame(first, payload));
    // Invalid frame payload data.
    EXPECT_EQ(session.host.ReadUntilClose(), 1007);
    session.host.SendFrame(0x88, "\x03\xef");
    session.host.CloseConnection();
    EXPECT_EQ(session.process->WaitForExit(kEndWait), 0);
  }
}

TEST(RawConnection, AClosingHandshakeTheHostNeverAnswers) {
  RawSession session;
  ASSERT_NO_FATAL_FAILURE(session.Open());
  ASSERT_TRUE(session.host.SendFrame(0x81, "\xff"));
  EXPECT_EQ(session.host.ReadUntilClose(), 1007);
  EXPECT_EQ(session.process->WaitForExit(kEndWait), 0);
}

TEST(RawConnection, FramesThatBreakTheProtocol) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"reserved opcode", std::string("\x83\x00", 2)},
      {"reserved bit set", "\xc1\x02{}"},
      {"masked frame from the host", "\x81\x82\x01\x02\x03\x04zz"},
      {"continuation without a start", "\x80\x01x"},
      {"control frame in fragments", std::string("\x09\x00", 2)},
      {"control frame over 125 bytes", "\x89\x7e\x00\x80" + std::string(128, 'p')},
      {"length beyond any message", "\x82\x7f\x7f\xff\xff\xff\xff\xff\xff\xff"},
      {"text message over the size limit", std::string("\x81\x7f\x00\x00\x00\x00\x7f\xff\xff\xff", 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawSession session;
    ASSERT_NO_FATAL_FAILURE(session.Open());
    ASSERT_TRUE(session.host.SendBytes(c.bytes));
    EXPECT_TRUE(session.host.ReadUntilClose().has_value());
    session.host.CloseConnection();
    EXPECT_EQ(session.process->WaitForExit(kEndWait), 0);
  }
}

TEST(RawConnection, PingsAreAnsweredAndNothingElseChanges) {
  RawSession session;
  ASSERT_NO_FATAL_FAILURE(session.Open());
  ASSERT_TRUE(session.host.SendFrame(0x89, "ping"));
  const auto pong = session.host.ReadFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, 0xA);
  EXPECT_EQ(pong->payload, "ping");
  ASSERT_TRUE(session.host.SendFrame(0x81, Event("willAppear", kSetAction, "k2", {{"settings", OutputSettings(kHeadphones)}})));
  const auto answer = session.host.ReadFrame();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->payload, R"({"context":"k2","event":"setState","payload":{"state":1}})");
}

TEST(HostGoesAway, ConnectionDroppedWithoutAClosingHandshake) {
  SimPlugin plugin;
  ASSERT_TRUE(plugin.Registered());
  plugin.Host().Drop();
  EXPECT_EQ(plugin.Process().WaitForExit(kEndWait), 0);
}

TEST(HostGoesAway, ClosedDuringABurst) {
  SimPlugin plugin;
  ASSERT_TRUE(plugin.Registered());
  for (int i = 0; i < 100000; ++i) {
    plugin.Host().Send(Event("willAppear", kSetAction, "burst-" + std::to_string(i), {{"settings", OutputSettings(kSpeakers)}}));
  }
  plugin.Host().Close();
  EXPECT_EQ(plugin.Process().WaitForExit(kEndWait), 0);
}

TEST(HostGoesAway, DroppedDuringABurst) {
  SimPlugin plugin;
  ASSERT_TRUE(plugin.Registered());
  for (int i = 0; i < 100000; ++i) {
    plugin.Host().Send(Event("keyUp", kSetAction, "burst-" + std::to_string(i), {{"settings", OutputSettings(kSpeakers)}}));
  }
  plugin.Host().Drop();
  EXPECT_EQ(plugin.Process().WaitForExit(kEndWait), 0);
}

// The frame keeps an open connection waiting for the host's events, for as long as it takes.
TEST(HostGoesAway, NeverAnsweringTheRegistration) {
  SimPlugin plugin;
  ASSERT_TRUE(plugin.Registered());
  ExpectIdle(plugin.Process());
  plugin.ExpectHealthy();
}

TEST(HostGoesAway, NeverCompletingTheOpeningHandshake) {
  DeviceFile machine(StandardMachine::Machine());
  RawHost host;
  auto process = LaunchSim(host.Port(), machine);
  ASSERT_TRUE(host.Accept());
  ExpectIdle(*process);
  // The handshake times out: the connection failed, and the process ends.
  EXPECT_EQ(process->WaitForExit(kEndWait), 0);
}

TEST(HostGoesAway, HangingUpBeforeTheHandshake) {
  DeviceFile machine(StandardMachine::Machine());
  RawHost host;
  auto process = LaunchSim(host.Port(), machine);
  ASSERT_TRUE(host.Accept());
  host.CloseConnection();
  EXPECT_EQ(process->WaitForExit(kEndWait), 0);
}

TEST(HostGoesAway, NobodyListening) {
  DeviceFile machine(StandardMachine::Machine());
  int port = 0;
  {
    RawHost gone;
    port = gone.Port();
  }
  EXPECT_EQ(LaunchSim(port, machine)->WaitForExit(kEndWait), 0);
}

}  // namespace
