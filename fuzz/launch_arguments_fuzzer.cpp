// The launch-argument handling of the entry, without connecting. The input is the argument list,
// NUL-separated. A port the host could listen on is moved out of range, so `Run` returns at once
// instead of connecting; every other argument is handled as given.
#include <cstdlib>
#include <string>
#include <vector>

#include "ESDBasePlugin.h"
#include "ESDConnectionManager.h"
#include "ESDLogger.h"
#include "ESDMain.h"
#include "FuzzSupport.h"

namespace {

class QuietPlugin : public ESDBasePlugin {};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args = {"velloran"};
  std::string current;
  for (std::size_t i = 0; i < size && args.size() < 16; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  if (size > 0 && args.size() < 16) args.push_back(current);

  // The frame pairs flags and values by position: only a value after "-port" at a flag's place can
  // name the port.
  if (args.size() == 9) {
    for (std::size_t flag = 1; flag < 9; flag += 2) {
      const int port = std::atoi(args[flag + 1].c_str());
      if (args[flag] == "-port" && port >= 1 && port <= 65535) args[flag + 1] = std::to_string(port + 65536);
    }
  }

  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);

  QuietPlugin plugin;
  const int status = esd_main(static_cast<int>(args.size()), argv.data(), &plugin);
  Fuzz::Check(status == 0 || status == 1, "esd_main returned " + std::to_string(status));
  Fuzz::Check(args.size() == 9 || status == 1, "a wrong argument count was accepted");
  Fuzz::Check((status == 0) == (plugin.mConnectionManager != nullptr), "a connection manager without a start");
  // The process would keep the manager until it ends; here it goes with the input.
  ESDLogger::SetConnectionManager(nullptr);
  delete plugin.mConnectionManager;
  return 0;
}
