// What title reports for keys that never appeared cost velloran-sim: the host reports a title for
// each of N contexts that no willAppear named, and the process's resident memory is read before
// and after. A measurement to run by hand, not a test:  plugin_title_reports_measure [reports]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "HostProtocol.h"
#include "PluginLaunch.h"
#include "ProcessStats.h"
#include "StandardMachine.h"
#include "TestHost.h"

int main(int argc, char* argv[]) {
  const int reports = argc > 1 ? std::atoi(argv[1]) : 100000;
  const std::string file = "/tmp/velloran-title-measure-" + std::to_string(getpid()) + ".json";
  StandardMachine::Write(file, StandardMachine::Machine());
  TestHost host;
  auto plugin = LaunchPlugin({BuiltExecutable("velloran-sim")}, host.Port(), "UUID-1", HostInfo(),
                             {{"VELLORAN_SIM_AUDIO", file}});
  if (!host.WaitForRegistration()) return 1;
  // One key that appeared, answered once the reports before it are handled.
  const nlohmann::json settings = {{"settings", {{"direction", "output"}, {"primary", StandardMachine::kSpeakers}}}};
  const auto settled = [&](const std::string& context) {
    host.SendEvent("willAppear", "com.halvane.velloran.set", context, settings);
    return host.WaitForMessage(
        [&](const nlohmann::json& m) { return m.value("event", "") == "setState" && m.value("context", "") == context; },
        std::chrono::minutes(5));
  };
  if (!settled("before")) return 1;
  const ProcessStats before = ReadProcessStats(plugin->Pid());
  const std::string title(40, 't');
  for (int i = 0; i < reports; ++i) {
    host.SendEvent("titleParametersDidChange", "com.halvane.velloran.set", "never-" + std::to_string(i),
                   {{"settings", settings["settings"]}, {"state", 0}, {"title", title + std::to_string(i)},
                    {"titleParameters", {{"showTitle", true}}}});
  }
  if (!settled("after")) return 1;
  const ProcessStats after = ReadProcessStats(plugin->Pid());
  std::printf("%d title reports for keys that never appeared\n", reports);
  std::printf("resident before %ld KiB, after %ld KiB (peak %ld KiB)\n", before.rssKiB, after.rssKiB, after.peakKiB);
  host.Close();
  plugin->WaitForExit(TestHost::kWait);
  std::remove(file.c_str());
  return 0;
}
