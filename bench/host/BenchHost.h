// The benchmark's stand-in for the Stream Deck host: a WebSocket server on 127.0.0.1 that plugin
// processes connect to, each known by its plugin UUID. It keeps each key's settings and state as
// the host would (a setSettings replaces the stored settings, a setState the state) and runs timed
// exchanges on its own thread: each step's frames go out the moment the previous step is answered.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "HostProtocol.h"

class BenchHost {
 public:
  using Clock = std::chrono::steady_clock;

  using Key = HostKey;

  class Session;

  BenchHost();  // listening when it returns
  ~BenchHost();
  BenchHost(const BenchHost&) = delete;
  BenchHost& operator=(const BenchHost&) = delete;

  int Port() const;
  // A session for the plugin that will register with this UUID.
  std::shared_ptr<Session> Expect(const std::string& uuid, const std::string& registerEvent);

  struct State;

 private:
  std::unique_ptr<State> mState;
};

class BenchHost::Session {
 public:
  using Clock = BenchHost::Clock;

  // The moment the registration arrived; throws std::runtime_error when none comes in time.
  Clock::time_point WaitForRegistration(std::chrono::milliseconds timeout);

  // Sends willAppear for each key (which joins the session's keys); with `answered`, waits until
  // every key has been given a state or an alert.
  void Appear(const std::vector<Key>& keys, bool answered);
  // `count` keyUps of `context`, each sent when the previous one was answered with its setState;
  // the latency of each, in microseconds.
  std::vector<double> Press(const std::string& context, std::size_t count);
  // `count` keyUps of the toggle key `context`, each sent once every key of `scope` shows the state
  // the toggle leads to; the latency of each, in microseconds.
  std::vector<double> Toggle(const std::string& context, const std::vector<std::string>& scope,
                             std::size_t count);
  // The key as the host knows it now.
  Key GetKey(const std::string& context);

  // Ends the connection with a close frame; the moment it was sent.
  Clock::time_point Close();

  struct Impl;
  explicit Session(std::shared_ptr<Impl> impl) : mImpl(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> mImpl;
};
