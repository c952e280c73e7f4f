// The simulated audio service: the CoreAudio property API and the control interface over one
// in-memory machine. What each property answers is the property model (PropertyModel.h); the
// listeners and their threads are Delivery.h; the reload on SIGHUP is Reload.h.
#include "SimulatedAudioService.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "Delivery.h"
#include "DeviceFile.h"
#include "PropertyModel.h"
#include "Reload.h"
#include "SimStrings.h"
#include "StateFile.h"

// What CFRunLoopGetMain() would give: the run loop of a main thread that never runs one here.
struct CFSimRunLoop {};

namespace CoreAudioSim {
namespace {

using Model::Find;
using Model::Value;

CFSimRunLoop sMainRunLoop;

constexpr UInt32 kUInt32Size = static_cast<UInt32>(sizeof(UInt32));
constexpr UInt32 kRunLoopSize = static_cast<UInt32>(sizeof(CFRunLoopRef));
constexpr AudioObjectPropertyAddress kServiceRestarted = {
    kAudioHardwarePropertyServiceRestarted, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};

struct Failure {
  AudioObjectID object;
  AudioObjectPropertySelector selector;
  AudioObjectPropertyScope scope;
  OSStatus status;
  Calls calls;
};

void Report(const std::string& source, const std::string& error) {
  const std::string line = "coreaudio-sim: " + source + ": " + error + "; the devices stay as they were\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

class Service {
 public:
  // Never destroyed: notifications and reloads may still run while the process exits.
  static Service& Get() {
    static Service* service = new Service();
    return *service;
  }

  // --- Platform calls ---

  Boolean HasProperty(AudioObjectID object, const AudioObjectPropertyAddress* address) {
    if (address == nullptr) return false;
    std::lock_guard<std::mutex> lock(mMutex);
    CountCall();
    Value value;
    return Model::Resolve(View(), object, *address, EffectiveRunLoop(), value) == kAudioHardwareNoError;
  }

  OSStatus IsSettable(AudioObjectID object, const AudioObjectPropertyAddress* address, Boolean* settable) {
    if (address == nullptr || settable == nullptr) return kAudioHardwareIllegalOperationError;
    std::lock_guard<std::mutex> lock(mMutex);
    CountCall();
    if (const auto failure = FailureFor(object, *address, Calls::Sets)) return *failure;
    const Machine& view = View();
    Value value;
    if (const OSStatus status = Model::Resolve(view, object, *address, EffectiveRunLoop(), value)) return status;
    *settable = Model::IsSettable(view, object, *address) ? 1 : 0;
    return kAudioHardwareNoError;
  }

  OSStatus GetDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32* size) {
    if (address == nullptr || size == nullptr) return kAudioHardwareIllegalOperationError;
    std::lock_guard<std::mutex> lock(mMutex);
    CountCall();
    if (const auto failure = FailureFor(object, *address, Calls::Reads)) return *failure;
    Value value;
    if (const OSStatus status = Model::Resolve(View(), object, *address, EffectiveRunLoop(), value)) return status;
    *size = Model::DataSize(value);
    return kAudioHardwareNoError;
  }

  OSStatus GetData(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32* size, void* out) {
    if (address == nullptr || size == nullptr) return kAudioHardwareIllegalOperationError;
    std::lock_guard<std::mutex> lock(mMutex);
    CountCall();
    if (const auto failure = FailureFor(object, *address, Calls::Reads)) return *failure;
    const Machine& view = View();
    Value value;
    if (const OSStatus status = Model::Resolve(view, object, *address, EffectiveRunLoop(), value)) return status;
    if (out == nullptr) return kAudioHardwareIllegalOperationError;
    return Model::Write(view, value, size, out);
  }

  OSStatus SetData(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32 size, const void* data) {
    if (address == nullptr) return kAudioHardwareIllegalOperationError;
    std::lock_guard<std::mutex> lock(mMutex);
    if (object != kAudioObjectSystemObject || address->mSelector != kAudioHardwarePropertyRunLoop) CountCall();
    View();
    if (const auto failure = FailureFor(object, *address, Calls::Sets)) return *failure;
    Value value;
    if (const OSStatus status = Model::Resolve(mMachine, object, *address, EffectiveRunLoop(), value)) return status;
    if (object == kAudioObjectSystemObject && address->mSelector == kAudioHardwarePropertyRunLoop) {
      if (size != kRunLoopSize || data == nullptr) return kAudioHardwareBadPropertySizeError;
      std::memcpy(&mRunLoop, data, sizeof mRunLoop);
      ++mRunLoopSets;
      return kAudioHardwareNoError;
    }
    if (!Model::IsSettable(mMachine, object, *address)) return Model::Set(mMachine, object, *address, 0);
    if (size != kUInt32Size || data == nullptr) return kAudioHardwareBadPropertySizeError;
    UInt32 written = 0;
    std::memcpy(&written, data, sizeof written);
    const Machine before = mMachine;
    if (const OSStatus status = Model::Set(mMachine, object, *address, written)) return status;
    Commit(before);
    return kAudioHardwareNoError;
  }

  OSStatus AddListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                       AudioObjectPropertyListenerProc proc, void* client) {
    if (address == nullptr || proc == nullptr) return kAudioHardwareIllegalOperationError;
    std::lock_guard<std::mutex> lock(mMutex);
    CountCall();
    if (const auto failure = FailureFor(object, *address, Calls::All)) return *failure;
    if (object != kAudioObjectSystemObject && Find(View(), object) == nullptr) return kAudioHardwareBadObjectError;
    mDelivery.Add(object, *address, proc, client);
    return kAudioHardwareNoError;
  }

