// The sound server goes away and comes back. Each test has a private server of its own, so stopping
// it disturbs no other test; the layer's connection is process-wide, which is why these tests live in
// a binary of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "CallRecorder.h"
#include "ChildProcess.h"
#include "PulseDriver.h"
#include "SoundServer.h"

using namespace Halvane::Audio;

namespace {

// Reconnecting waits out the backoff, which grows to a few seconds while the server is gone.
constexpr std::chrono::seconds kReconnectWait{15};

class ServerRestart : public testing::Test {
 protected:
  void SetUp() override {
    const std::string kind = RequestedServerKind();
    if (kind.empty() || !TestCommandStartedServer()) {
      GTEST_SKIP() << "no " << (kind.empty() ? "sound" : kind) << " server started by the test command";
    }
    // One server directory per process, so PULSE_SERVER is set once, before the layer's threads run.
    server = std::make_unique<PrivateSoundServer>(kind, ProcessServerDir());
    const char* current = std::getenv("PULSE_SERVER");
    if (!current || server->Address() != current) setenv("PULSE_SERVER", server->Address().c_str(), 1);
  }

  static const std::string& ProcessServerDir() {
    struct Dir {
      std::string path;
      Dir() {
        char made[] = "/tmp/velloran-restart-XXXXXX";
        if (mkdtemp(made)) path = made;
      }
      ~Dir() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
      }
    };
    static const Dir dir;
    return dir.path;
  }

  // With no server, each call gives what the layer gives for a failed query, and returns.
  static void ExpectNoServerAnswers() {
    EXPECT_TRUE(GetAudioDeviceList(AudioDeviceDirection::Output).empty());
    EXPECT_TRUE(GetAudioDeviceList(AudioDeviceDirection::Input).empty());
    EXPECT_EQ(GetDefaultAudioDeviceID(AudioDeviceDirection::Output, AudioDeviceRole::Default), "output/");
    EXPECT_EQ(GetDefaultAudioDeviceID(AudioDeviceDirection::Input, AudioDeviceRole::Default), "input/");
    EXPECT_EQ(GetAudioDeviceState("output/velloran_output_1"), AudioDeviceState::DeviceNotPresent);
    EXPECT_THROW(IsAudioDeviceMuted("input/velloran_input_1"), device_not_available_error);
    EXPECT_THROW(MuteAudioDevice("output/velloran_output_1"), device_not_available_error);
    EXPECT_THROW(GetAudioDeviceVolume("output/velloran_output_1"), device_not_available_error);
    EXPECT_THROW(SetAudioDeviceVolume("input/velloran_input_1", 0.5f), device_not_available_error);
    EXPECT_NO_THROW(SetDefaultAudioDeviceID(AudioDeviceDirection::Output, AudioDeviceRole::Default,
                                            "output/velloran_output_2"));
  }

  // Once the server is back, each subscription reports the defaults it has now, and follows the next
  // change.
  static void ExpectDefaultsReportedAndFollowed(const std::vector<const CallRecorder<DefaultChange>*>& subscribers) {
    PulseDriver driver;
    for (const auto direction : {AudioDeviceDirection::Output, AudioDeviceDirection::Input}) {
      const DefaultChange current{direction, AudioDeviceRole::Default, driver.DefaultElsewhere(direction)};
      for (const auto* defaults : subscribers) {
        EXPECT_TRUE(defaults->WaitFor(
            [&](const std::vector<DefaultChange>& calls) {
              return std::find(calls.begin(), calls.end(), current) != calls.end();
            },
            kReconnectWait))
            << current;
      }
    }
    const std::string other = driver.DefaultElsewhere(AudioDeviceDirection::Output) == "output/velloran_output_1"
                                  ? "output/velloran_output_2"
                                  : "output/velloran_output_1";
    driver.SetDefaultElsewhere(AudioDeviceDirection::Output, other);
    for (const auto* defaults : subscribers) {
      EXPECT_TRUE(defaults->WaitForCall({AudioDeviceDirection::Output, AudioDeviceRole::Default, other}))
          << "told: " << testing::PrintToString(defaults->Calls()) << "; the server's default now "
          << driver.DefaultElsewhere(AudioDeviceDirection::Output);
    }
    EXPECT_EQ(GetAudioDeviceList(AudioDeviceDirection::Output).size(), 2u);
  }

