// A host message: the input is one text frame, dispatched through the frame's real connection to
// the real plugin on the simulated audio service; the plugin's commands are read back.
//
// One connection stays open for the whole run. A connection per input would cost a handshake and
// a thread each time, and driving the plugin's operations directly would skip the frame's parsing
// and dispatch, which is where a host message is read first. After each input a key that is
// answered at once marks the end of that input's answers, so nothing is waited for by time.
// The host side is a raw socket that acknowledges at once, so no answer waits on Nagle.
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <thread>

#include "ESDConnectionManager.h"
#include "FuzzSupport.h"
#include "RawHost.h"
#include "SimStrings.h"
#include "SimNotifications.h"
#include "SimulatedAudioService.h"
#include "VelloranStreamDeckPlugin.h"

using nlohmann::json;
using CoreAudioSim::Direction;

namespace {

CoreAudioSim::DeviceSpec Device(AudioObjectID number, const char* uid, Direction direction, UInt32 transport,
                                const char* source = nullptr) {
  CoreAudioSim::DeviceSpec device;
  device.number = number;
  device.uid = uid;
  device.name = std::string(uid) + " device";
  device.manufacturer = "Acme";
  device.modelUID = uid;
  device.transport = transport;
  CoreAudioSim::ScopeSpec& scope = device.Scope(direction);
  scope.streams = 1;
  scope.volume = 0.5f;  // for the volume key's turns and presses
  if (source != nullptr) scope.dataSource = CoreAudioSim::DataSources{1, {{1, source}}};
  return device;
}

// Devices the seeds name: "output/BuiltInSpeakerDevice", "output/USBHeadphones",
// "output/Dock" (jack empty), "input/BuiltInMicrophoneDevice", "input/USBMic".
void BuildMachine() {
  CoreAudioSim::Reset();
  CoreAudioSim::AddDevice(Device(41, "BuiltInSpeakerDevice", Direction::Output, CoreAudioSim::FourCC("bltn"), "Internal Speakers"));
  CoreAudioSim::AddDevice(Device(43, "USBHeadphones", Direction::Output, CoreAudioSim::FourCC("usb ")));
  auto dock = Device(44, "Dock", Direction::Output, CoreAudioSim::FourCC("usb "));
  dock.output.jack = 0;
  CoreAudioSim::AddDevice(dock);
  CoreAudioSim::AddDevice(Device(52, "BuiltInMicrophoneDevice", Direction::Input, CoreAudioSim::FourCC("bltn")));
  CoreAudioSim::AddDevice(Device(53, "USBMic", Direction::Input, CoreAudioSim::FourCC("usb ")));
  CoreAudioSim::SetDefaultDevice(Direction::Output, 41);
  CoreAudioSim::SetDefaultDevice(Direction::Input, 52);
  CoreAudioSim::WaitForNotifications();
}

struct Session {
  RawHost host;
  VelloranStreamDeckPlugin* plugin = nullptr;
  std::uint64_t barriers = 0;
};
Session* sSession = nullptr;

bool IsCommand(const json& message) {
  static const char* const kCommands[] = {"setState",    "showAlert",  "setSettings",  "sendToPropertyInspector",
                                          "logMessage",  "setTitle",   "setImage",     "setFeedback",
                                          "setTriggerDescription"};
  if (!message.is_object() || !message.contains("event") || !message.at("event").is_string()) return false;
  for (const char* command : kCommands) {
    if (message.at("event") == command) return true;
  }
  return false;
}

void SendText(const std::string& text) {
  Fuzz::Check(sSession->host.SendFrame(0x81, text), "the plugin's connection is gone");
}

// Reads the plugin's frames until the answer to a key sent now; checks each one on the way.
void Drain() {
  const std::string context = "\x01" "barrier-" + std::to_string(sSession->barriers++);
  SendText(json{{"event", "willAppear"},
                {"action", "com.halvane.velloran.set"},
                {"context", context},
                {"payload", {{"settings", {{"direction", "output"}, {"role", "communication"}}}}}}
               .dump());
  while (true) {
    const auto frame = sSession->host.ReadFrame(std::chrono::seconds(10));
    if (!frame) Fuzz::Fail("no answer from the plugin within 10 s: a hang, or the connection ended");
    if (frame->opcode == 0x8) Fuzz::Fail("the plugin closed the connection");
    Fuzz::Check(frame->opcode == 0x1, "a frame from the plugin that is no text");
    const json message = json::parse(frame->payload, nullptr, false);
    Fuzz::Check(IsCommand(message), "not a command the plugin sends: " + frame->payload.substr(0, 200));
    if (message.value("context", "") == context) break;
  }
  SendText(json{{"event", "willDisappear"}, {"context", context}}.dump());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  BuildMachine();
  // Both live until the process ends, like in the plugin process.
  sSession = new Session();
  sSession->plugin = new VelloranStreamDeckPlugin();
  auto* connection = new ESDConnectionManager(sSession->host.Port(), "UUID-FUZZ", "registerPlugin", "{}",
                                              sSession->plugin);
  std::thread([connection] { connection->Run(); }).detach();
  Fuzz::Check(sSession->host.Accept() && sSession->host.Handshake(), "the plugin did not connect");
  const auto registration = sSession->host.ReadFrame();
  Fuzz::Check(registration && registration->payload == R"({"event":"registerPlugin","uuid":"UUID-FUZZ"})",
              "no registration");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = Fuzz::Text(data, size);
  // A text frame must be UTF-8; the WebSocket layer ends the connection on one that is not, before
  // anything is dispatched (the fault tests cover that).
  if (!CoreAudioSim::Strings::IsValidUtf8(text)) return 0;
  SendText(text);
  Drain();

  // Forget the key the input may have made, and put back defaults it may have changed, so inputs
  // do not pile up state.
  const json message = json::parse(text, nullptr, false);
  if (message.is_object()) {
    const auto context = message.find("context");
    if (context != message.end() && context->is_string()) {
      SendText(json{{"event", "willDisappear"}, {"context", *context}}.dump());
    }
  }
  if (CoreAudioSim::DefaultDevice(Direction::Output) != 41 || CoreAudioSim::DefaultDevice(Direction::Input) != 52) {
    CoreAudioSim::SetDefaultDevice(Direction::Output, 41);
    CoreAudioSim::SetDefaultDevice(Direction::Input, 52);
    CoreAudioSim::WaitForNotifications();
    Drain();
  }
  return 0;
}