  OSStatus RemoveListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                          AudioObjectPropertyListenerProc proc, void* client) {
    if (address == nullptr || proc == nullptr) return kAudioHardwareIllegalOperationError;
    std::lock_guard<std::mutex> lock(mMutex);
    CountCall();
    if (const auto failure = FailureFor(object, *address, Calls::All)) return *failure;
    if (mDelivery.Remove(object, *address, proc, client)) return kAudioHardwareNoError;
    return object != kAudioObjectSystemObject && Find(View(), object) == nullptr ? kAudioHardwareBadObjectError
                                                                                 : kAudioHardwareIllegalOperationError;
  }

  // --- Control interface ---

  void Reset() {
    // Not under the service lock: a listener being delivered may be calling the service.
    mDelivery.Reset();
    std::lock_guard<std::mutex> lock(mMutex);
    mMachine = Machine{};
    mStaleView.reset();
    mFailures.clear();
    mLastNumber = 0;
    mSkipRunLoopSet = false;
  }

  bool Load(const std::string& text, const std::string& source) {
    Machine parsed;
    std::string error;
    if (!ParseDeviceFile(text, parsed, error)) {
      Report(source, error);
      return false;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    const Machine before = mMachine;
    mMachine = std::move(parsed);
    Commit(before);
    return true;
  }

  bool LoadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    if (!file || !(text << file.rdbuf())) {
      Report(path, "cannot be read");
      return false;
    }
    return Load(text.str(), path);
  }

