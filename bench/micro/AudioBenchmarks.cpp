// The plugin's work on the simulated audio service: device lists, fuzzy matching, settings records,
// and the fan-out of one default change to every registered key.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <time.h>

#include "BenchMachine.h"
#include "ESDConnectionManager.h"
#include "PluginLaunch.h"
#include "VelloranStreamDeckPlugin.h"

namespace {

using Halvane::Audio::AudioDeviceDirection;
using Halvane::Audio::AudioDeviceInfo;
using Halvane::Audio::AudioDeviceState;
using nlohmann::json;

void BM_GetAudioDeviceList(benchmark::State& state) {
  LoadOutputs(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto devices = Halvane::Audio::GetAudioDeviceList(AudioDeviceDirection::Output);
    benchmark::DoNotOptimize(devices);
  }
}
BENCHMARK(BM_GetAudioDeviceList)->ArgName("devices")->Arg(2)->Arg(16)->Arg(64);

// A saved device under Fuzzy matching: connected (answered from its own state), or gone and found
// again under another ID as the last of 64 present devices.
void BM_FuzzyMatch(benchmark::State& state, bool gone) {
  LoadOutputs(64);
  ButtonSettings settings;
  settings.direction = AudioDeviceDirection::Output;
  settings.matchStrategy = DeviceMatchStrategy::Fuzzy;
  const auto devices = Halvane::Audio::GetAudioDeviceList(AudioDeviceDirection::Output);
  const AudioDeviceInfo last = devices.at("output/" + BenchUID(63));
  settings.primary = last;
  if (gone) {
    settings.primary.id = "output/bench-out-gone";
    settings.primary.state = AudioDeviceState::DeviceNotPresent;
  }
  if (settings.VolatilePrimaryID() != last.id) {
    state.SkipWithError("the saved device was not matched to the present one");
    return;
  }
  for (auto _ : state) {
    auto id = settings.VolatilePrimaryID();
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK_CAPTURE(BM_FuzzyMatch, connected, false);
BENCHMARK_CAPTURE(BM_FuzzyMatch, gone_among_64, true);

void BM_SettingsRead(benchmark::State& state) {
  LoadOutputs(2);
  const json record = KeySettings(DeviceMatchStrategy::Fuzzy);
  for (auto _ : state) {
    ButtonSettings settings;
    from_json(record, settings);
    benchmark::DoNotOptimize(settings);
  }
}
BENCHMARK(BM_SettingsRead);

void BM_SettingsWrite(benchmark::State& state) {
  LoadOutputs(2);
  ButtonSettings settings;
  from_json(KeySettings(DeviceMatchStrategy::Fuzzy), settings);
  for (auto _ : state) {
    auto text = json(settings).dump();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_SettingsWrite);

// CPU time used so far by the calling thread, in seconds.
double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// One default change reaching N registered keys (alternately set and toggle keys): the service's
// notification thread runs the plugin's handler, which sends a state for every key. The connection
// manager is not connected, so each command is built and serialised and then dropped. The service
// calls its listeners in the order they were added, so two subscribers of the bench's own, one
// added before the plugin's and one after, read the notification thread's CPU clock around the
// plugin's handler: that is the time (manual time), free of the delivery and its wake-ups.
void BM_FanOut(benchmark::State& state, DeviceMatchStrategy strategy) {
  LoadOutputs(2);
  std::atomic<double> before{-1};
  std::atomic<double> after{-1};
  const auto clock = [](std::atomic<double>& into) {
    return [&into](Halvane::Audio::AudioDeviceDirection direction, Halvane::Audio::AudioDeviceRole,
                   const std::string&) {
      if (direction == Halvane::Audio::AudioDeviceDirection::Output) into.store(ThreadCpuSeconds());
    };
  };
  const auto first = Halvane::Audio::AddDefaultAudioDeviceChangeCallback(clock(before));
  VelloranStreamDeckPlugin plugin;
  ESDConnectionManager manager(28196, "bench-plugin", "registerPlugin", "{}", &plugin);
  const auto last = Halvane::Audio::AddDefaultAudioDeviceChangeCallback(clock(after));

  const json payload = {{"settings", KeySettings(strategy)}};
  const auto keys = state.range(0);
  for (int64_t i = 0; i < keys; ++i) {
    const char* action = i % 2 == 0 ? kSetAction : kToggleAction;
    plugin.WillAppearForAction(action, "key-" + std::to_string(i), payload, "BENCHDECK");
  }
  AudioObjectID next = 3;
  for (auto _ : state) {
    before.store(-1);
    after.store(-1);
    CoreAudioSim::SetDefaultDevice(CoreAudioSim::Direction::Output, next);
    next = next == 2 ? 3 : 2;
    if (!CoreAudioSim::WaitForNotifications() || before.load() < 0 || after.load() < before.load()) {
      state.SkipWithError("the notification did not reach the subscribers in order");
      break;
    }
    state.SetIterationTime(after.load() - before.load());
  }
}

// A fixed number of changes per run: the handler takes microseconds, each change's round trip to
// the notification thread much longer, so running until the handler's time adds up would take long.
[[maybe_unused]] const int gFanOut = [] {
  for (const auto& [name, strategy] : {std::pair{"FanOut/ID", DeviceMatchStrategy::ID},
                                       std::pair{"FanOut/Fuzzy", DeviceMatchStrategy::Fuzzy}}) {
    for (const int64_t keys : {0, 1, 10, 100, 1000}) {
      benchmark::RegisterBenchmark(name, BM_FanOut, strategy)
          ->ArgName("keys")
          ->Arg(keys)
          ->Iterations(keys >= 100 ? 200 : 2000)
          ->UseManualTime()
          ->Unit(benchmark::kMicrosecond);
    }
  }
  return 0;
}();

}  // namespace
