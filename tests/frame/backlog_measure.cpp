// What a host that stops reading costs the plugin's process: a connection manager pushes device
// lists to 10,000 showing settings pages after each of ten device changes, with the host reading
// nothing, and the process's resident memory is read before and after. A measurement to run by
// hand, not a test:  frame_backlog_measure [pages] [changes]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "ESDBasePlugin.h"
#include "ESDConnectionManager.h"
#include "ProcessStats.h"
#include "StalledHost.h"

namespace {
class MarkerPlugin : public ESDBasePlugin {
 public:
  void DeviceDidDisconnect(const std::string&) override {
    std::lock_guard<std::mutex> lock(mMutex);
    mMarked = true;
    mChanged.notify_all();
  }
  void WaitForMarker() {
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait(lock, [&] { return mMarked; });
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  bool mMarked = false;
};
}  // namespace

int main(int argc, char* argv[]) {
  const int pages = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int changes = argc > 2 ? std::atoi(argv[2]) : 10;
  StalledHost host;
  MarkerPlugin plugin;
  ESDConnectionManager manager(host.Port(), "UUID-1", "registerPlugin", "{}", &plugin);
  std::thread loop([&] { manager.Run(); });
  if (!host.WaitForConnection()) return 1;
  host.Send(R"({"event":"deviceDidDisconnect","device":"marker"})");
  plugin.WaitForMarker();

  // Lists as a machine with a dozen devices gives them: about 7.5 KB.
  const nlohmann::json lists = {{"event", "getDeviceList"}, {"outputDevices", std::string(7500, 'o')}};
  const ProcessStats before = ReadProcessStats(getpid());
  for (int change = 0; change < changes; ++change) {
    for (int page = 0; page < pages; ++page) {
      manager.PushToPropertyInspector("com.halvane.velloran.toggle", "page-" + std::to_string(page), lists);
    }
  }
  const ProcessStats after = ReadProcessStats(getpid());
  std::printf("%d pages x %d changes, %zu bytes of lists pushed\n", pages, changes,
              static_cast<std::size_t>(pages) * static_cast<std::size_t>(changes) * lists.dump().size());
  std::printf("resident before %ld KiB, after %ld KiB (peak %ld KiB); waiting in the process: %zu bytes\n",
              before.rssKiB, after.rssKiB, after.peakKiB, manager.QueuedBytes());
  std::fflush(stdout);
  // The host never reads: end without waiting for the connection.
  std::_Exit(0);
}