  void AddDevice(const DeviceSpec& device) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (device.number <= kAudioObjectSystemObject) throw std::invalid_argument("device number must be above 1");
    if (Find(mMachine, device.number) != nullptr) throw std::invalid_argument("device number already taken");
    const Machine before = mMachine;
    mMachine.devices.push_back(device);
    Commit(before);
  }

  void RemoveDevice(AudioObjectID number) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto& devices = mMachine.devices;
    const auto it = std::find_if(devices.begin(), devices.end(), [&](const DeviceSpec& d) { return d.number == number; });
    if (it == devices.end()) throw std::invalid_argument("no such device");
    const Machine before = mMachine;
    devices.erase(it);
    for (const Direction direction : {Direction::Output, Direction::Input}) {
      AudioObjectID& current = direction == Direction::Input ? mMachine.defaultInput : mMachine.defaultOutput;
      if (current != number) continue;
      const auto next = std::find_if(devices.begin(), devices.end(),
                                     [&](const DeviceSpec& d) { return d.Scope(direction).streams > 0; });
      current = next == devices.end() ? kAudioObjectUnknown : next->number;
    }
    Commit(before);
  }

  AudioObjectID Replug(AudioObjectID number) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto& devices = mMachine.devices;
    const auto it = std::find_if(devices.begin(), devices.end(), [&](const DeviceSpec& d) { return d.number == number; });
    if (it == devices.end()) throw std::invalid_argument("no such device");
    const Machine before = mMachine;
    DeviceSpec device = *it;
    devices.erase(it);
    device.number = NewNumber();
    devices.push_back(device);
    for (AudioObjectID* current : {&mMachine.defaultOutput, &mMachine.defaultInput}) {
      if (*current == number) *current = device.number;
    }
    Commit(before);
    return device.number;
  }

  void Restart(RestartListeners restartListeners) {
    std::lock_guard<std::mutex> lock(mMutex);
    mDelivery.DropListeners([](const Delivery::Listener& listener) {
      return listener.object == kAudioObjectSystemObject && Model::SameAddress(listener.address, kServiceRestarted);
    });
    const Machine before = mMachine;
    for (DeviceSpec& device : mMachine.devices) {
      const AudioObjectID renumbered = NewNumber();
      for (AudioObjectID* current : {&mMachine.defaultOutput, &mMachine.defaultInput}) {
        if (*current == device.number) *current = renumbered;
      }
      device.number = renumbered;
    }
    // Nobody but the 'srst' listeners is left to hear the changes; the state file follows them.
    Commit(before);
    if (EffectiveRunLoop() != nullptr) return;
    if (restartListeners == RestartListeners::HearItAndGo) {
      mDelivery.QueueLast(kAudioObjectSystemObject, kServiceRestarted);
    } else {
      mDelivery.Queue(kAudioObjectSystemObject, kServiceRestarted);
    }
  }

  void Modify(AudioObjectID number, const std::function<void(DeviceSpec&)>& change) {
    std::lock_guard<std::mutex> lock(mMutex);
    DeviceSpec* device = Find(mMachine, number);
    if (device == nullptr) throw std::invalid_argument("no such device");
    const Machine before = mMachine;
    change(*device);
    device->number = number;
    Commit(before);
  }

  void SetDefault(Direction direction, AudioObjectID number) {
    std::lock_guard<std::mutex> lock(mMutex);
    const Machine before = mMachine;
    (direction == Direction::Input ? mMachine.defaultInput : mMachine.defaultOutput) = number;
    Commit(before);
  }

  AudioObjectID Default(Direction direction) {
    std::lock_guard<std::mutex> lock(mMutex);
    return direction == Direction::Input ? mMachine.defaultInput : mMachine.defaultOutput;
  }

  std::vector<DeviceSpec> Devices() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mMachine.devices;
  }

  void AddFailure(const Failure& failure) {
    std::lock_guard<std::mutex> lock(mMutex);
    mFailures.push_back(failure);
  }

  void ClearFailures() {
    std::lock_guard<std::mutex> lock(mMutex);
    mFailures.clear();
  }

  CFRunLoopRef NotificationRunLoop() {
    std::lock_guard<std::mutex> lock(mMutex);
    return EffectiveRunLoop();
  }

  std::size_t RunLoopSets() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRunLoopSets;
  }

  std::size_t CallsBeforeRunLoopSet() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCallsBeforeRunLoopSet;
  }

  void SkipRunLoopSet(bool skip) {
    std::lock_guard<std::mutex> lock(mMutex);
    mSkipRunLoopSet = skip;
  }

  Delivery& Notifications() { return mDelivery; }

  // Called once the service exists, outside its construction, so a load may notify.
  void StartFromEnvironment() {
    const char* path = std::getenv(kDeviceFileVariable);
    if (path == nullptr || *path == '\0') return;
    const std::string file = path;
    LoadFile(file);
    Reload::StartOnHangup(file, [this, file] { LoadFile(file); });
  }

 private:
  Service() = default;

  // Until the process sets it to NULL, the platform attaches notifications to the main run loop.
  CFRunLoopRef EffectiveRunLoop() const { return mSkipRunLoopSet ? &sMainRunLoop : mRunLoop; }

  // A platform call of the process's; those before its first run-loop set are counted.
  void CountCall() {
    if (mRunLoopSets == 0) ++mCallsBeforeRunLoopSet;
  }

  // The machine as the process sees it. The platform keeps a process's view current through the
  // notifications it delivers; on a run loop that never runs, the view stays as it was at the
  // process's first call.
  const Machine& View() {
    if (EffectiveRunLoop() == nullptr) {
      mStaleView.reset();
      return mMachine;
    }
    if (!mStaleView) mStaleView = mMachine;
    return *mStaleView;
  }

  AudioObjectID NewNumber() {
    for (const DeviceSpec& device : mMachine.devices) mLastNumber = std::max(mLastNumber, device.number);
    return ++mLastNumber;
  }

  std::optional<OSStatus> FailureFor(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                     Calls call) const {
    for (auto it = mFailures.rbegin(); it != mFailures.rend(); ++it) {
      if (it->object == object && it->selector == address.mSelector && it->scope == address.mScope &&
          (it->calls == Calls::All || it->calls == call)) {
        return it->status;
      }
    }
    return std::nullopt;
  }

  // Queues a notification for every (object, address) whose value differs between before and now.
  void Commit(const Machine& before) {
    for (const DeviceSpec& device : mMachine.devices) mLastNumber = std::max(mLastNumber, device.number);
    // Attached to a run loop that never runs, the listeners never hear of it.
    if (EffectiveRunLoop() == nullptr) {
      for (const auto& [object, address] : Model::Changes(before, mMachine)) mDelivery.Queue(object, address);
    }
    WriteStateFile(mMachine);
  }

  std::mutex mMutex;  // taken before Delivery's own lock, never after
  Machine mMachine;
  std::optional<Machine> mStaleView;
  std::vector<Failure> mFailures;
  AudioObjectID mLastNumber = 0;  // the highest device number handed out since Reset
  Delivery mDelivery;
  // Belongs to the process, so Reset keeps it.
  CFRunLoopRef mRunLoop = &sMainRunLoop;
  std::size_t mRunLoopSets = 0;
  std::size_t mCallsBeforeRunLoopSet = 0;
  bool mSkipRunLoopSet = false;
};

