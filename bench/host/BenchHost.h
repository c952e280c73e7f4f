// The benchmark's stand-in for the Stream Deck host: a WebSocket server on 127.0.0.1 that plugin
// processes connect to, each known by its plugin UUID. It keeps each key's settings and state as
// the host would (a setSettings replaces the stored settings, a setState the state) and runs timed
// exchanges on its own thread: each step's frames go out the moment the previous step is answered.
// A dial (a key shown with the Encoder controller) is turned the same way, or spun: its turns go out
// on a schedule, and what its strip shows is kept with the time it arrived.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "HostProtocol.h"

// The percent a dial's strip shows: the indicator's value (a number, or an object's "value"), else
// the leading number of its "value" text; nothing when neither is there.
std::optional<int> FeedbackPercent(const nlohmann::json& payload);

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
  // every key has been given a state or an alert; a dial (the Encoder controller), once its strip
  // has been given what it shows (setFeedback).
  void Appear(const std::vector<Key>& keys, bool answered);
  // `count` keyUps of `context`, each sent when the previous one was answered with its setState;
  // the latency of each, in microseconds.
  std::vector<double> Press(const std::string& context, std::size_t count);
  // `count` keyUps of the toggle key `context`, each sent once every key of `scope` shows the state
  // the toggle leads to; the latency of each, in microseconds.
  std::vector<double> Toggle(const std::string& context, const std::vector<std::string>& scope,
                             std::size_t count);
  // One dialRotate of the dial `context` per entry of `ticks`, each sent once the previous one was
  // answered with a setFeedback; with `percents` (one per turn), only a setFeedback that shows that
  // percent answers, so a late one about an earlier turn is not taken for it. The latency of each,
  // in microseconds.
  std::vector<double> Rotate(const std::string& context, const std::vector<int>& ticks,
                             const std::vector<int>& percents = {});

  // What a dial's strip was given: one setFeedback's payload and when it arrived.
  struct Feedback {
    Clock::time_point at;
    nlohmann::json payload;
  };
  // The dial's strip as the host has it: every setFeedback since it appeared, in arrival order.
  std::vector<Feedback> FeedbackOf(const std::string& context);
  // One dialRotate per entry of `ticks`, the first now and one every `interval` after it, not
  // waiting for answers; the moment the last one was sent.
  Clock::time_point Spin(const std::string& context, const std::vector<int>& ticks, Clock::duration interval);
  // Waits until `context` has been given no setFeedback for `quiet`, at most `limit` in all; false
  // when the limit passes first.
  bool WaitForQuietStrip(const std::string& context, Clock::duration quiet, Clock::duration limit);

  // The key as the host knows it now.
  Key GetKey(const std::string& context);

  // Ends the connection with a close frame; the moment it was sent.
  Clock::time_point Close();

  struct Impl;
  explicit Session(std::shared_ptr<Impl> impl) : mImpl(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> mImpl;

};
