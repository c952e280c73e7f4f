// The plugin as a child process of the virtual deck: started with the launch arguments, its output
// read line by line, its exit reported, and stopped when the deck ends.
#pragma once

#include <array>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/signal_set.hpp>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

class PluginProcess {
 public:
  using LineHandler = std::function<void(const std::string& stream, const std::string& line)>;
  using ExitHandler = std::function<void(const std::string& how)>;

  PluginProcess(asio::io_context& io, LineHandler onLine, ExitHandler onExit);
  ~PluginProcess();  // stops the process if it still runs
  PluginProcess(const PluginProcess&) = delete;
  PluginProcess& operator=(const PluginProcess&) = delete;

  // Starts `path` with `args` and the deck's environment plus `environment` ("NAME=value").
  // Throws std::runtime_error when the process cannot be created.
  void Start(const std::string& path, const std::vector<std::string>& args,
             const std::vector<std::string>& environment);
  bool Running() const { return mPid > 0; }
  pid_t Pid() const { return mPid; }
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
  pid_t mPid = -1;
  Stream mOut, mErr;

  void Read(Stream& stream);
  void WaitForChildSignal();
  void Reaped(int status);
};
