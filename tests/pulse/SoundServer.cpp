#include "SoundServer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "ChildProcess.h"

extern char** environ;

CommandResult RunCommand(const std::vector<std::string>& argv) {
  CommandResult result;
  int fds[2];
  if (argv.empty() || pipe2(fds, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (spawned == 0) {
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) result.out.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (spawned != 0) return result;
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

CommandResult Pactl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv);
}

namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

struct Selection {
  enum class Outcome { Use, Skip, Fail } outcome = Outcome::Skip;
  std::string message;
  ServerKind kind = ServerKind::PulseAudio;
};

Selection Select() {
  Selection s;
  const std::string requested = RequestedServerKind();
  std::string address;
  if (!requested.empty()) {
    if (requested != "pulse" && requested != "pipewire") {
      s.outcome = Selection::Outcome::Fail;
      s.message = "VELLORAN_SOUND_SERVER must be pulse or pipewire, not " + requested;
      return s;
    }
    address = Env(requested == "pipewire" ? "VELLORAN_PIPEWIRE_SERVER" : "VELLORAN_PULSEAUDIO_SERVER");
    if (address.empty()) {
      s.message = "no private " + requested + " server: scripts/test starts one";
      return s;
    }
  } else {
    address = Env("PULSE_SERVER");
    if (address.empty()) {
      s.message = "no test sound server: set PULSE_SERVER to a server these tests may change";
      return s;
    }
  }
  setenv("PULSE_SERVER", address.c_str(), 1);
  const CommandResult info = Pactl({"info"});
  if (info.status != 0) {
    s.outcome = Selection::Outcome::Fail;
    s.message = "the test sound server at " + address + " does not answer";
    return s;
  }
  s.kind = info.out.find("PipeWire") != std::string::npos ? ServerKind::PipeWire : ServerKind::PulseAudio;
  if (!requested.empty() && (requested == "pipewire") != (s.kind == ServerKind::PipeWire)) {
    s.outcome = Selection::Outcome::Fail;
    s.message = "the server at " + address + " is not " + requested;
    return s;
  }
  s.outcome = Selection::Outcome::Use;
  return s;
}

const Selection& TheSelection() {
  static const Selection selection = Select();
  return selection;
}

}  // namespace

std::string RequestedServerKind() { return Env("VELLORAN_SOUND_SERVER"); }

bool TestCommandStartedServer() {
  const std::string requested = RequestedServerKind();
  if (requested == "pulse") return !Env("VELLORAN_PULSEAUDIO_SERVER").empty();
  if (requested == "pipewire") return !Env("VELLORAN_PIPEWIRE_SERVER").empty();
  return false;
}

void RequireSoundServer() {
  const Selection& s = TheSelection();
  if (s.outcome == Selection::Outcome::Fail) FAIL() << s.message;
  if (s.outcome == Selection::Outcome::Skip) GTEST_SKIP() << s.message;
}

ServerKind TestServerKind() { return TheSelection().kind; }

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

PrivateSoundServer::PrivateSoundServer(const std::string& kind, const std::string& dir) : mKind(kind), mDir(dir) {
  if (mDir.empty()) {
    char made[] = "/tmp/velloran-sound-XXXXXX";
    if (!mkdtemp(made)) return;
    mDir = made;
    mOwnsDir = true;
  }
  mAddress = "unix:" + mDir + "/native";
}

PrivateSoundServer::~PrivateSoundServer() {
  EndStarter();
  Resume();
  Stop();
  if (mOwnsDir) {
    std::error_code ignored;
    std::filesystem::remove_all(mDir, ignored);
  }
}

bool PrivateSoundServer::Start() {
  if (mDir.empty()) return false;
  CommandResult started = RunCommand({VELLORAN_SOUND_SERVER_SCRIPT, "start", mKind, mDir});
  while (!started.out.empty() && started.out.back() == '\n') started.out.pop_back();
  return started.status == 0 && started.out == mAddress;
}

bool PrivateSoundServer::StartFromGroupOfItsOwn() {
  if (mDir.empty() || mStarter) return false;
  ChildOptions options;
  options.ownProcessGroup = true;
  // Prints the address as Start reads it, then stays until it is ended.
  mStarter = std::make_unique<ChildProcess>(
      "/bin/sh",
      std::vector<std::string>{"-c", "\"$0\" start \"$1\" \"$2\" && exec sleep 3600", VELLORAN_SOUND_SERVER_SCRIPT,
                               mKind, mDir},
      std::map<std::string, std::string>{}, options);
  // The first line; none when the start failed and the shell ended.
  const int output = mStarter->TakeStdout();
  fcntl(output, F_SETFL, fcntl(output, F_GETFL) & ~O_NONBLOCK);
  std::string line;
  char c;
  while (read(output, &c, 1) == 1 && c != '\n') line += c;
  close(output);
  return line == mAddress;
}

void PrivateSoundServer::EndStarter() {
  if (!mStarter) return;
  mStarter->Stop(std::chrono::seconds(5));
  mStarter.reset();
}

void PrivateSoundServer::SignalAll(int signal, const std::string& program) {
  std::ifstream pids(mDir + "/pids");
  pid_t pid;
  while (pids >> pid) {
    if (pid <= 0) continue;
    if (!program.empty()) {
      std::string name;
      std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), name);
      if (name != program) continue;
    }
    kill(pid, signal);
  }
}

std::string PrivateSoundServer::ProcessStates() const {
  std::string states;
  std::ifstream pids(mDir + "/pids");
  pid_t pid;
  while (pids >> pid) {
    // "PID (comm) STATE ...": the command may hold spaces and parentheses, the state follows the last ')'.
    std::string stat;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), stat);
    const size_t close = stat.rfind(')');
    states += close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '-';
  }
  return states;
}

void PrivateSoundServer::Pause() { SignalAll(SIGSTOP); }

void PrivateSoundServer::Resume() { SignalAll(SIGCONT); }

void PrivateSoundServer::PauseSessionManager() { SignalAll(SIGSTOP, "wireplumber"); }

void PrivateSoundServer::ResumeSessionManager() { SignalAll(SIGCONT, "wireplumber"); }

void PrivateSoundServer::Stop() {
  if (!mDir.empty()) RunCommand({VELLORAN_SOUND_SERVER_SCRIPT, "stop", mDir});
}
