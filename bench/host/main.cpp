// The end-to-end benchmark: starts the floor plugin and Velloran's executables the way the Stream
// Deck host does, drives them through BenchHost and prints one table of figures side by side.
// Runs are interleaved (each round starts every subject in turn, in a rotating order) so a noisy
// machine affects all alike; figures are medians unless a row says otherwise.
#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchHost.h"
#include "ChildProcess.h"
#include "PluginLaunch.h"
#include "ProcessStats.h"
#include "StandardMachine.h"
#include "VolumeWatch.h"

using nlohmann::json;
using Clock = BenchHost::Clock;

namespace {

constexpr std::chrono::seconds kWait{10};

struct Options {
  std::string floor;
  std::string sim;
  std::string pulse;  // empty: no libpulse run
  std::string workDir = "/tmp";
  std::string stateDir;  // the spins' state files of the simulated service
  std::string fanOut;  // Google Benchmark JSON with the fan-out runs
  int rounds = 5;
  int launches = 4;    // launch-and-close sessions per subject and round, besides the full one
  int presses = 2000;  // per subject and round
  int toggles = 100;   // with 2 keys, per subject and round; done in pairs
  int wideToggles = 20;  // with `keys` keys
  int keys = 100;
  int rotations = 2000;  // dial turns, per subject and round
  int spinTurns = 200;   // dialRotates of one spin, per round
  int spinMs = 1000;     // over this long
  int blocks = 50;  // presses, toggles and dial turns of a round are split into up to this many turns
  double idleSeconds = 10;
  bool strict = false;
};

struct Subject {
  std::string name;
  std::string path;
  std::map<std::string, std::string> env;
  bool velloran = false;
  std::string primaryID;
  std::string secondaryID;
  // The cycle key's two inputs: it moves a default that no other key shows, so the other keys'
  // states are settled when a phase ends.
  std::string firstInputID;
  std::string secondInputID;
};

struct Figures {
  std::vector<double> launchUs, exitUs, pressUs, mutePressUs, cyclePressUs, toggleUs, wideToggleUs, dialUs, peakMiB,
      idleTicks, idleWakeups;
  // One entry per spin (turns on a schedule) and per burst (the same turns at once): 1 when it did
  // not end on the exact volume, on the service and the strip; the sets the service saw; the last
  // turn to the strip's last update; the last turn to the service having the final volume.
  std::vector<double> spinMisses, spinSets, spinStripUs, spinSettleUs;
  std::vector<double> burstMisses, burstSets, burstStripUs, burstSettleUs;
};

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double Median(const std::vector<double>& figures) {
  if (figures.empty()) return NAN;
  std::vector<double> v = figures;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Nearest rank.
double Percentile(const std::vector<double>& figures, double p) {
  if (figures.empty()) return NAN;
  std::vector<double> v = figures;
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
  return v[std::min(v.size(), std::max<std::size_t>(rank, 1)) - 1];
}

double Max(const std::vector<double>& v) { return v.empty() ? NAN : *std::max_element(v.begin(), v.end()); }

json Device(const std::string& id, const std::string& name, const char* direction = "output") {
  return json{{"id", id},          {"interfaceName", "Halvane/velloran-out"}, {"endpointName", ""},
              {"displayName", name}, {"direction", direction},                {"state", "connected"}};
}

// What the host hands back once a key's settings page has saved two devices. Every subject gets
// settings of the same shape and size, so every frame costs the same to read.
json Settings(const Subject& subject) {
  return json{{"direction", "output"},
              {"role", "default"},
              {"primary", Device(subject.primaryID, "Velloran Output 1")},
              {"secondary", Device(subject.secondaryID, "Velloran Output 2")},
              {"matchStrategy", "ID"}};
}

std::vector<BenchHost::Key> Keys(const Subject& subject, int from, int to) {
  std::vector<BenchHost::Key> keys;
  for (int i = from; i < to; ++i) {
    // Key 0 sets, key 1 toggles, the rest alternate.
    const bool set = i % 2 == 0;
    keys.push_back({set ? kSetAction : kToggleAction, fmt::format("key-{:04}", i), Settings(subject), -1});
  }
  return keys;
}

// A mute key of the primary device, and a cycle key through two inputs; the floor gets the same.
std::vector<BenchHost::Key> MuteAndCycleKeys(const Subject& subject) {
  json cycle = Settings(subject);
  cycle["direction"] = "input";
  cycle["devices"] = {Device(subject.firstInputID, "Velloran Input 1", "input"),
                      Device(subject.secondInputID, "Velloran Input 2", "input")};
  return {{kMuteAction, "key-mute", Settings(subject), -1}, {kCycleAction, "key-cycle", cycle, -1}};
}

// The dial's step, in percent of full volume per tick.
constexpr int kDialStep = 2;
constexpr const char* kDial = "key-dial";

// A volume dial of the primary device; the floor gets the same.
BenchHost::Key DialKey(const Subject& subject) {
  BenchHost::Key dial{kVolumeAction,
                      kDial,
                      {{"direction", "output"},
                       {"role", "default"},
                       {"primary", Device(subject.primaryID, "Velloran Output 1")},
                       {"matchStrategy", "ID"},
                       {"step", kDialStep}},
                      -1};
  dial.controller = "Encoder";
  return dial;
}

// `count` turns of a walk from `percent` up one tick at a time, from 90 % back to 10 % in one turn
// of many ticks: a percent comes again only after some 40 turns, so no late answer about an earlier
// turn shows the percent a turn waits for. Moves `percent` to where the walk ends.
void Walk(int& percent, std::size_t count, std::vector<int>& ticks, std::vector<int>& percents) {
  for (std::size_t i = 0; i < count; ++i) {
    const int t = percent + kDialStep > 90 ? -((percent - 10) / kDialStep) : 1;
    percent += t * kDialStep;
    ticks.push_back(t);
    percents.push_back(percent);
  }
}

// A spin's turns, several ticks each: up for the first three tenths (past full, so the volume rests
// at 100 % a while), then down and up by turns, more down than up.
std::vector<int> SpinTicks(int turns) {
  static const int kUp[] = {3, 1, 2};
  static const int kDown[] = {-2, 1, -1, -1, 2, -2, 1};
  std::vector<int> ticks;
  const int up = turns * 3 / 10;
  for (int i = 0; i < turns; ++i) ticks.push_back(i < up ? kUp[i % 3] : kDown[(i - up) % 7]);
  return ticks;
}

// Where the turns leave a volume: each turn moves it by its ticks times the step, held within 0 to 100 %.
int AfterTurns(int percent, const std::vector<int>& ticks) {
  for (int t : ticks) percent = std::clamp(percent + t * kDialStep, 0, 100);
  return percent;
}

std::vector<std::string> Contexts(int count) {
  std::vector<std::string> contexts;
  for (int i = 0; i < count; ++i) contexts.push_back(fmt::format("key-{:04}", i));
  return contexts;
}

// One plugin process and its connection, from launch to exit.
class Run {
 public:
  Run(BenchHost& host, const Subject& subject, const Options& options, const std::string& tag,
      const std::map<std::string, std::string>& moreEnv = {})
      : mSubject(subject) {
    const std::string uuid = fmt::format("bench-{}-{}", subject.name, tag);
    mSession = host.Expect(uuid, kRegisterPlugin);
    HostInfoOptions info;
    info.deviceID = "BENCHDECK";
    info.columns = 8;
    info.rows = 4;
    info.deviceType = 7;
    ChildOptions output;
    output.logPath = options.workDir + "/" + subject.name + ".log";
    std::map<std::string, std::string> env = subject.env;
    for (const auto& [name, value] : moreEnv) env[name] = value;
    const auto start = Clock::now();
    mProcess = LaunchPlugin({subject.path}, host.Port(), uuid, HostInfo(info), env, output);
    mLaunchUs = Us(mSession->WaitForRegistration(kWait) - start);
  }

  double LaunchUs() const { return mLaunchUs; }
  BenchHost::Session& Session() { return *mSession; }
  ChildProcess& Process() { return *mProcess; }

  // The set key (key-0000) and the toggle key (key-0001), with the default on their primary device.
  void ShowFirstKeys() {
    mSession->Appear(Keys(mSubject, 0, 2), mSubject.velloran);
    if (!mSubject.velloran) return;
    // A shared sound server may still have the secondary as its default; one toggle brings it back.
    if (mSession->GetKey("key-0001").state == 1) mSession->Toggle("key-0001", Contexts(2), 1);
    if (mSession->GetKey("key-0000").state != 0) {
      throw std::runtime_error(mSubject.name + ": the set key does not show its device as the default");
    }
  }

  // The dial, and the percent its strip shows (the floor's strip shows none: 50 for its walk).
  int ShowDial() {
    mSession->Appear({DialKey(mSubject)}, mSubject.velloran);
    if (!mSubject.velloran) return 50;
    const auto feedback = mSession->FeedbackOf(kDial);
    const auto percent = feedback.empty() ? std::nullopt : FeedbackPercent(feedback.back().payload);
    if (!percent) throw std::runtime_error(mSubject.name + ": the dial's strip shows no volume");
    return *percent;
  }

  double CloseUs() {
    const auto closed = mSession->Close();
    const auto status = mProcess->WaitForExit(kWait);
    if (!status) throw std::runtime_error(mSubject.name + ": did not exit after the host closed the connection");
    if (*status != 0) throw std::runtime_error(mSubject.name + fmt::format(": exit status {}", *status));
    return Us(mProcess->EndedAt() - closed);
  }

 private:
  const Subject& mSubject;
  std::shared_ptr<BenchHost::Session> mSession;
  std::unique_ptr<ChildProcess> mProcess;
  double mLaunchUs = 0;
};

// The volume the spins start from.
constexpr int kSpinStart = 50;

// Where one spin's figures go.
struct SpinSeries {
  std::vector<double>& misses;
  std::vector<double>& sets;
  std::vector<double>& stripUs;
  std::vector<double>& settleUs;
};

// One spin of the dial in a process of its own: the turns go out one every `interval` (none: all at
// once), whatever the plugin answers. Then the volume on the service and on the strip must be where
// the turns lead, and the strip must have stopped moving.
void Spin(BenchHost& host, const Subject& subject, const Options& options, const std::string& tag,
          Clock::duration interval, const SpinSeries& f) {
  const bool simulated = subject.env.count("VELLORAN_SIM_AUDIO") != 0;
  const std::string stateFile = options.stateDir + "/state-" + subject.name + ".json";
  // The device's UID on the simulated service, its sink's name on the sound server.
  const std::string name = subject.primaryID.substr(subject.primaryID.find('/') + 1);
  std::map<std::string, std::string> env;
  if (simulated) {
    env["VELLORAN_SIM_STATE"] = stateFile;
  } else {
    SetPulseSinkPercent(name, kSpinStart);
  }
  Run run(host, subject, options, tag, env);
  const int start = run.ShowDial();
  if (start != kSpinStart) throw std::runtime_error(subject.name + fmt::format(": the dial starts at {} %", start));
  const auto watch = simulated ? WatchStateFile(stateFile, name) : WatchPulseSink(name);

  const std::vector<int> ticks = SpinTicks(options.spinTurns);
  const int expected = AfterTurns(start, ticks);
  const auto lastTurn = run.Session().Spin(kDial, ticks, interval);
  const bool settled = watch->WaitFor(expected, kWait);
  // The strip's last update: the first stretch of quiet after the service settled ends the watch.
  const bool quiet = run.Session().WaitForQuietStrip(kDial, std::chrono::milliseconds(300), kWait);
  const auto strip = run.Session().FeedbackOf(kDial);
  const auto changes = watch->Changes();

  const int shown = strip.empty() ? -1 : FeedbackPercent(strip.back().payload).value_or(-1);
  const bool exact = settled && quiet && watch->Percent() == expected && shown == expected;
  if (!exact) {
    std::cerr << fmt::format("{} {}: from {} % to {} %, it ended with the service at {} % and the strip at {} %{}\n",
                             subject.name, tag, start, expected, watch->Percent(), shown,
                             quiet ? "" : " (still moving)");
  }
  f.misses.push_back(exact ? 0 : 1);
  f.sets.push_back(static_cast<double>(changes.size()));
  if (!strip.empty()) f.stripUs.push_back(Us(strip.back().at - lastTurn));
  if (settled && !changes.empty()) f.settleUs.push_back(Us(changes.back().at - lastTurn));
  run.CloseUs();
}

void RunRound(BenchHost& host, const std::vector<Subject>& subjects, const Options& options, int round,
              std::map<std::string, Figures>& figures) {
  std::vector<const Subject*> order;
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    order.push_back(&subjects[(i + static_cast<std::size_t>(round)) % subjects.size()]);
  }

  for (int i = 0; i < options.launches; ++i) {
    for (const Subject* subject : order) {
      Run run(host, *subject, options, fmt::format("r{}-l{}", round, i));
      run.ShowFirstKeys();
      figures[subject->name].launchUs.push_back(run.LaunchUs());
      figures[subject->name].exitUs.push_back(run.CloseUs());
    }
  }

  std::vector<std::unique_ptr<Run>> runs;
  for (const Subject* subject : order) {
    runs.push_back(std::make_unique<Run>(host, *subject, options, fmt::format("r{}", round)));
    runs.back()->ShowFirstKeys();
    figures[subject->name].launchUs.push_back(runs.back()->LaunchUs());
  }

  // All idle together: after start-up settles, nothing may run at all.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  std::vector<ProcessStats> before;
  for (auto& run : runs) before.push_back(ReadProcessStats(run->Process().Pid()));
  std::this_thread::sleep_for(std::chrono::duration<double>(options.idleSeconds));
  for (std::size_t i = 0; i < runs.size(); ++i) {
    Figures& f = figures[order[i]->name];
    const ProcessStats after = ReadProcessStats(runs[i]->Process().Pid());
    f.idleTicks.push_back(static_cast<double>(after.cpuTicks - before[i].cpuTicks));
    f.idleWakeups.push_back(static_cast<double>(after.contextSwitches - before[i].contextSwitches));
  }

  // Presses and toggles in blocks, the subjects taking turns, so a change in the machine's mood
  // reaches all of them alike.
  const auto inBlocks = [&](int total, const std::function<void(std::size_t, std::size_t)>& work) {
    const int blocks = std::max(1, std::min(options.blocks, total));
    for (int b = 0; b < blocks; ++b) {
      const int share = total / blocks + (b < total % blocks ? 1 : 0);
      for (std::size_t i = 0; i < runs.size(); ++i) work(i, static_cast<std::size_t>(share));
    }
  };
  inBlocks(options.presses, [&](std::size_t i, std::size_t count) {
    const auto presses = runs[i]->Session().Press("key-0000", count);
    Figures& f = figures[order[i]->name];
    f.pressUs.insert(f.pressUs.end(), presses.begin(), presses.end());
  });
  // Toggles come in pairs, so the default ends each block where it started.
  inBlocks((options.toggles + 1) / 2, [&](std::size_t i, std::size_t pairs) {
    if (!order[i]->velloran) return;
    const auto toggles = runs[i]->Session().Toggle("key-0001", Contexts(2), 2 * pairs);
    Figures& f = figures[order[i]->name];
    f.toggleUs.insert(f.toggleUs.end(), toggles.begin(), toggles.end());
  });
  // Each mute press flips the device's mute and each cycle press moves the default, answered at once.
  for (std::size_t i = 0; i < runs.size(); ++i) runs[i]->Session().Appear(MuteAndCycleKeys(*order[i]), order[i]->velloran);
  inBlocks(options.presses, [&](std::size_t i, std::size_t count) {
    const auto presses = runs[i]->Session().Press("key-mute", count);
    Figures& f = figures[order[i]->name];
    f.mutePressUs.insert(f.mutePressUs.end(), presses.begin(), presses.end());
  });
  inBlocks(options.presses, [&](std::size_t i, std::size_t count) {
    const auto presses = runs[i]->Session().Press("key-cycle", count);
    Figures& f = figures[order[i]->name];
    f.cyclePressUs.insert(f.cyclePressUs.end(), presses.begin(), presses.end());
  });
  // Dial turns, each answered by the strip at once; Velloran's answer must show where the turn went.
  std::vector<int> dialPercent;
  for (auto& run : runs) dialPercent.push_back(run->ShowDial());
  inBlocks(options.rotations, [&](std::size_t i, std::size_t count) {
    std::vector<int> ticks, percents;
    Walk(dialPercent[i], count, ticks, percents);
    const auto turns = runs[i]->Session().Rotate(kDial, ticks, order[i]->velloran ? percents : std::vector<int>{});
    Figures& f = figures[order[i]->name];
    f.dialUs.insert(f.dialUs.end(), turns.begin(), turns.end());
  });
  // The floor sees the same keys appear, so all hold what the host sent.
  for (std::size_t i = 0; i < runs.size(); ++i) {
    runs[i]->Session().Appear(Keys(*order[i], 2, options.keys), order[i]->velloran);
  }
  inBlocks((options.wideToggles + 1) / 2, [&](std::size_t i, std::size_t pairs) {
    if (!order[i]->velloran) return;
    const auto toggles = runs[i]->Session().Toggle("key-0001", Contexts(options.keys), 2 * pairs);
    Figures& f = figures[order[i]->name];
    f.wideToggleUs.insert(f.wideToggleUs.end(), toggles.begin(), toggles.end());
  });

  for (std::size_t i = 0; i < runs.size(); ++i) {
    Figures& f = figures[order[i]->name];
    f.peakMiB.push_back(static_cast<double>(ReadProcessStats(runs[i]->Process().Pid()).peakKiB) / 1024.0);
    f.exitUs.push_back(runs[i]->CloseUs());
  }

  for (const Subject* subject : order) {
    if (!subject->velloran) continue;
    Figures& f = figures[subject->name];
    Spin(host, *subject, options, fmt::format("r{}-spin", round),
         std::chrono::milliseconds(options.spinMs) / options.spinTurns,
         {f.spinMisses, f.spinSets, f.spinStripUs, f.spinSettleUs});
    Spin(host, *subject, options, fmt::format("r{}-burst", round), Clock::duration::zero(),
         {f.burstMisses, f.burstSets, f.burstStripUs, f.burstSettleUs});
  }
}

// Fan-out cost per key at N keys, in microseconds: the CPU time of the plugin's handler for one
// default change with N keys registered, less that with none, over N. From the plugin
// microbenchmarks' JSON.
std::map<std::string, double> FanOutPerKey(const std::string& path) {
  std::map<std::string, double> perKey;
  if (path.empty()) return perKey;
  std::ifstream file(path);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Google Benchmark writes NaN for a statistic of a constant counter, which JSON has no word for.
  for (auto at = text.find(": NaN"); at != std::string::npos; at = text.find(": NaN", at)) text.replace(at, 5, ": null");
  const json report = json::parse(text, nullptr, false);
  if (!report.is_object() || !report.contains("benchmarks")) return perKey;
  std::map<std::string, std::map<int, double>> times;  // strategy -> keys -> median real time
  for (const auto& run : report["benchmarks"]) {
    const std::string name = run.value("run_name", run.value("name", ""));
    const std::string aggregate = run.value("aggregate_name", "");
    if (run.value("run_type", "") == "aggregate" && aggregate != "median") continue;
    // FanOut/<strategy>/keys:<n>
    if (name.rfind("FanOut/", 0) != 0) continue;
    const auto slash = name.find('/', 7);
    const auto colon = name.find("keys:");
    if (slash == std::string::npos || colon == std::string::npos) continue;
    const std::string unit = run.value("time_unit", "ns");
    const double perUs = unit == "s" ? 1e6 : unit == "ms" ? 1e3 : unit == "us" ? 1.0 : 1e-3;
    times[name.substr(7, slash - 7)][std::stoi(name.substr(colon + 5))] = run.value("real_time", 0.0) * perUs;
  }
  for (const auto& [strategy, byKeys] : times) {
    if (!byKeys.count(0)) continue;
    for (const auto& [keys, time] : byKeys) {
      if (keys > 0) perKey[fmt::format("{}/{}", strategy, keys)] = (time - byKeys.at(0)) / keys;
    }
  }
  return perKey;
}

std::string Duration(double us) {
  if (std::isnan(us)) return "-";
  if (us >= 1000) return fmt::format("{:.2f} ms", us / 1000);
  return fmt::format("{:.1f} us", us);
}
std::string MiB(double v) { return fmt::format("{:.2f} MiB", v); }
std::string Count(double v) { return std::isnan(v) ? "-" : fmt::format("{:g}", v); }

// One figure of a subject: a statistic over one of its series.
struct Measure {
  std::vector<double> Figures::*series;
  double (*statistic)(const std::vector<double>&);
  double Of(const Figures& f) const { return statistic(f.*series); }
};
double P99(const std::vector<double>& v) { return Percentile(v, 99); }
double Sum(const std::vector<double>& v) {
  if (v.empty()) return NAN;
  double sum = 0;
  for (double x : v) sum += x;
  return sum;
}

// How a subject's figure is judged: by its ratio to the floor's figure (the row's own, or another
// one) against a target per subject (none: the ratio is only shown), as exactly zero, as no more
// than the floor's own figure, or not at all (a figure the floor has no counterpart of).
enum class Check { Ratio, Zero, NotAboveFloor, Shown };

struct Row {
  std::string figure;
  Measure value;
  std::string (*format)(double);
  Check check = Check::Ratio;
  std::map<std::string, double> targets = {};
  std::optional<Measure> floor = std::nullopt;  // for Check::Ratio; empty: the row's own figure
};

bool PrintTable(const std::vector<Subject>& subjects, std::map<std::string, Figures>& figures, const Options& options) {
  const Figures& floor = figures.at(subjects[0].name);
  const std::string idle = fmt::format("{:g} s", options.idleSeconds);
  const Measure pressMedian{&Figures::pressUs, Median};
  const Measure pressP99{&Figures::pressUs, P99};
  const std::map<std::string, double> both13{{"velloran-sim", 1.3}, {"velloran", 1.3}};
  const std::map<std::string, double> both15{{"velloran-sim", 1.5}, {"velloran", 1.5}};
  const std::vector<Row> rows = {
      {"launch -> registration", {&Figures::launchUs, Median}, Duration, Check::Ratio, both13},
      {"set-key press -> setState, median", pressMedian, Duration, Check::Ratio, both13},
      {"set-key press -> setState, p99", pressP99, Duration, Check::Ratio, both15},
      {"mute-key press -> setState, median", {&Figures::mutePressUs, Median}, Duration, Check::Ratio, {{"velloran-sim", 1.3}}},
      {"mute-key press -> setState, p99", {&Figures::mutePressUs, P99}, Duration, Check::Ratio, {{"velloran-sim", 1.5}}},
      {"cycle press -> setState, median", {&Figures::cyclePressUs, Median}, Duration, Check::Ratio, {{"velloran-sim", 1.3}}},
      {"cycle press -> setState, p99", {&Figures::cyclePressUs, P99}, Duration, Check::Ratio, {{"velloran-sim", 1.5}}},
      {"toggle -> setState of 2 keys (vs floor's answer)", {&Figures::toggleUs, Median}, Duration, Check::Ratio,
       {{"velloran-sim", 2.0}}, pressMedian},
      {"toggle -> setState of 2 keys, p99 (vs floor's p99)", {&Figures::toggleUs, P99}, Duration, Check::Ratio, {},
       pressP99},
      {fmt::format("toggle -> setState of {} keys (vs floor's answer)", options.keys), {&Figures::wideToggleUs, Median},
       Duration, Check::Ratio, {}, pressMedian},
      {"peak resident memory (VmHWM)", {&Figures::peakMiB, Median}, MiB, Check::Ratio,
       {{"velloran-sim", 1.5}, {"velloran", 2.0}}},
      {fmt::format("CPU ticks over {} idle (worst run)", idle), {&Figures::idleTicks, Max}, Count, Check::Zero},
      {fmt::format("wake-ups over {} idle (worst run)", idle), {&Figures::idleWakeups, Max}, Count,
       Check::NotAboveFloor},
      {"host close -> process exit", {&Figures::exitUs, Median}, Duration, Check::Ratio, both15},
      {"dial turn -> setFeedback, median", {&Figures::dialUs, Median}, Duration, Check::Ratio, {{"velloran-sim", 1.3}}},
      {"dial turn -> setFeedback, p99", {&Figures::dialUs, P99}, Duration, Check::Ratio, {{"velloran-sim", 1.5}}},
      {fmt::format("spin of {} turns in {} ms: spins not ending exact", options.spinTurns, options.spinMs),
       {&Figures::spinMisses, Sum}, Count, Check::Zero},
      {"spin: sets the audio service saw (median)", {&Figures::spinSets, Median}, Count, Check::Shown},
      {"spin: last turn -> strip's last update (median)", {&Figures::spinStripUs, Median}, Duration, Check::Shown},
      {"spin: last turn -> service at the final volume (median)", {&Figures::spinSettleUs, Median}, Duration,
       Check::Shown},
      {fmt::format("burst of the {} turns at once: not ending exact", options.spinTurns), {&Figures::burstMisses, Sum},
       Count, Check::Zero},
      {"burst: sets the audio service saw (median)", {&Figures::burstSets, Median}, Count, Check::Shown},
      {"burst: last turn -> strip's last update (median)", {&Figures::burstStripUs, Median}, Duration, Check::Shown},
      {"burst: last turn -> service at the final volume (median)", {&Figures::burstSettleUs, Median}, Duration,
       Check::Shown},
  };

  bool allMet = true;
  std::string header = fmt::format("{:<52} {:>11}", "figure", subjects[0].name);
  for (std::size_t s = 1; s < subjects.size(); ++s) {
    header += fmt::format(" | {:>13} {:>7} {:>7} {:>6}", subjects[s].name, "ratio", "target", "");
  }
  std::cout << header << "\n" << std::string(header.size(), '-') << "\n";
  for (const Row& row : rows) {
    std::string line = fmt::format("{:<52} {:>11}", row.figure, row.format(row.value.Of(floor)));
    for (std::size_t s = 1; s < subjects.size(); ++s) {
      const double value = row.value.Of(figures.at(subjects[s].name));
      std::string ratio = "";
      std::string target = "";
      std::string verdict = "";
      switch (row.check) {
        case Check::Ratio: {
          const double r = value / row.floor.value_or(row.value).Of(floor);
          ratio = std::isnan(r) ? "-" : fmt::format("{:.2f}x", r);
          const auto t = row.targets.find(subjects[s].name);
          if (t != row.targets.end() && !std::isnan(r)) {
            target = fmt::format("<={:g}x", t->second);
            verdict = r <= t->second ? "ok" : "MISSED";
          }
          break;
        }
        case Check::Zero:
          target = "=0";
          verdict = value == 0 ? "ok" : "MISSED";
          break;
        case Check::NotAboveFloor:
          target = "<=floor";
          verdict = value <= row.value.Of(floor) ? "ok" : "MISSED";
          break;
        case Check::Shown:
          break;
      }
      if (verdict == "MISSED") allMet = false;
      line += fmt::format(" | {:>13} {:>7} {:>7} {:>6}", row.format(value), ratio, target, verdict);
    }
    std::cout << line << "\n";
  }

  const auto perKey = FanOutPerKey(options.fanOut);
  for (const char* strategy : {"ID", "Fuzzy"}) {
    const auto at10 = perKey.find(fmt::format("{}/10", strategy));
    const auto at1000 = perKey.find(fmt::format("{}/1000", strategy));
    if (at10 == perKey.end() || at1000 == perKey.end()) continue;
    const double r = at1000->second / at10->second;
    const bool met = r <= 1.2;
    allMet = allMet && met;
    std::cout << fmt::format("{:<52} {:>11} | {:>13} {:>7} {:>7} {:>6}\n",
                             fmt::format("fan-out per key, 1000 vs 10 keys ({})", strategy), "-",
                             fmt::format("{} / {}", Duration(at1000->second), Duration(at10->second)),
                             fmt::format("{:.2f}x", r), "<=1.2x", met ? "ok" : "MISSED");
  }

  std::cout << "\n"
            << fmt::format("{} rounds; per subject {} launches, {} set-key, {} mute-key and {} cycle presses",
                           options.rounds, floor.launchUs.size(), floor.pressUs.size(), floor.mutePressUs.size(),
                           floor.cyclePressUs.size());
  if (subjects.size() > 1) {
    const Figures& v = figures.at(subjects[1].name);
    std::cout << fmt::format(", {} toggles with 2 keys, {} with {} keys, {} dial turns, {} spins and bursts",
                             v.toggleUs.size(), v.wideToggleUs.size(), options.keys, v.dialUs.size(),
                             v.spinSets.size());
  }
  std::cout << ". Ratios are to the floor in the same run.\n";
  std::cout.flush();
  return allMet;
}

[[noreturn]] void Usage(const char* program) {
  std::cerr << "usage: " << program
            << " --floor PATH --sim PATH [--pulse PATH] [--work DIR] [--fanout JSON] [--rounds N] [--launches N]\n"
               "       [--presses N] [--toggles N] [--wide-toggles N] [--keys N] [--rotations N] [--spin-turns N]\n"
               "       [--spin-ms N] [--blocks N] [--idle SECONDS] [--strict]\n"
               "--pulse runs the libpulse executable on the server named by PULSE_SERVER.\n";
  std::exit(2);
}

Options ParseOptions(int argc, char* argv[]) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--strict") {
      o.strict = true;
      continue;
    }
    if (i + 1 >= argc) Usage(argv[0]);
    const std::string value = argv[++i];
    if (flag == "--floor") o.floor = value;
    else if (flag == "--sim") o.sim = value;
    else if (flag == "--pulse") o.pulse = value;
    else if (flag == "--work") o.workDir = value;
    else if (flag == "--fanout") o.fanOut = value;
    else if (flag == "--rounds") o.rounds = std::stoi(value);
    else if (flag == "--launches") o.launches = std::stoi(value);
    else if (flag == "--presses") o.presses = std::stoi(value);
    else if (flag == "--toggles") o.toggles = std::stoi(value);
    else if (flag == "--wide-toggles") o.wideToggles = std::stoi(value);
    else if (flag == "--keys") o.keys = std::stoi(value);
    else if (flag == "--rotations") o.rotations = std::stoi(value);
    else if (flag == "--spin-turns") o.spinTurns = std::stoi(value);
    else if (flag == "--spin-ms") o.spinMs = std::stoi(value);
    else if (flag == "--blocks") o.blocks = std::stoi(value);
    else if (flag == "--idle") o.idleSeconds = std::stod(value);
    else Usage(argv[0]);
  }
  if (o.floor.empty() || o.sim.empty() || o.rounds < 1 || o.presses < 1 || o.keys < 2 || o.rotations < 1 ||
      o.spinTurns < 1 || o.spinMs < 1)
    Usage(argv[0]);
  return o;
}

