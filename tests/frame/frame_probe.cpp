// A plugin process for launch tests: on "keyDown" it logs the localized "Greeting" to the host.
#include "ESDBasePlugin.h"
#include "ESDConnectionManager.h"
#include "ESDLocalizer.h"
#include "ESDMain.h"

namespace {
class ProbePlugin : public ESDBasePlugin {
 public:
  void DidReceiveGlobalSettings(const nlohmann::json&) override {}
  void DidReceiveSettings(const std::string&, const std::string&, const nlohmann::json&,
                          const std::string&) override {}
  void KeyDownForAction(const std::string&, const std::string&, const nlohmann::json&,
                        const std::string&) override {
    mConnectionManager->LogMessage(ESDLocalizer::GetLocalizedString("Greeting"));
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

int main(int argc, const char* argv[]) {
  static ProbePlugin plugin;
  return esd_main(argc, argv, &plugin);
}
