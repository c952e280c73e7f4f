// A plugin process for the launch tests under Wine, on the frame's Windows entry: on "keyDown" it
// logs the localized "Greeting" to the host, which shows the language read from "-info", and the
// ANSI code page it runs in.
#include "ESDBasePlugin.h"
#include "ESDConnectionManager.h"
#include "ESDLaunchArgumentsWindows.h"
#include "ESDLocalizer.h"

// After websocketpp's headers, which bring winsock2.h in before windows.h as it must come.
#include <windows.h>

#include <string>

namespace {
class ProbePlugin : public ESDBasePlugin {
 public:
  void DidReceiveGlobalSettings(const nlohmann::json&) override {}
  void DidReceiveSettings(const std::string&, const std::string&, const nlohmann::json&,
                          const std::string&) override {}
  void KeyDownForAction(const std::string&, const std::string&, const nlohmann::json&,
                        const std::string&) override {
    mConnectionManager->LogMessage(ESDLocalizer::GetLocalizedString("Greeting") + ", code page " +
                                   std::to_string(GetACP()));
  }
  void KeyUpForAction(const std::string&, const std::string&, const nlohmann::json&,
                      const std::string&) override {}
  void WillAppearForAction(const std::string&, const std::string&, const nlohmann::json&,
                           const std::string&) override {}
  void WillDisappearForAction(const std::string&, const std::string&, const nlohmann::json&,
                              const std::string&) override {}
  void DeviceDidConnect(const std::string&, const nlohmann::json&) override {}
  void DeviceDidDisconnect(const std::string&) override {}
  void SendToPlugin(const std::string&, const std::string&, const nlohmann::json&,
                    const std::string&) override {}
};
}  // namespace

int wmain(int argc, wchar_t* argv[]) {
  static ProbePlugin plugin;
  return esd_wmain(argc, argv, &plugin);
}
