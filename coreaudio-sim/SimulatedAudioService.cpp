// The simulated audio service: the CoreAudio property API over an in-memory machine, notification
// threads, the control interface, and the device file with its reload on SIGHUP.
#include "SimulatedAudioService.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <variant>

#include "DeviceFile.h"
#include "SimStrings.h"
#include "StateFile.h"

// What CFRunLoopGetMain() would give: the run loop of a main thread that never runs one here.
struct CFSimRunLoop {};

namespace CoreAudioSim {
namespace {

CFSimRunLoop sMainRunLoop;

bool SameAddress(const AudioObjectPropertyAddress& a, const AudioObjectPropertyAddress& b) {
  return a.mSelector == b.mSelector && a.mScope == b.mScope && a.mElement == b.mElement;
}

Direction DirectionOf(AudioObjectPropertyScope scope) {
  return scope == kAudioObjectPropertyScopeInput ? Direction::Input : Direction::Output;
}

// What a property answers, by kind of data.
struct StreamList {
  UInt32 count;
};
struct DeviceForUID {};
struct DataSourceName {
  std::map<UInt32, std::string> names;
};
struct RunLoop {
  CFRunLoopRef loop;
};
using Value =
    std::variant<UInt32, std::string, std::vector<AudioObjectID>, StreamList, DeviceForUID, DataSourceName, RunLoop>;

constexpr UInt32 kTranslationSize = static_cast<UInt32>(sizeof(AudioValueTranslation));
constexpr UInt32 kStringRefSize = static_cast<UInt32>(sizeof(CFStringRef));
constexpr UInt32 kUInt32Size = static_cast<UInt32>(sizeof(UInt32));
constexpr UInt32 kRunLoopSize = static_cast<UInt32>(sizeof(CFRunLoopRef));

struct Listener {
  AudioObjectID object;
  AudioObjectPropertyAddress address;
  AudioObjectPropertyListenerProc proc;
  void* client;
  std::uint64_t serial;
};

struct Notification {
  AudioObjectID object;
  AudioObjectPropertyAddress address;
  std::uint64_t lastSerial;  // only listeners registered by the time of the change hear of it
};

struct Failure {
  AudioObjectID object;
  AudioObjectPropertySelector selector;
  AudioObjectPropertyScope scope;
  OSStatus status;
};

volatile std::sig_atomic_t sHangupPipe = -1;

void OnHangup(int) {
  // Only async-signal-safe work here: wake the reload thread.
  const int savedErrno = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = write(sHangupPipe, &byte, 1);
  errno = savedErrno;
}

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
    Value value;
    return Resolve(object, *address, value) == kAudioHardwareNoError;
  }