// The simulated service's machine: the standard one, its speakers and microphone the defaults, the
// speakers' volume where the spins start.
std::string WriteDeviceFile(const std::string& dir) {
  const std::string path = dir + "/devices.json";
  json machine = StandardMachine::Machine();
  (*StandardMachine::Find(machine, StandardMachine::kSpeakers))["output"]["volume"] = kSpinStart / 100.0;
  StandardMachine::Write(path, machine);
  return path;
}

}  // namespace

// Where the simulated service writes its state file in the spins. It writes it at every set, so in
// memory (/dev/shm) where there is one: on a disk, each rename over the old file starts writing the
// new one out, which would make every set of a spin cost a disk write.
class StateDir {
 public:
  explicit StateDir(const std::string& fallback) : mPath(fallback) {
    char made[] = "/dev/shm/velloran-bench-XXXXXX";
    if (mkdtemp(made) != nullptr) {
      mPath = made;
      mOwned = true;
    }
  }
  ~StateDir() {
    if (!mOwned) return;
    std::error_code ignored;
    std::filesystem::remove_all(mPath, ignored);
  }
  StateDir(const StateDir&) = delete;
  StateDir& operator=(const StateDir&) = delete;
  const std::string& Path() const { return mPath; }

 private:
  std::string mPath;
  bool mOwned = false;
};

