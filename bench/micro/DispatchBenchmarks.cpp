// One host message read from the WebSocket, parsed and dispatched to the plugin, which answers it
// with one command. Each iteration sends a batch and waits for all the answers; its time is the CPU
// time the plugin's thread spent on the batch (manual time), and "per_message" that time per message.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "BenchMachine.h"
#include "FloorPlugin.h"
#include "HostProtocol.h"
#include "LoopbackHost.h"
#include "PluginLaunch.h"
#include "VelloranStreamDeckPlugin.h"

namespace {

using nlohmann::json;

constexpr std::size_t kBatch = 64;
const char* const gContext = "B9A4E12C5D0F4E7A8C3B6D2E1F0A9B8C";

std::string KeyUp(const json& settings) { return KeyEvent("keyUp", {kSetAction, gContext, settings}, "BENCHDECK").dump(); }

std::string WillAppear(const json& settings) {
  return KeyEvent("willAppear", {kSetAction, gContext, settings}, "BENCHDECK").dump();
}

void Measure(benchmark::State& state, LoopbackHost& host, const std::string& frame, std::size_t batch) {
  const std::vector<std::string> frames(batch, frame);
  for (auto _ : state) {
    const double before = host.PluginCpuSeconds();
    host.Exchange(frames, batch);
    state.SetIterationTime(host.PluginCpuSeconds() - before);
  }
  state.counters["per_message"] = benchmark::Counter(static_cast<double>(batch),
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

void BM_DispatchFloorKeyUp(benchmark::State& state) {
  LoadOutputs(2);
  FloorPlugin plugin;
  LoopbackHost host(plugin);
  Measure(state, host, KeyUp(KeySettings(DeviceMatchStrategy::ID)), kBatch);
}
BENCHMARK(BM_DispatchFloorKeyUp)->UseManualTime();

// A set key on the current default: settings read, target resolved, default compared, state sent.
void BM_DispatchKeyUp(benchmark::State& state, DeviceMatchStrategy strategy) {
  LoadOutputs(2);
  VelloranStreamDeckPlugin plugin;
  LoopbackHost host(plugin);
  const json settings = KeySettings(strategy);
  host.Exchange({WillAppear(settings)}, 1);
  Measure(state, host, KeyUp(settings), kBatch);
}
BENCHMARK_CAPTURE(BM_DispatchKeyUp, ID, DeviceMatchStrategy::ID)->UseManualTime();
BENCHMARK_CAPTURE(BM_DispatchKeyUp, Fuzzy, DeviceMatchStrategy::Fuzzy)->UseManualTime();

// The key's registry entry rebuilt and its state sent.
void BM_DispatchWillAppear(benchmark::State& state) {
  LoadOutputs(2);
  VelloranStreamDeckPlugin plugin;
  LoopbackHost host(plugin);
  Measure(state, host, WillAppear(KeySettings(DeviceMatchStrategy::ID)), kBatch);
}
BENCHMARK(BM_DispatchWillAppear)->UseManualTime();

// The settings page's request, answered with both device lists.
void BM_DispatchGetDeviceList(benchmark::State& state) {
  LoadOutputs(static_cast<int>(state.range(0)));
  VelloranStreamDeckPlugin plugin;
  LoopbackHost host(plugin);
  const std::string frame = HostEvent("sendToPlugin", kSetAction, gContext, "BENCHDECK", {{"event", "getDeviceList"}}).dump();
  Measure(state, host, frame, 16);
}
BENCHMARK(BM_DispatchGetDeviceList)->ArgName("devices")->Arg(16)->UseManualTime();

}  // namespace
