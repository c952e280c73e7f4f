#include "Deck.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <asio/signal_set.hpp>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "DeckHttp.h"
#include "DeckServer.h"
#include "HostProtocol.h"

namespace {

constexpr std::size_t kLogLines = 500;
// The deck takes no request bodies; anything beyond a small one is refused before it is read.
constexpr std::size_t kMaxRequestBody = 4 * 1024;

// One deck per state folder: a second one would write the same key file and device files.
void LockStateFolder(const std::string& stateDir) {
  const std::string path = stateDir + "/deck.lock";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    close(fd);
    if (error == EWOULDBLOCK)
      throw std::runtime_error("another virtual deck is running on " + stateDir +
                               "; stop it first, or give this one another state folder");
    throw std::runtime_error("cannot lock " + path + ": " + std::strerror(error));
  }
  // Held until the process ends.
}

}  // namespace

DeckServer::DeckServer(asio::io_context& io, const DeckOptions& options, std::string& keyWarning)
    : mIo(io),
      mOptions(options),
      mSocket(&io),
      mKeys(options.stateDir + "/keys.json", keyWarning),
      mDevices(io, options.devicesFile, options.stateDir,
               {[this] { AskDeviceList(); }, [this] { DevicesChanged(); },
                [this](const std::string& line) { Log("deck", line); }}),
      mPlugin(
          io, [this](const std::string& stream, const std::string& line) { Log(stream, line); },
          [this](const std::string& how) {
            Log("deck", "plugin " + how);
            PluginStatus("plugin " + how);
          }) {
  const auto manifest = ReadWholeFile(options.bundleDir + "/manifest.json");
  if (!manifest) throw std::runtime_error("no manifest.json in " + options.bundleDir);
  mManifest = json::parse(*manifest);
  for (const DeckModel& model : kDeckModels) mDeviceIDs[model.id] = RandomHex(16);

  mSocket.MaxHttpBody(kMaxRequestBody);
  mSocket.OnHttp([this](const HostSocket::Request& request, HostSocket::Response& response) {
    ServeHttp(request, response, mOptions.webDir, mOptions.bundleDir, mPort);
  });
  mSocket.OnHandshake([this](HostHandle, const HostSocket::Request& request) { return AcceptWebSocket(request, mPort); });
  mSocket.OnOpen([this](HostHandle hdl) { OnOpen(hdl); });
  mSocket.OnClose([this](HostHandle hdl) { OnClose(hdl); });
  mSocket.OnFail([this](HostHandle hdl) { OnClose(hdl); });
  mSocket.OnText([this](HostHandle hdl, std::string& text, HostSocket::Clock::time_point) { OnText(hdl, text); });
  mSocket.OnAcceptError([this](const std::string& error) { Log("deck", error); });
}

void DeckServer::Start() {
  try {
    mSocket.Start(mOptions.port);
  } catch (const std::system_error& error) {
    if (error.code() == asio::error::address_in_use)
      throw std::runtime_error("port " + std::to_string(mOptions.port) +
                               " on 127.0.0.1 is in use; choose another with --port N, or --port 0 for any free one");
    throw;
  }
  mPort = mSocket.Port();
  std::cout << "Velloran virtual deck: http://127.0.0.1:" << mPort << "/" << std::endl;
  LaunchPlugin();
}

void DeckServer::Shutdown() {
  if (mStopping) return;
  mStopping = true;
  mPlugin.Stop();
  mSocket.Stop();
  for (const auto& [hdl, connection] : mConnections) mSocket.Close(hdl, websocketpp::close::status::going_away);
  mIo.stop();
}

void DeckServer::Log(const std::string& source, const std::string& text) {
  json line = {{"source", source}, {"text", text}};
  std::cout << "[" << source << "] " << text << std::endl;
  mLog.push_back(line);
  while (mLog.size() > kLogLines) mLog.pop_front();
  ToPages({{"type", "log"}, {"line", line}});
}

bool DeckServer::ActionSupports(const std::string& action, const std::string& controller) const {
  for (const json& known : mManifest.value("Actions", json::array())) {
    if (TextMember(known, "UUID") != action) continue;
    // As the host reads it: an action that names no controllers is for keys.
    const json controllers = known.value("Controllers", json::array({kKeypad}));
    return controllers.is_array() && std::find(controllers.begin(), controllers.end(), controller) != controllers.end();
  }
  return false;
}

int RunDeck(const DeckOptions& options) {
  std::filesystem::create_directories(options.stateDir);
  LockStateFolder(options.stateDir);
  asio::io_context io;
  std::string keyWarning;
  DeckServer deck(io, options, keyWarning);
  if (!keyWarning.empty()) std::cerr << "velloran-deck: " << keyWarning << std::endl;
  asio::signal_set stop(io, SIGINT, SIGTERM);
  stop.async_wait([&deck](const asio::error_code& error, int) {
    if (!error) deck.Shutdown();
  });
  std::signal(SIGPIPE, SIG_IGN);
  deck.Start();
  io.run();
  deck.Shutdown();
  return 0;
}
