// A plugin process for launch tests: on "keyDown" it logs the localized "Greeting" to the host.
#include "ESDBasePlugin.h"
#include "ESDConnectionManager.h"
#include "ESDLocalizer.h"
#include "ESDMain.h"

namespace {
class ProbePlugin : public ESDBasePlugin {
 public:
  void KeyDownForAction(const std::string&, const std::string&, const nlohmann::json&,
                        const std::string&) override {
    mConnectionManager->LogMessage(ESDLocalizer::GetLocalizedString("Greeting"));
  }
};
}  // namespace

int main(int argc, const char* argv[]) {
  static ProbePlugin plugin;
  return esd_main(argc, argv, &plugin);
}
