// The plugin as a child process of the virtual deck: launched as the host launches it, its output
// read line by line on the deck's io_context, its end reported, and stopped when the deck ends.
#pragma once

#include <array>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/signal_set.hpp>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/types.h>
#include <vector>

#include "ChildProcess.h"

class DeckPlugin {
 public:
  using LineHandler = std::function<void(const std::string& stream, const std::string& line)>;
  using ExitHandler = std::function<void(const std::string& how)>;

  DeckPlugin(asio::io_context& io, LineHandler onLine, ExitHandler onExit);
  ~DeckPlugin();  // stops the process if it still runs
  DeckPlugin(const DeckPlugin&) = delete;
  DeckPlugin& operator=(const DeckPlugin&) = delete;

  // Launches `path` for the host on `port` (see LaunchPlugin), `environment` replacing or adding
  // names. Throws std::runtime_error when it cannot be started.
  void Start(const std::string& path, int port, const std::string& uuid, const nlohmann::json& info,
             const std::map<std::string, std::string>& environment);
  bool Running() const { return mProcess != nullptr; }
  pid_t Pid() const { return mProcess ? mProcess->Pid() : -1; }
  void Signal(int signal) const;
  // SIGTERM, then SIGKILL if it has not ended within a few seconds; waits for it.
  void Stop();

 private:
  struct Stream {
    std::string name;
    std::unique_ptr<asio::posix::stream_descriptor> pipe;
    std::array<char, 4096> buffer{};
    std::string pending;
    unsigned run = 0;  // counts the plugin's runs, so a handler of an earlier run is ignored
  };

  asio::io_context& mIo;
  LineHandler mOnLine;
  ExitHandler mOnExit;
  asio::signal_set mChildSignals;
  std::unique_ptr<ChildProcess> mProcess;
  Stream mOut, mErr;

  void Read(Stream& stream);
  void WaitForChildSignal();
};