  OSStatus GetDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32* size) {
    if (address == nullptr || size == nullptr) return kAudioHardwareIllegalOperationError;
    std::lock_guard<std::mutex> lock(mMutex);
    if (const auto failure = FailureFor(object, *address)) return *failure;
    Value value;
    if (const OSStatus status = Resolve(object, *address, value)) return status;
    *size = std::visit(
        [](const auto& v) -> UInt32 {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, UInt32>) {
            return kUInt32Size;
          } else if constexpr (std::is_same_v<T, std::string>) {
            return kStringRefSize;
          } else if constexpr (std::is_same_v<T, std::vector<AudioObjectID>>) {
            return static_cast<UInt32>(v.size() * sizeof(AudioObjectID));
          } else if constexpr (std::is_same_v<T, StreamList>) {
            return static_cast<UInt32>(std::min<std::uint64_t>(std::uint64_t{v.count} * sizeof(AudioObjectID),
                                                                0xFFFFFFFCu));
          } else if constexpr (std::is_same_v<T, RunLoop>) {
            return kRunLoopSize;
          } else {
            return kTranslationSize;
          }
        },
        value);
    return kAudioHardwareNoError;
  }

  OSStatus GetData(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32* size, void* out) {
    if (address == nullptr || size == nullptr) return kAudioHardwareIllegalOperationError;
    std::lock_guard<std::mutex> lock(mMutex);
    if (const auto failure = FailureFor(object, *address)) return *failure;
    Value value;
    if (const OSStatus status = Resolve(object, *address, value)) return status;
    if (out == nullptr) return kAudioHardwareIllegalOperationError;
    return std::visit([&](const auto& v) { return Write(v, size, out); }, value);
  }

  OSStatus SetData(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32 size, const void* data) {
    if (address == nullptr) return kAudioHardwareIllegalOperationError;
    std::lock_guard<std::mutex> lock(mMutex);
    if (const auto failure = FailureFor(object, *address)) return *failure;
    Value value;
    if (const OSStatus status = Resolve(object, *address, value)) return status;
    const AudioObjectPropertySelector selector = address->mSelector;
    if (object == kAudioObjectSystemObject && selector == kAudioHardwarePropertyRunLoop) {
      if (size != kRunLoopSize || data == nullptr) return kAudioHardwareBadPropertySizeError;
      std::memcpy(&mRunLoop, data, sizeof mRunLoop);
      ++mRunLoopSets;
      return kAudioHardwareNoError;
    }
    const bool isDefault = object == kAudioObjectSystemObject && (selector == kAudioHardwarePropertyDefaultInputDevice ||
                                                                  selector == kAudioHardwarePropertyDefaultOutputDevice);
    const bool isMute = object != kAudioObjectSystemObject && selector == kAudioDevicePropertyMute;
    if (!isDefault && !isMute) return kAudioHardwareUnsupportedOperationError;
    if (size != kUInt32Size || data == nullptr) return kAudioHardwareBadPropertySizeError;
    UInt32 written = 0;
    std::memcpy(&written, data, sizeof written);

    const Machine before = mMachine;
    if (isDefault) {
      const Direction direction =
          selector == kAudioHardwarePropertyDefaultInputDevice ? Direction::Input : Direction::Output;
      const DeviceSpec* device = Find(written);
      if (device == nullptr) return kAudioHardwareBadDeviceError;
      if (device->Scope(direction).streams == 0) return kAudioHardwareIllegalOperationError;
      (direction == Direction::Input ? mMachine.defaultInput : mMachine.defaultOutput) = written;
    } else {
      Find(object)->Scope(DirectionOf(address->mScope)).mute = written != 0;
    }
    Commit(before);
    return kAudioHardwareNoError;
  }

  OSStatus AddListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                       AudioObjectPropertyListenerProc proc, void* client) {
    if (address == nullptr || proc == nullptr) return kAudioHardwareIllegalOperationError;
    std::lock_guard<std::mutex> lock(mMutex);
    if (const auto failure = FailureFor(object, *address)) return *failure;
    if (object != kAudioObjectSystemObject && Find(object) == nullptr) return kAudioHardwareBadObjectError;
    mListeners.push_back(Listener{object, *address, proc, client, ++mLastListenerSerial});
    return kAudioHardwareNoError;
  }

  OSStatus RemoveListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                          AudioObjectPropertyListenerProc proc, void* client) {
    if (address == nullptr || proc == nullptr) return kAudioHardwareIllegalOperationError;
    std::lock_guard<std::mutex> lock(mMutex);
    if (const auto failure = FailureFor(object, *address)) return *failure;
    const auto it = std::find_if(mListeners.begin(), mListeners.end(), [&](const Listener& listener) {
      return listener.object == object && SameAddress(listener.address, *address) && listener.proc == proc &&
             listener.client == client;
    });
    if (it == mListeners.end()) {
      return object != kAudioObjectSystemObject && Find(object) == nullptr ? kAudioHardwareBadObjectError
                                                                           : kAudioHardwareIllegalOperationError;
    }
    mListeners.erase(it);
    return kAudioHardwareNoError;
  }

  // --- Control interface ---

  void Reset() {
    std::unique_lock<std::mutex> lock(mMutex);
    mHold = false;
    mQueue.clear();
    mWake.notify_all();
    mQuiet.wait(lock, [&] { return mDelivering == 0; });
    mMachine = Machine{};
    mFailures.clear();
    mActiveThreads = 1;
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
    if (Find(device.number) != nullptr) throw std::invalid_argument("device number already taken");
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

  void Modify(AudioObjectID number, const std::function<void(DeviceSpec&)>& change) {
    std::lock_guard<std::mutex> lock(mMutex);
    DeviceSpec* device = Find(number);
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

  std::size_t CountListeners(AudioObjectID object, const AudioObjectPropertyAddress& address) {
    std::lock_guard<std::mutex> lock(mMutex);
    return static_cast<std::size_t>(std::count_if(mListeners.begin(), mListeners.end(), [&](const Listener& l) {
      return l.object == object && SameAddress(l.address, address);
    }));
  }

  void AddFailure(const Failure& failure) {
    std::lock_guard<std::mutex> lock(mMutex);
    mFailures.push_back(failure);
  }

  void ClearFailures() {
    std::lock_guard<std::mutex> lock(mMutex);
    mFailures.clear();
  }

  bool WaitQuiet(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mQuiet.wait_for(lock, timeout, [&] { return mQueue.empty() && mDelivering == 0; });
  }

  std::uint64_t Deliveries() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mDeliveries;
  }

  CFRunLoopRef NotificationRunLoop() {
    std::lock_guard<std::mutex> lock(mMutex);
    return EffectiveRunLoop();
  }

  std::size_t RunLoopSets() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRunLoopSets;
  }

  void SkipRunLoopSet(bool skip) {
    std::lock_guard<std::mutex> lock(mMutex);
    mSkipRunLoopSet = skip;
  }

  void SetHold(bool hold) {
    std::lock_guard<std::mutex> lock(mMutex);
    mHold = hold;
    mWake.notify_all();
  }

  bool WaitHeld(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mQuiet.wait_for(lock, timeout, [&] { return mHeld > 0; });
  }

  void SetThreads(unsigned count) {
    std::lock_guard<std::mutex> lock(mMutex);
    mActiveThreads = std::max(count, 1u);
    while (mStartedThreads < mActiveThreads) StartDeliveryThread();
    mWake.notify_all();
  }

  std::uint64_t Reloads() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mReloads;
  }

  bool WaitReloads(std::uint64_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mQuiet.wait_for(lock, timeout, [&] { return mReloads >= count; });
  }

  // Called once the service exists, outside its construction, so a load may notify.
  void StartFromEnvironment() {
    const char* path = std::getenv(kDeviceFileVariable);
    if (path == nullptr || *path == '\0') return;
    mDeviceFile = path;
    LoadFile(mDeviceFile);
    int fds[2];
    if (pipe(fds) != 0) {
      Report(mDeviceFile, std::string("no reload on SIGHUP: ") + std::strerror(errno));
      return;
    }
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    sHangupPipe = fds[1];
    std::thread([this, readEnd = fds[0]] { ReloadLoop(readEnd); }).detach();
    struct sigaction action {};
    action.sa_handler = OnHangup;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &action, nullptr);
  }

 private:
  Service() {
    std::lock_guard<std::mutex> lock(mMutex);
    StartDeliveryThread();
  }

  void ReloadLoop(int readEnd) {
    for (;;) {
      char bytes[64];
      const ssize_t count = read(readEnd, bytes, sizeof bytes);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) return;
      // Hangups that came together are one reload.
      LoadFile(mDeviceFile);
      std::lock_guard<std::mutex> lock(mMutex);
      ++mReloads;
      mQuiet.notify_all();
    }
  }

  void StartDeliveryThread() {
    const unsigned index = mStartedThreads++;
    std::thread([this, index] { DeliveryLoop(index); }).detach();
  }

  void DeliveryLoop(unsigned index) {
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;) {
      mWake.wait(lock, [&] { return index < mActiveThreads && !mQueue.empty(); });
      const Notification notification = mQueue.front();
      mQueue.pop_front();
      std::vector<Listener> targets;
      for (const Listener& listener : mListeners) {
        if (listener.object == notification.object && SameAddress(listener.address, notification.address) &&
            listener.serial <= notification.lastSerial) {
          targets.push_back(listener);
        }
      }
      if (targets.empty()) {
        mQuiet.notify_all();
        continue;
      }
      ++mDelivering;
      if (mHold) {
        ++mHeld;
        mQuiet.notify_all();
        mWake.wait(lock, [&] { return !mHold; });
        --mHeld;
      }
      lock.unlock();
      for (const Listener& listener : targets) {
        listener.proc(notification.object, 1, &notification.address, listener.client);
      }
      lock.lock();
      --mDelivering;
      ++mDeliveries;
      mQuiet.notify_all();
    }
  }

  // Until the process sets it to NULL, the platform attaches notifications to the main run loop.
  CFRunLoopRef EffectiveRunLoop() const { return mSkipRunLoopSet ? &sMainRunLoop : mRunLoop; }

  DeviceSpec* Find(AudioObjectID number) {
    for (DeviceSpec& device : mMachine.devices) {
      if (device.number == number) return &device;
    }
    return nullptr;
  }

  std::optional<OSStatus> FailureFor(AudioObjectID object, const AudioObjectPropertyAddress& address) const {
    for (auto it = mFailures.rbegin(); it != mFailures.rend(); ++it) {
      if (it->object == object && it->selector == address.mSelector && it->scope == address.mScope) return it->status;
    }
    return std::nullopt;
  }

  OSStatus Resolve(AudioObjectID object, const AudioObjectPropertyAddress& address, Value& value) {
    const AudioObjectPropertyScope scope = address.mScope;
    if (object == kAudioObjectSystemObject) {
      if (scope != kAudioObjectPropertyScopeGlobal || address.mElement != kAudioObjectPropertyElementMain) {
        return kAudioHardwareUnknownPropertyError;
      }
      switch (address.mSelector) {
        case kAudioHardwarePropertyDevices: {
          std::vector<AudioObjectID> numbers;
          for (const DeviceSpec& device : mMachine.devices) numbers.push_back(device.number);
          value = std::move(numbers);
          return kAudioHardwareNoError;
        }
        case kAudioHardwarePropertyDeviceForUID:
          value = DeviceForUID{};
          return kAudioHardwareNoError;
        case kAudioHardwarePropertyDefaultInputDevice:
          value = mMachine.defaultInput;
          return kAudioHardwareNoError;
        case kAudioHardwarePropertyDefaultOutputDevice:
          value = mMachine.defaultOutput;
          return kAudioHardwareNoError;
        case kAudioHardwarePropertyRunLoop:
          value = RunLoop{EffectiveRunLoop()};
          return kAudioHardwareNoError;
        default:
          return kAudioHardwareUnknownPropertyError;
      }
    }
    const DeviceSpec* device = Find(object);
    if (device == nullptr) return kAudioHardwareBadObjectError;
    const bool global = scope == kAudioObjectPropertyScopeGlobal;
    const bool directional = scope == kAudioObjectPropertyScopeInput || scope == kAudioObjectPropertyScopeOutput;
    if ((!global && !directional) || address.mElement != kAudioObjectPropertyElementMain) {
      return kAudioHardwareUnknownPropertyError;
    }
    const auto text = [&](const std::optional<std::string>& property) {
      if (!global || !property) return kAudioHardwareUnknownPropertyError;
      value = *property;
      return kAudioHardwareNoError;
    };
    switch (address.mSelector) {
      case kAudioDevicePropertyDeviceUID:
        return text(device->uid);
      case kAudioObjectPropertyName:
        return text(device->name);
      case kAudioObjectPropertyManufacturer:
        return text(device->manufacturer);
      case kAudioDevicePropertyModelUID:
        return text(device->modelUID);
      case kAudioDevicePropertyTransportType:
        value = device->transport;
        return kAudioHardwareNoError;
      default:
        break;
    }
    if (!directional) return kAudioHardwareUnknownPropertyError;
    const ScopeSpec& side = device->Scope(DirectionOf(scope));
    switch (address.mSelector) {
      case kAudioDevicePropertyStreams:
        value = StreamList{side.streams};
        return kAudioHardwareNoError;
      case kAudioDevicePropertyJackIsConnected:
        if (!side.jack) return kAudioHardwareUnknownPropertyError;
        value = *side.jack;
        return kAudioHardwareNoError;
      case kAudioDevicePropertyMute:
        if (!side.mute) return kAudioHardwareUnknownPropertyError;
        value = UInt32{*side.mute ? 1u : 0u};
        return kAudioHardwareNoError;
      case kAudioDevicePropertyDataSource:
        if (!side.dataSource) return kAudioHardwareUnknownPropertyError;
        value = side.dataSource->current;
        return kAudioHardwareNoError;
      case kAudioDevicePropertyDataSourceNameForIDCFString:
        if (!side.dataSource) return kAudioHardwareUnknownPropertyError;
        value = DataSourceName{side.dataSource->names};
        return kAudioHardwareNoError;
      default:
        return kAudioHardwareUnknownPropertyError;
    }
  }

  static OSStatus Write(UInt32 value, UInt32* size, void* out) {
    if (*size < kUInt32Size) return kAudioHardwareBadPropertySizeError;
    std::memcpy(out, &value, sizeof value);
    *size = kUInt32Size;
    return kAudioHardwareNoError;
  }

  static OSStatus Write(const RunLoop& runLoop, UInt32* size, void* out) {
    if (*size < kRunLoopSize) return kAudioHardwareBadPropertySizeError;
    std::memcpy(out, &runLoop.loop, sizeof runLoop.loop);
    *size = kRunLoopSize;
    return kAudioHardwareNoError;
  }

  static OSStatus Write(const std::string& text, UInt32* size, void* out) {
    if (*size < kStringRefSize) return kAudioHardwareBadPropertySizeError;
    const CFStringRef string = Strings::Make(text);
    std::memcpy(out, &string, sizeof string);
    *size = kStringRefSize;
    return kAudioHardwareNoError;
  }

  static OSStatus Write(const std::vector<AudioObjectID>& numbers, UInt32* size, void* out) {
    const std::size_t count = std::min<std::size_t>(*size / sizeof(AudioObjectID), numbers.size());
    std::memcpy(out, numbers.data(), count * sizeof(AudioObjectID));
    *size = static_cast<UInt32>(count * sizeof(AudioObjectID));
    return kAudioHardwareNoError;
  }

  static OSStatus Write(const StreamList& streams, UInt32* size, void* out) {
    // Stream objects are not modelled: every entry is kAudioObjectUnknown.
    const std::size_t count = std::min<std::size_t>(*size / sizeof(AudioObjectID), streams.count);
    std::memset(out, 0, count * sizeof(AudioObjectID));
    *size = static_cast<UInt32>(count * sizeof(AudioObjectID));
    return kAudioHardwareNoError;
  }

  OSStatus Write(const DeviceForUID&, UInt32* size, void* out) {
    AudioValueTranslation translation;
    if (*size != kTranslationSize) return kAudioHardwareBadPropertySizeError;
    std::memcpy(&translation, out, sizeof translation);
    if (translation.mInputData == nullptr || translation.mInputDataSize != kStringRefSize ||
        translation.mOutputData == nullptr || translation.mOutputDataSize != sizeof(AudioObjectID)) {
      return kAudioHardwareBadPropertySizeError;
    }
    CFStringRef uid = nullptr;
    std::memcpy(&uid, translation.mInputData, sizeof uid);
    if (uid == nullptr) return kAudioHardwareIllegalOperationError;
    AudioObjectID number = kAudioObjectUnknown;
    for (const DeviceSpec& device : mMachine.devices) {
      if (device.uid && *device.uid == Strings::Text(uid)) {
        number = device.number;
        break;
      }
    }
    std::memcpy(translation.mOutputData, &number, sizeof number);
    return kAudioHardwareNoError;
  }

  static OSStatus Write(const DataSourceName& sources, UInt32* size, void* out) {
    AudioValueTranslation translation;
    if (*size != kTranslationSize) return kAudioHardwareBadPropertySizeError;
    std::memcpy(&translation, out, sizeof translation);
    if (translation.mInputData == nullptr || translation.mInputDataSize != kUInt32Size ||
        translation.mOutputData == nullptr || translation.mOutputDataSize != kStringRefSize) {
      return kAudioHardwareBadPropertySizeError;
    }
    UInt32 source = 0;
    std::memcpy(&source, translation.mInputData, sizeof source);
    const auto it = sources.names.find(source);
    if (it == sources.names.end()) return kAudioHardwareIllegalOperationError;
    const CFStringRef name = Strings::Make(it->second);
    std::memcpy(translation.mOutputData, &name, sizeof name);
    return kAudioHardwareNoError;
  }

  // Queues a notification for every (object, address) whose value differs between before and now.
  void Commit(const Machine& before) {
    const Machine& after = mMachine;
    const auto numbers = [](const Machine& machine) {
      std::vector<AudioObjectID> list;
      for (const DeviceSpec& device : machine.devices) list.push_back(device.number);
      return list;
    };
    if (numbers(before) != numbers(after)) Queue(kAudioObjectSystemObject, kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal);
    if (before.defaultInput != after.defaultInput) {
      Queue(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice, kAudioObjectPropertyScopeGlobal);
    }
    if (before.defaultOutput != after.defaultOutput) {
      Queue(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal);
    }
    for (const DeviceSpec& now : after.devices) {
      const auto old = std::find_if(before.devices.begin(), before.devices.end(),
                                    [&](const DeviceSpec& d) { return d.number == now.number; });
      if (old == before.devices.end()) continue;
      const auto global = [&](bool changed, AudioObjectPropertySelector selector) {
        if (changed) Queue(now.number, selector, kAudioObjectPropertyScopeGlobal);
      };
      global(old->uid != now.uid, kAudioDevicePropertyDeviceUID);
      global(old->name != now.name, kAudioObjectPropertyName);
      global(old->manufacturer != now.manufacturer, kAudioObjectPropertyManufacturer);
      global(old->modelUID != now.modelUID, kAudioDevicePropertyModelUID);
      global(old->transport != now.transport, kAudioDevicePropertyTransportType);
      for (const Direction direction : {Direction::Input, Direction::Output}) {
        const ScopeSpec& a = old->Scope(direction);
        const ScopeSpec& b = now.Scope(direction);
        const AudioObjectPropertyScope scope =
            direction == Direction::Input ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput;
        const auto scoped = [&](bool changed, AudioObjectPropertySelector selector) {
          if (changed) Queue(now.number, selector, scope);
        };
        const auto source = [](const ScopeSpec& s) -> std::optional<UInt32> {
          if (!s.dataSource) return std::nullopt;
          return s.dataSource->current;
        };
        scoped(a.streams != b.streams, kAudioDevicePropertyStreams);
        scoped(a.jack != b.jack, kAudioDevicePropertyJackIsConnected);
        scoped(a.mute != b.mute, kAudioDevicePropertyMute);
        scoped(source(a) != source(b), kAudioDevicePropertyDataSource);
      }
    }
    WriteStateFile(after);
  }

  void Queue(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope) {
    const AudioObjectPropertyAddress address{selector, scope, kAudioObjectPropertyElementMain};
    const bool heard = std::any_of(mListeners.begin(), mListeners.end(), [&](const Listener& listener) {
      return listener.object == object && SameAddress(listener.address, address);
    });
    if (!heard) return;
    // Attached to a run loop that never runs: the listeners never hear of it.
    if (EffectiveRunLoop() != nullptr) return;
    mQueue.push_back(Notification{object, address, mLastListenerSerial});
    mWake.notify_all();
  }

  std::mutex mMutex;
  std::condition_variable mWake;   // delivery threads: work queued, or notifications released
  std::condition_variable mQuiet;  // waiters: a delivery finished, one is held, a reload ended
  Machine mMachine;
  std::vector<Failure> mFailures;
  std::vector<Listener> mListeners;
  std::uint64_t mLastListenerSerial = 0;
  std::deque<Notification> mQueue;
  std::size_t mDelivering = 0;  // taken from the queue and not yet delivered
  std::uint64_t mDeliveries = 0;
  // Belongs to the process, so Reset keeps it.
  CFRunLoopRef mRunLoop = &sMainRunLoop;
  std::size_t mRunLoopSets = 0;
  bool mSkipRunLoopSet = false;
  std::size_t mHeld = 0;
  bool mHold = false;
  unsigned mActiveThreads = 1;
  unsigned mStartedThreads = 0;
  std::string mDeviceFile;
  std::uint64_t mReloads = 0;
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
std::size_t ListenerCount(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope) {
  return Started().CountListeners(object, {selector, scope, kAudioObjectPropertyElementMain});
}