int main(int argc, char* argv[]) {
  Options options = ParseOptions(argc, argv);
  std::signal(SIGPIPE, SIG_IGN);
  const StateDir stateDir(options.workDir);
  options.stateDir = stateDir.Path();
  try {
    const std::string deviceFile = WriteDeviceFile(options.workDir);
    std::vector<Subject> subjects = {
        {"floor", options.floor, {}, false, StandardMachine::kSpeakers, StandardMachine::kHeadphones,
         StandardMachine::kMicrophone, StandardMachine::kUSBMic},
        {"velloran-sim", options.sim, {{"VELLORAN_SIM_AUDIO", deviceFile}}, true, StandardMachine::kSpeakers,
         StandardMachine::kHeadphones, StandardMachine::kMicrophone, StandardMachine::kUSBMic},
    };
    if (!options.pulse.empty()) {
      const char* server = std::getenv("PULSE_SERVER");
      if (server == nullptr || *server == '\0') throw std::runtime_error("--pulse needs PULSE_SERVER");
      subjects.push_back({"velloran", options.pulse, {}, true, "output/velloran_output_1", "output/velloran_output_2",
                          "input/velloran_input_1", "input/velloran_input_2"});
    }

    BenchHost host;
    std::map<std::string, Figures> figures;
    for (int round = 0; round < options.rounds; ++round) {
      RunRound(host, subjects, options, round, figures);
      std::cerr << fmt::format("round {} of {} done\n", round + 1, options.rounds);
    }
    const bool met = PrintTable(subjects, figures, options);
    return options.strict && !met ? 1 : 0;
  } catch (const std::exception& e) {
    std::cerr << "bench: " << e.what() << " (plugin output in " << options.workDir << "/*.log)\n";
    return 1;
  }
}