  std::unique_ptr<PrivateSoundServer> server;
};

TEST_F(ServerRestart, CallsReturnWhileTheServerIsGoneAndTheSubscriptionComesBack) {
  ASSERT_TRUE(server->Start());
  CallRecorder<DefaultChange> defaults;
  const auto handle = RecordDefaultChanges(defaults);
  CallRecorder<bool> service;
  const auto serviceHandle = RecordServiceChanges(service);
  CallRecorder<PlugEvent> plugs;
  const auto plugHandle = RecordPlugEvents(plugs);
  CallRecorder<float> volumes;
  const auto volumeHandle = AddAudioDeviceVolumeCallback("output/velloran_output_1",
                                                         [&volumes](float volume) { volumes.Record(volume); });
  // Loaded at run time, so the restarted server does not have it.
  ASSERT_FALSE(LoadNullDevice(AudioDeviceDirection::Output, "velloran_restart_gone").empty());
  ASSERT_TRUE(plugs.WaitForCall(Added("output/velloran_restart_gone")));
  ASSERT_EQ(GetAudioDeviceList(AudioDeviceDirection::Output).size(), 3u);

  server->Stop();
  // The layer answers from its picture until it sees the connection end.
  ASSERT_TRUE(WaitUntil([] { return GetAudioDeviceList(AudioDeviceDirection::Output).empty(); }));
  ExpectNoServerAnswers();
  CallRecorder<DefaultChange> lateDefaults;
  const auto lateHandle = RecordDefaultChanges(lateDefaults);
  // Told of the loss once, however many calls found no server; a subscriber made meanwhile is told
  // at once.
  CallRecorder<bool> lateService;
  const auto lateServiceHandle = RecordServiceChanges(lateService);
  ASSERT_TRUE(service.WaitForCall(false));
  ASSERT_TRUE(lateService.WaitForCall(false));
  ExpectNoServerAnswers();

  ASSERT_TRUE(server->Start());
  ExpectDefaultsReportedAndFollowed({&defaults, &lateDefaults});
  EXPECT_TRUE(plugs.WaitForCall(Removed("output/velloran_restart_gone")));
  ASSERT_TRUE(lateService.WaitForCall(true));
  EXPECT_EQ(service.Calls(), (std::vector<bool>{false, true}));
  EXPECT_EQ(lateService.Calls(), (std::vector<bool>{false, true}));
  PulseDriver().SetVolumeElsewhere("output/velloran_output_1", {0.3f});
  EXPECT_TRUE(volumes.WaitFor([](const std::vector<float>& calls) {
    return !calls.empty() && std::fabs(calls.back() - 0.3f) < 0.005f;
  })) << "the volume subscription follows the server that came back";
}

TEST_F(ServerRestart, AProcessStartedBeforeTheServerFindsItLater) {
  CallRecorder<bool> service;
  const auto serviceHandle = RecordServiceChanges(service);
  ExpectNoServerAnswers();
  CallRecorder<DefaultChange> defaults;
  const auto handle = RecordDefaultChanges(defaults);

  ASSERT_TRUE(server->Start());
  ExpectDefaultsReportedAndFollowed({&defaults});
  ASSERT_TRUE(service.WaitForCall(true));
  EXPECT_EQ(service.Calls(), (std::vector<bool>{false, true}));
}