// The service, started from the environment on first use.
Service& Started() {
  static Service& service = [] () -> Service& {
    Service& created = Service::Get();
    created.StartFromEnvironment();
    return created;
  }();
  return service;
}

ScopeSpec& SideOf(DeviceSpec& device, Direction direction) { return device.Scope(direction); }

}  // namespace

void Reset() {
  Started().Reset();
  SetDirectStringPointersAvailable(true);
}

bool LoadDeviceFile(const std::string& path) { return Started().LoadFile(path); }
bool LoadDeviceJSON(const std::string& text) { return Started().Load(text, "device JSON"); }
void AddDevice(const DeviceSpec& device) { Started().AddDevice(device); }
void RemoveDevice(AudioObjectID number) { Started().RemoveDevice(number); }
void UpdateDevice(const DeviceSpec& updated) {
  Started().Modify(updated.number, [&](DeviceSpec& device) { device = updated; });
}
void SetDefaultDevice(Direction direction, AudioObjectID number) { Started().SetDefault(direction, number); }
AudioObjectID ReplugDevice(AudioObjectID number) { return Started().Replug(number); }
void RestartService(RestartListeners restartListeners) { Started().Restart(restartListeners); }

void SetMute(AudioObjectID number, Direction direction, std::optional<bool> muted) {
  Started().Modify(number, [&](DeviceSpec& device) { SideOf(device, direction).mute = muted; });
}
void SetJack(AudioObjectID number, Direction direction, std::optional<UInt32> jack) {
  Started().Modify(number, [&](DeviceSpec& device) { SideOf(device, direction).jack = jack; });
}
void SetDataSource(AudioObjectID number, Direction direction, std::optional<DataSources> dataSource) {
  Started().Modify(number, [&](DeviceSpec& device) { SideOf(device, direction).dataSource = dataSource; });
}
void SetStreams(AudioObjectID number, Direction direction, UInt32 streams) {
  Started().Modify(number, [&](DeviceSpec& device) { SideOf(device, direction).streams = streams; });
}
void SetTransport(AudioObjectID number, UInt32 transport) {
  Started().Modify(number, [&](DeviceSpec& device) { device.transport = transport; });
}
void SetName(AudioObjectID number, std::optional<std::string> name) {
  Started().Modify(number, [&](DeviceSpec& device) { device.name = name; });
}
void SetUID(AudioObjectID number, std::optional<std::string> uid) {
  Started().Modify(number, [&](DeviceSpec& device) { device.uid = uid; });
}
void SetElementMute(AudioObjectID number, Direction direction, AudioObjectPropertyElement element,
                    std::optional<bool> muted) {
  Started().Modify(number, [&](DeviceSpec& device) {
    ScopeSpec& side = SideOf(device, direction);
    if (element == kAudioObjectPropertyElementMain) {
      side.mute = muted;
      return;
    }
    if (side.channelMutes.size() < element) side.channelMutes.resize(element);
    side.channelMutes[element - 1] = muted;
  });
}
void SetElementVolume(AudioObjectID number, Direction direction, AudioObjectPropertyElement element,
                      std::optional<Float32> volume) {
  Started().Modify(number, [&](DeviceSpec& device) {
    ScopeSpec& side = SideOf(device, direction);
    if (element == kAudioObjectPropertyElementMain) {
      side.volume = volume;
      return;
    }
    if (side.channelVolumes.size() < element) side.channelVolumes.resize(element);
    side.channelVolumes[element - 1] = volume;
  });
}
void SetCanBeDefault(AudioObjectID number, Direction direction, bool canBeDefault) {
  Started().Modify(number, [&](DeviceSpec& device) { SideOf(device, direction).canBeDefault = canBeDefault; });
}

