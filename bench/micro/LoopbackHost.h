// A plugin connected to an in-process host over a real WebSocket on 127.0.0.1, for the dispatch
// microbenchmarks: the plugin's connection manager runs on its own thread as in the plugin process,
// and the host counts the frames that come back. The plugin thread's CPU time is what it costs; the
// wall time of an exchange is mostly the two threads waking each other.
#pragma once

#include <memory>
#include <string>
#include <vector>

class ESDBasePlugin;

class LoopbackHost {
 public:
  // Connected and registered when it returns; throws std::runtime_error otherwise.
  explicit LoopbackHost(ESDBasePlugin& plugin);
  ~LoopbackHost();  // closes the connection and waits for the manager's Run to return
  LoopbackHost(const LoopbackHost&) = delete;
  LoopbackHost& operator=(const LoopbackHost&) = delete;

  // Sends the frames in one go and waits until `answers` more frames have come back.
  void Exchange(const std::vector<std::string>& frames, std::size_t answers);
  // CPU time used so far by the plugin's thread (reading, parsing, dispatching, answering).
  double PluginCpuSeconds() const;

  struct State;

 private:
  std::unique_ptr<State> mState;
};
