// The sound server the tests run against, and pactl, the independent client that drives it.
//
// The test command starts private servers and exports their PULSE_SERVER values as
// VELLORAN_PULSEAUDIO_SERVER and VELLORAN_PIPEWIRE_SERVER; ctest runs each test once per server kind
// with VELLORAN_SOUND_SERVER=pulse or pipewire. Run by hand, the tests use PULSE_SERVER. With neither
// they skip: they change defaults and load devices, so they never touch a desktop's server unasked.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class ChildProcess;

struct CommandResult {
  int status = -1;  // exit status; -1 when it could not run or was killed
  std::string out;
};

// Runs a program with arguments (no shell), stdout captured, stderr dropped.
CommandResult RunCommand(const std::vector<std::string>& argv);
// pactl against the test server.
CommandResult Pactl(const std::vector<std::string>& args);

enum class ServerKind { PulseAudio, PipeWire };

// Points this process (and the pactl it runs) at the test server. Call first in SetUp: it records a
// fatal failure when the test command started a server that cannot be reached, and a skip when no
// server was asked for; the caller then returns.
void RequireSoundServer();
ServerKind TestServerKind();
// "pulse" or "pipewire": the kind asked for by VELLORAN_SOUND_SERVER, empty when none.
std::string RequestedServerKind();
// Whether the test command started a server of the requested kind.
bool TestCommandStartedServer();

// Polls `done` until it holds or the timeout passes; for waiting on the server, never for pacing.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// A private server of its own (scripts/sound-server), for tests that stop and restart it.
class PrivateSoundServer {
 public:
  // In a fresh directory under /tmp, or in `dir` (which it then leaves in place).
  explicit PrivateSoundServer(const std::string& kind, const std::string& dir = "");
  ~PrivateSoundServer();                                 // stops it and removes the directory
  PrivateSoundServer(const PrivateSoundServer&) = delete;
  PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

  bool Start();  // true once it serves
  // Start, run from a shell in a process group of its own, which stays until EndStarter: a server
  // whose starter ends while the server runs on.
  bool StartFromGroupOfItsOwn();
  void EndStarter();  // ends the shell, and waits for it
  void Stop();
  // Freezes its processes (SIGSTOP): the socket stays open, nothing answers. Resume thaws them.
  void Pause();
  void Resume();
  // The same for PipeWire's session manager (WirePlumber) alone.
  void PauseSessionManager();
  void ResumeSessionManager();
  // The run state (/proc/PID/stat) of each process it started, in order: "T" when stopped, "-" when
  // gone.
  std::string ProcessStates() const;
  // Its PULSE_SERVER value, the same before it starts and across restarts.
  const std::string& Address() const { return mAddress; }

 private:
  std::string mKind;
  std::string mDir;
  std::string mAddress;
  bool mOwnsDir = false;
  std::unique_ptr<ChildProcess> mStarter;  // StartFromGroupOfItsOwn's shell
  // To each process it started, or to those running `program` only.
  void SignalAll(int signal, const std::string& program = "");
};