void FailWith(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope,
              OSStatus status) {
  Started().AddFailure({object, selector, scope, status});
}
void ClearFailures() { Started().ClearFailures(); }

bool WaitForDeliveries(std::chrono::milliseconds timeout) { return Started().WaitQuiet(timeout); }
std::uint64_t DeliveryCount() { return Started().Deliveries(); }
CFRunLoopRef NotificationRunLoop() { return Started().NotificationRunLoop(); }
std::size_t RunLoopSetCount() { return Started().RunLoopSets(); }
void SkipRunLoopSet(bool skip) { Started().SkipRunLoopSet(skip); }
void HoldNotifications() { Started().SetHold(true); }
bool WaitForHeldNotification(std::chrono::milliseconds timeout) { return Started().WaitHeld(timeout); }
void ReleaseNotifications() { Started().SetHold(false); }
void SetDeliveryThreads(unsigned count) { Started().SetThreads(count); }

std::uint64_t ReloadCount() { return Started().Reloads(); }
bool WaitForReloads(std::uint64_t count, std::chrono::milliseconds timeout) {
  return Started().WaitReloads(count, timeout);
}

}  // namespace CoreAudioSim

using CoreAudioSim::Started;

extern "C" {

Boolean AudioObjectHasProperty(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress) {
  return Started().HasProperty(inObjectID, inAddress);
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
