#include "DeckPlugin.h"

#include <chrono>
#include <csignal>
#include <cstring>

#include "PluginLaunch.h"

namespace {

std::string DescribeEnd(ChildProcess& process) {
  if (process.EndSignal() != 0) return std::string("ended by signal ") + strsignal(process.EndSignal());
  return "exited with status " + std::to_string(process.WaitForExit(std::chrono::milliseconds(0)).value_or(-1));
}

}  // namespace

DeckPlugin::DeckPlugin(asio::io_context& io, LineHandler onLine, ExitHandler onExit)
    : mIo(io), mOnLine(std::move(onLine)), mOnExit(std::move(onExit)), mChildSignals(io, SIGCHLD) {
  mOut.name = "stdout";
  mErr.name = "stderr";
  WaitForChildSignal();
}

DeckPlugin::~DeckPlugin() { Stop(); }

void DeckPlugin::Start(const std::string& path, int port, const std::string& uuid, const nlohmann::json& info,
                       const std::map<std::string, std::string>& environment) {
  if (Running()) throw std::runtime_error("the plugin is already running");
  ChildOptions options;
  // The plugin must not outlive the deck, even when the deck is killed.
  options.endWithParent = true;
  mProcess = LaunchPlugin({path}, port, uuid, info, environment, options);
  for (Stream* stream : {&mOut, &mErr}) {
    stream->pending.clear();
    ++stream->run;
    const int fd = stream == &mOut ? mProcess->TakeStdout() : mProcess->TakeStderr();
    stream->pipe = std::make_unique<asio::posix::stream_descriptor>(mIo, fd);
    Read(*stream);
  }
}

void DeckPlugin::Signal(int signal) const {
  if (mProcess) mProcess->Signal(signal);
}

void DeckPlugin::Stop() {
  if (!mProcess) return;
  mProcess->Stop(std::chrono::seconds(3));
  mProcess.reset();
}

void DeckPlugin::Read(Stream& stream) {
  const unsigned run = stream.run;
  stream.pipe->async_read_some(asio::buffer(stream.buffer), [this, &stream, run](const asio::error_code& error,
                                                                                 std::size_t size) {
    if (stream.run != run) return;  // the pipe of an earlier run of the plugin
    if (!error) stream.pending.append(stream.buffer.data(), size);
    std::size_t end;
    while ((end = stream.pending.find('\n')) != std::string::npos) {
      mOnLine(stream.name, stream.pending.substr(0, end));
      stream.pending.erase(0, end + 1);
    }
    if (error) {
      if (!stream.pending.empty()) mOnLine(stream.name, stream.pending);
      stream.pending.clear();
      stream.pipe.reset();
      return;
    }
    Read(stream);
  });
}

void DeckPlugin::WaitForChildSignal() {
  mChildSignals.async_wait([this](const asio::error_code& error, int) {
    if (error) return;
    if (mProcess && !mProcess->Running()) {
      const std::string how = DescribeEnd(*mProcess);
      mProcess.reset();
      mOnExit(how);
    }
    WaitForChildSignal();
  });
}