// PipeWire 0.3.65 stops telling every client it has of a change of a default once one client gave up
// while the session manager had not yet answered its binding of the defaults (scripts/sound-server).
// The layer's defaults still follow the server, set here or with pactl. (A PipeWire without that
// fault tells of both, which passes too.)
TEST_F(ServerRestart, DefaultsFollowAPipeWireThatStoppedTellingOfThem) {
  if (RequestedServerKind() != "pipewire") GTEST_SKIP() << "the fault is PipeWire's";
  ASSERT_TRUE(server->Start());
  ASSERT_EQ(GetAudioDeviceList(AudioDeviceDirection::Output).size(), 2u);
  CallRecorder<DefaultChange> defaults;
  const auto handle = RecordDefaultChanges(defaults);
  // A client that gives up before the frozen session manager answers its binding.
  server->PauseSessionManager();
  RunCommand({"timeout", "1", "pactl", "info"});
  server->ResumeSessionManager();

  PulseDriver driver;
  const std::string before = driver.DefaultElsewhere(AudioDeviceDirection::Output);
  const std::string other =
      before == "output/velloran_output_1" ? "output/velloran_output_2" : "output/velloran_output_1";
  SetDefaultAudioDeviceID(AudioDeviceDirection::Output, AudioDeviceRole::Default, other);
  EXPECT_EQ(driver.DefaultElsewhere(AudioDeviceDirection::Output), other);
  EXPECT_EQ(GetDefaultAudioDeviceID(AudioDeviceDirection::Output, AudioDeviceRole::Default), other);
  EXPECT_TRUE(defaults.WaitForCall({AudioDeviceDirection::Output, AudioDeviceRole::Default, other}));

  driver.SetDefaultElsewhere(AudioDeviceDirection::Output, before);
  EXPECT_TRUE(defaults.WaitForCall({AudioDeviceDirection::Output, AudioDeviceRole::Default, before}))
      << "told: " << testing::PrintToString(defaults.Calls());
  EXPECT_EQ(GetDefaultAudioDeviceID(AudioDeviceDirection::Output, AudioDeviceRole::Default), before);
}

// The clients the server tells of, as `pactl subscribe` prints them (line by line).
class ClientEvents {
 public:
  ClientEvents() : mSubscribe("/usr/bin/env", {"stdbuf", "-oL", "pactl", "subscribe"}) {}

  // The indices of the clients told of with this event ("new", "remove") so far, in order.
  std::vector<unsigned> Told(const std::string& event) {
    std::vector<unsigned> indices;
    const std::string text = mSubscribe.Stdout();
    const std::string prefix = "Event '" + event + "' on client #";
    for (std::size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
      indices.push_back(static_cast<unsigned>(std::stoul(text.substr(at + prefix.size()))));
    }
    return indices;
  }
  bool WaitFor(const std::string& event, unsigned index) {
    return WaitUntil([&] {
      const auto told = Told(event);
      return std::find(told.begin(), told.end(), index) != told.end();
    });
  }

 private:
  ChildProcess mSubscribe;
};

// Runs a client, marked as a reader of the defaults or not, that comes and goes; returns its index.
unsigned RunClient(bool reader) {
  // The shell's process ID is the client's (exec), which the client's own list names.
  const std::string out =
      RunCommand({"sh", "-c",
                  std::string("echo $$; exec env ") + (reader ? "PULSE_PROP=velloran.reads-defaults=1 " : "") +
                      "pactl list clients"})
          .out;
  const std::string pid = out.substr(0, out.find('\n'));
  const std::size_t own = out.find("application.process.id = \"" + pid + "\"");
  const std::size_t client = own == std::string::npos ? own : out.rfind("Client #", own);
  EXPECT_NE(client, std::string::npos) << out;
  return client == std::string::npos ? 0 : static_cast<unsigned>(std::stoul(out.substr(client + 8)));
}

// On PipeWire the layer reads the defaults again through a connection of its own after another client
// went. A reader's going, of this process or another, makes no read: two processes with the layer
// would keep each other reading.
TEST_F(ServerRestart, AReaderOfTheDefaultsGoingMakesNoRead) {
  if (RequestedServerKind() != "pipewire") GTEST_SKIP() << "only PipeWire's defaults are read so";
  ASSERT_TRUE(server->Start());
  ASSERT_EQ(GetAudioDeviceList(AudioDeviceDirection::Output).size(), 2u);
  ClientEvents events;
  // The subscription is in place once it tells of a client (readers, which make no read).
  ASSERT_TRUE(WaitUntil([&] {
    RunClient(true);
    return !events.Told("new").empty();
  }));
  // The layer's readers that came between a client and a later one, once the layer has handled
  // the first one's going: a reader it started then connects before the later client does.
  const auto readersAfter = [&](unsigned client) {
    EXPECT_TRUE(events.WaitFor("remove", client));
    SyncWithLayer();
    const unsigned after = RunClient(true);
    EXPECT_TRUE(events.WaitFor("new", after));
    std::size_t readers = 0;
    for (const unsigned index : events.Told("new")) readers += index > client && index < after;
    return readers;
  };
  EXPECT_EQ(readersAfter(RunClient(true)), 0u);
  const unsigned other = RunClient(false);
  // Its read may still be on its way: wait for the reader to come, then count.
  EXPECT_TRUE(WaitUntil([&] {
    const auto told = events.Told("new");
    return std::any_of(told.begin(), told.end(), [&](unsigned index) { return index > other; });
  }));
  EXPECT_EQ(readersAfter(other), 1u);
}