AudioObjectID DefaultDevice(Direction direction) { return Started().Default(direction); }
std::vector<DeviceSpec> Devices() { return Started().Devices(); }
std::optional<DeviceSpec> FindDevice(AudioObjectID number) {
  for (DeviceSpec& device : Devices()) {
    if (device.number == number) return device;
  }
  return std::nullopt;
}
std::optional<bool> IsMuted(AudioObjectID number, Direction direction) {
  const auto device = FindDevice(number);
  if (!device) return std::nullopt;
  return device->Scope(direction).mute;
}
std::optional<bool> IsElementMuted(AudioObjectID number, Direction direction, AudioObjectPropertyElement element) {
  const auto device = FindDevice(number);
  if (!device) return std::nullopt;
  const ScopeSpec& side = device->Scope(direction);
  if (element == kAudioObjectPropertyElementMain) return side.mute;
  if (element > side.channelMutes.size()) return std::nullopt;
  return side.channelMutes[element - 1];
}
std::optional<Float32> ElementVolume(AudioObjectID number, Direction direction, AudioObjectPropertyElement element) {
  const auto device = FindDevice(number);
  if (!device) return std::nullopt;
  const ScopeSpec& side = device->Scope(direction);
  if (element == kAudioObjectPropertyElementMain) return side.volume;
  if (element > side.channelVolumes.size()) return std::nullopt;
  return side.channelVolumes[element - 1];
}
std::size_t ListenerCount(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope,
                          AudioObjectPropertyElement element) {
  return Started().Notifications().Count(object, {selector, scope, element});
}

void FailWith(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope,
              OSStatus status, Calls calls) {
  Started().AddFailure({object, selector, scope, status, calls});
}
void ClearFailures() { Started().ClearFailures(); }

bool WaitForDeliveries(std::chrono::milliseconds timeout) { return Started().Notifications().WaitQuiet(timeout); }
std::uint64_t DeliveryCount() { return Started().Notifications().Deliveries(); }
CFRunLoopRef NotificationRunLoop() { return Started().NotificationRunLoop(); }
std::size_t RunLoopSetCount() { return Started().RunLoopSets(); }
std::size_t CallsBeforeRunLoopSet() { return Started().CallsBeforeRunLoopSet(); }
void SkipRunLoopSet(bool skip) { Started().SkipRunLoopSet(skip); }
void HoldNotifications() { Started().Notifications().SetHold(true); }
bool WaitForHeldNotification(std::chrono::milliseconds timeout) {
  return Started().Notifications().WaitHeld(timeout);
}
void ReleaseNotifications() { Started().Notifications().SetHold(false); }
void SetDeliveryThreads(unsigned count) { Started().Notifications().SetThreads(count); }

std::uint64_t ReloadCount() {
  Started();
  return Reload::Count();
}
bool WaitForReloads(std::uint64_t count, std::chrono::milliseconds timeout) {
  Started();
  return Reload::WaitFor(count, timeout);
}

}  // namespace CoreAudioSim

using CoreAudioSim::Started;

extern "C" {

Boolean AudioObjectHasProperty(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress) {
  return Started().HasProperty(inObjectID, inAddress);
}

OSStatus AudioObjectIsPropertySettable(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                       Boolean* outIsSettable) {
  return Started().IsSettable(inObjectID, inAddress, outIsSettable);
}

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        UInt32, const void*, UInt32* outDataSize) {
  return Started().GetDataSize(inObjectID, inAddress, outDataSize);
}

OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress, UInt32,
                                    const void*, UInt32* ioDataSize, void* outData) {
  return Started().GetData(inObjectID, inAddress, ioDataSize, outData);
}

OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress, UInt32,
                                    const void*, UInt32 inDataSize, const void* inData) {
  return Started().SetData(inObjectID, inAddress, inDataSize, inData);
}

OSStatus AudioObjectAddPropertyListener(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        AudioObjectPropertyListenerProc inListener, void* inClientData) {
  return Started().AddListener(inObjectID, inAddress, inListener, inClientData);
}

OSStatus AudioObjectRemovePropertyListener(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                           AudioObjectPropertyListenerProc inListener, void* inClientData) {
  return Started().RemoveListener(inObjectID, inAddress, inListener, inClientData);
}

}  // extern "C"