// A server that is there but does not answer: reads answer at once from what the layer saw last, a
// change gives up after its time limit, and the layer follows the server again once it answers.
TEST_F(ServerRestart, AStuckServerDoesNotHangCalls) {
  ASSERT_TRUE(server->Start());
  ASSERT_EQ(GetAudioDeviceList(AudioDeviceDirection::Output).size(), 2u);
  PulseDriver driver;
  driver.SetDefaultElsewhere(AudioDeviceDirection::Output, "output/velloran_output_1");
  ASSERT_TRUE(WaitUntil([] {
    return GetDefaultAudioDeviceID(AudioDeviceDirection::Output, AudioDeviceRole::Default) ==
           "output/velloran_output_1";
  }));
  server->Pause();
  EXPECT_EQ(GetAudioDeviceList(AudioDeviceDirection::Output).size(), 2u);
  EXPECT_EQ(GetDefaultAudioDeviceID(AudioDeviceDirection::Output, AudioDeviceRole::Default),
            "output/velloran_output_1");
  EXPECT_EQ(GetAudioDeviceState("output/velloran_output_2"), AudioDeviceState::Connected);
  EXPECT_FALSE(IsAudioDeviceMuted("output/velloran_output_1"));
  EXPECT_NO_THROW(SetDefaultAudioDeviceID(AudioDeviceDirection::Output, AudioDeviceRole::Default,
                                          "output/velloran_output_2"));
  server->Resume();
  EXPECT_EQ(GetAudioDeviceList(AudioDeviceDirection::Output).size(), 2u);
  CallRecorder<DefaultChange> defaults;
  // The change asked for while the server was stuck was sent, so it lands once the server answers.
  WaitUntil([&] { return driver.DefaultElsewhere(AudioDeviceDirection::Output) == "output/velloran_output_2"; });
  const auto handle = RecordDefaultChanges(defaults);
  const std::string other = driver.DefaultElsewhere(AudioDeviceDirection::Output) == "output/velloran_output_1"
                                ? "output/velloran_output_2"
                                : "output/velloran_output_1";
  driver.SetDefaultElsewhere(AudioDeviceDirection::Output, other);
  EXPECT_TRUE(defaults.WaitForCall({AudioDeviceDirection::Output, AudioDeviceRole::Default, other}));
}

// The tests stop and thaw a server's processes with signals, and whatever started the server may end
// while they are stopped. The kernel sends SIGHUP and SIGCONT to a process group that loses, while one
// of its members is stopped, the last member whose parent is in another group of the session; a
// server in its starter's group would be thawed, and WirePlumber quits on SIGHUP.
TEST_F(ServerRestart, APausedServerStaysPausedAndWholeWhenWhatStartedItEnds) {
  ASSERT_TRUE(server->StartFromGroupOfItsOwn());
  const std::string running = server->ProcessStates();
  ASSERT_FALSE(running.empty());
  // Running or sleeping, each of them.
  ASSERT_EQ(running.find_first_not_of("RSD"), std::string::npos) << running;
  server->Pause();
  const std::string stopped(running.size(), 'T');
  ASSERT_TRUE(WaitUntil([&] { return server->ProcessStates() == stopped; })) << server->ProcessStates();
  server->EndStarter();
  EXPECT_EQ(server->ProcessStates(), stopped);

  server->Resume();
  PulseDriver driver;
  const std::string other = driver.DefaultElsewhere(AudioDeviceDirection::Output) == "output/velloran_output_1"
                                ? "output/velloran_output_2"
                                : "output/velloran_output_1";
  driver.SetDefaultElsewhere(AudioDeviceDirection::Output, other);
  EXPECT_EQ(driver.DefaultElsewhere(AudioDeviceDirection::Output), other);
  EXPECT_EQ(server->ProcessStates().find_first_not_of("RSD"), std::string::npos) << server->ProcessStates();
}

}  // namespace
