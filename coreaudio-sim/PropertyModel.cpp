#include "PropertyModel.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>

#include "SimStrings.h"

namespace CoreAudioSim::Model {
namespace {

constexpr UInt32 kTranslationSize = static_cast<UInt32>(sizeof(AudioValueTranslation));
constexpr UInt32 kStringRefSize = static_cast<UInt32>(sizeof(CFStringRef));
constexpr UInt32 kUInt32Size = static_cast<UInt32>(sizeof(UInt32));
constexpr UInt32 kRunLoopSize = static_cast<UInt32>(sizeof(CFRunLoopRef));

UInt32 BufferListSize(std::size_t buffers) {
  return static_cast<UInt32>(offsetof(AudioBufferList, mBuffers) + buffers * sizeof(AudioBuffer));
}

// The channels of each stream: spread evenly, the first streams taking one more.
std::vector<UInt32> ChannelsPerStream(const ScopeSpec& side) {
  std::vector<UInt32> channels(side.streams, 0);
  const UInt32 total = side.ChannelCount();
  for (UInt32 i = 0; i < side.streams; ++i) channels[i] = total / side.streams + (i < total % side.streams ? 1 : 0);
  return channels;
}

// The mute of an element: 0 the main one, 1 and up the channels.
std::optional<bool> ElementMute(const ScopeSpec& side, AudioObjectPropertyElement element) {
  if (element == kAudioObjectPropertyElementMain) return side.mute;
  if (element > side.ChannelCount() || element > side.channelMutes.size()) return std::nullopt;
  return side.channelMutes[element - 1];
}

// The volume of an element, as ElementMute.
std::optional<Float32> ElementVolume(const ScopeSpec& side, AudioObjectPropertyElement element) {
  if (element == kAudioObjectPropertyElementMain) return side.volume;
  if (element > side.ChannelCount() || element > side.channelVolumes.size()) return std::nullopt;
  return side.channelVolumes[element - 1];
}

OSStatus WriteUInt32(UInt32 value, UInt32* size, void* out) {
  if (*size < kUInt32Size) return kAudioHardwareBadPropertySizeError;
  std::memcpy(out, &value, sizeof value);
  *size = kUInt32Size;
  return kAudioHardwareNoError;
}

}  // namespace

bool SameAddress(const AudioObjectPropertyAddress& a, const AudioObjectPropertyAddress& b) {
  return a.mSelector == b.mSelector && a.mScope == b.mScope && a.mElement == b.mElement;
}

Direction DirectionOf(AudioObjectPropertyScope scope) {
  return scope == kAudioObjectPropertyScopeInput ? Direction::Input : Direction::Output;
}

AudioObjectPropertyScope ScopeOf(Direction direction) {
  return direction == Direction::Input ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput;
}

const DeviceSpec* Find(const Machine& machine, AudioObjectID number) {
  for (const DeviceSpec& device : machine.devices) {
    if (device.number == number) return &device;
  }
  return nullptr;
}

DeviceSpec* Find(Machine& machine, AudioObjectID number) {
  return const_cast<DeviceSpec*>(Find(static_cast<const Machine&>(machine), number));
}

OSStatus Resolve(const Machine& machine, AudioObjectID object, const AudioObjectPropertyAddress& address,
                 CFRunLoopRef runLoop, Value& value) {
  const AudioObjectPropertyScope scope = address.mScope;
  if (object == kAudioObjectSystemObject) {
    if (scope != kAudioObjectPropertyScopeGlobal || address.mElement != kAudioObjectPropertyElementMain) {
      return kAudioHardwareUnknownPropertyError;
    }
    switch (address.mSelector) {
      case kAudioHardwarePropertyDevices: {
        std::vector<AudioObjectID> numbers;
        for (const DeviceSpec& device : machine.devices) numbers.push_back(device.number);
        value = std::move(numbers);
        return kAudioHardwareNoError;
      }
      case kAudioHardwarePropertyDeviceForUID:
        value = DeviceForUID{};
        return kAudioHardwareNoError;
      case kAudioHardwarePropertyDefaultInputDevice:
        value = machine.defaultInput;
        return kAudioHardwareNoError;
      case kAudioHardwarePropertyDefaultOutputDevice:
        value = machine.defaultOutput;
        return kAudioHardwareNoError;
      case kAudioHardwarePropertyRunLoop:
        value = RunLoop{runLoop};
        return kAudioHardwareNoError;
      case kAudioHardwarePropertyServiceRestarted:
        // Only there to be listened to; its value means nothing.
        value = UInt32{0};
        return kAudioHardwareNoError;
      default:
        return kAudioHardwareUnknownPropertyError;
    }
  }
  const DeviceSpec* device = Find(machine, object);
  if (device == nullptr) return kAudioHardwareBadObjectError;
  const bool global = scope == kAudioObjectPropertyScopeGlobal;
  const bool directional = scope == kAudioObjectPropertyScopeInput || scope == kAudioObjectPropertyScopeOutput;
  if (!global && !directional) return kAudioHardwareUnknownPropertyError;
  // Mute and volume are the properties here that are also defined per channel.
  if (directional && address.mSelector == kAudioDevicePropertyMute) {
    const std::optional<bool> mute = ElementMute(device->Scope(DirectionOf(scope)), address.mElement);
    if (!mute) return kAudioHardwareUnknownPropertyError;
    value = UInt32{*mute ? 1u : 0u};
    return kAudioHardwareNoError;
  }
  if (directional && address.mSelector == kAudioDevicePropertyVolumeScalar) {
    const std::optional<Float32> volume = ElementVolume(device->Scope(DirectionOf(scope)), address.mElement);
    if (!volume) return kAudioHardwareUnknownPropertyError;
    value = *volume;
    return kAudioHardwareNoError;
  }
  if (address.mElement != kAudioObjectPropertyElementMain) return kAudioHardwareUnknownPropertyError;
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
    case kAudioDevicePropertyStreamConfiguration:
      value = StreamConfiguration{ChannelsPerStream(side)};
      return kAudioHardwareNoError;
    case kAudioDevicePropertyDeviceCanBeDefaultDevice:
      value = UInt32{side.canBeDefault ? 1u : 0u};
      return kAudioHardwareNoError;
    case kAudioDevicePropertyJackIsConnected:
      if (!side.jack) return kAudioHardwareUnknownPropertyError;
      value = *side.jack;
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

UInt32 DataSize(const Value& value) {
  return std::visit(
      [](const auto& v) -> UInt32 {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, UInt32> || std::is_same_v<T, Float32>) {
          return kUInt32Size;
        } else if constexpr (std::is_same_v<T, std::string>) {
          return kStringRefSize;
        } else if constexpr (std::is_same_v<T, std::vector<AudioObjectID>>) {
          return static_cast<UInt32>(v.size() * sizeof(AudioObjectID));
        } else if constexpr (std::is_same_v<T, StreamList>) {
          return static_cast<UInt32>(
              std::min<std::uint64_t>(std::uint64_t{v.count} * sizeof(AudioObjectID), 0xFFFFFFFCu));
        } else if constexpr (std::is_same_v<T, StreamConfiguration>) {
          return BufferListSize(v.channels.size());
        } else if constexpr (std::is_same_v<T, RunLoop>) {
          return kRunLoopSize;
        } else {
          return kTranslationSize;
        }
      },
      value);
}

OSStatus Write(const Machine& machine, const Value& value, UInt32* size, void* out) {
  if (const auto* number = std::get_if<UInt32>(&value)) return WriteUInt32(*number, size, out);
  if (const auto* volume = std::get_if<Float32>(&value)) {
    UInt32 bytes = 0;
    std::memcpy(&bytes, volume, sizeof bytes);
    return WriteUInt32(bytes, size, out);
  }
  if (const auto* runLoop = std::get_if<RunLoop>(&value)) {
    if (*size < kRunLoopSize) return kAudioHardwareBadPropertySizeError;
    std::memcpy(out, &runLoop->loop, sizeof runLoop->loop);
    *size = kRunLoopSize;
    return kAudioHardwareNoError;
  }
  if (const auto* text = std::get_if<std::string>(&value)) {
    if (*size < kStringRefSize) return kAudioHardwareBadPropertySizeError;
    const CFStringRef string = Strings::Make(*text);
    std::memcpy(out, &string, sizeof string);
    *size = kStringRefSize;
    return kAudioHardwareNoError;
  }
  if (const auto* numbers = std::get_if<std::vector<AudioObjectID>>(&value)) {
    const std::size_t count = std::min<std::size_t>(*size / sizeof(AudioObjectID), numbers->size());
    std::memcpy(out, numbers->data(), count * sizeof(AudioObjectID));
    *size = static_cast<UInt32>(count * sizeof(AudioObjectID));
    return kAudioHardwareNoError;
  }
  if (const auto* streams = std::get_if<StreamList>(&value)) {
    // Stream objects are not modelled: every entry is kAudioObjectUnknown.
    const std::size_t count = std::min<std::size_t>(*size / sizeof(AudioObjectID), streams->count);
    std::memset(out, 0, count * sizeof(AudioObjectID));
    *size = static_cast<UInt32>(count * sizeof(AudioObjectID));
    return kAudioHardwareNoError;
  }
  if (const auto* configuration = std::get_if<StreamConfiguration>(&value)) {
    const UInt32 needed = BufferListSize(configuration->channels.size());
    if (*size < needed) return kAudioHardwareBadPropertySizeError;
    std::memset(out, 0, needed);
    auto* list = static_cast<AudioBufferList*>(out);
    list->mNumberBuffers = static_cast<UInt32>(configuration->channels.size());
    for (std::size_t i = 0; i < configuration->channels.size(); ++i) {
      list->mBuffers[i].mNumberChannels = configuration->channels[i];
    }
    *size = needed;
    return kAudioHardwareNoError;
  }
  AudioValueTranslation translation;
  if (*size != kTranslationSize) return kAudioHardwareBadPropertySizeError;
  std::memcpy(&translation, out, sizeof translation);
  if (std::holds_alternative<DeviceForUID>(value)) {
    if (translation.mInputData == nullptr || translation.mInputDataSize != kStringRefSize ||
        translation.mOutputData == nullptr || translation.mOutputDataSize != sizeof(AudioObjectID)) {
      return kAudioHardwareBadPropertySizeError;
    }
    CFStringRef uid = nullptr;
    std::memcpy(&uid, translation.mInputData, sizeof uid);
    if (uid == nullptr) return kAudioHardwareIllegalOperationError;
    AudioObjectID number = kAudioObjectUnknown;
    for (const DeviceSpec& device : machine.devices) {
      if (device.uid && *device.uid == Strings::Text(uid)) {
        number = device.number;
        break;
      }
    }
    std::memcpy(translation.mOutputData, &number, sizeof number);
    return kAudioHardwareNoError;
  }
  const auto& sources = std::get<DataSourceName>(value);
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

bool IsSettable(const Machine& machine, AudioObjectID object, const AudioObjectPropertyAddress& address) {
  const AudioObjectPropertySelector selector = address.mSelector;
  if (object == kAudioObjectSystemObject) {
    return selector == kAudioHardwarePropertyDefaultInputDevice ||
           selector == kAudioHardwarePropertyDefaultOutputDevice || selector == kAudioHardwarePropertyRunLoop;
  }
  if (selector == kAudioDevicePropertyVolumeScalar) return Find(machine, object) != nullptr;
  if (selector != kAudioDevicePropertyMute) return false;
  const DeviceSpec* device = Find(machine, object);
  return device != nullptr && device->Scope(DirectionOf(address.mScope)).fixedMutes.count(address.mElement) == 0;
}

OSStatus Set(Machine& machine, AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 bytes) {
  const UInt32 value = bytes;
  if (!IsSettable(machine, object, address)) {
    return object == kAudioObjectSystemObject || address.mSelector != kAudioDevicePropertyMute
               ? kAudioHardwareUnsupportedOperationError
               : kAudioHardwareIllegalOperationError;
  }
  if (object == kAudioObjectSystemObject) {
    const Direction direction =
        address.mSelector == kAudioHardwarePropertyDefaultInputDevice ? Direction::Input : Direction::Output;
    const DeviceSpec* device = Find(machine, value);
    if (device == nullptr) return kAudioHardwareBadDeviceError;
    if (device->Scope(direction).streams == 0) return kAudioHardwareIllegalOperationError;
    (direction == Direction::Input ? machine.defaultInput : machine.defaultOutput) = value;
    return kAudioHardwareNoError;
  }
  ScopeSpec& side = Find(machine, object)->Scope(DirectionOf(address.mScope));
  if (address.mSelector == kAudioDevicePropertyVolumeScalar) {
    Float32 volume = 0;
    std::memcpy(&volume, &bytes, sizeof volume);
    if (!(volume >= 0.0f)) volume = 0.0f;  // NaN too
    volume = std::min(volume, 1.0f);
    if (address.mElement == kAudioObjectPropertyElementMain) {
      side.volume = volume;
    } else {
      side.channelVolumes[address.mElement - 1] = volume;
    }
    return kAudioHardwareNoError;
  }
  if (address.mElement == kAudioObjectPropertyElementMain) {
    side.mute = value != 0;
  } else {
    side.channelMutes[address.mElement - 1] = value != 0;
  }
  return kAudioHardwareNoError;
}

std::vector<std::pair<AudioObjectID, AudioObjectPropertyAddress>> Changes(const Machine& before,
                                                                        const Machine& after) {
  std::vector<std::pair<AudioObjectID, AudioObjectPropertyAddress>> changes;
  const auto add = [&](AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope,
                       AudioObjectPropertyElement element = kAudioObjectPropertyElementMain) {
    changes.push_back({object, AudioObjectPropertyAddress{selector, scope, element}});
  };
  const auto numbers = [](const Machine& machine) {
    std::vector<AudioObjectID> list;
    for (const DeviceSpec& device : machine.devices) list.push_back(device.number);
    return list;
  };
  if (numbers(before) != numbers(after)) {
    add(kAudioObjectSystemObject, kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal);
  }
  if (before.defaultInput != after.defaultInput) {
    add(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice, kAudioObjectPropertyScopeGlobal);
  }
  if (before.defaultOutput != after.defaultOutput) {
    add(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal);
  }
  for (const DeviceSpec& now : after.devices) {
    const DeviceSpec* old = Find(before, now.number);
    if (old == nullptr) continue;
    const auto global = [&](bool changed, AudioObjectPropertySelector selector) {
      if (changed) add(now.number, selector, kAudioObjectPropertyScopeGlobal);
    };
    global(old->uid != now.uid, kAudioDevicePropertyDeviceUID);
    global(old->name != now.name, kAudioObjectPropertyName);
    global(old->manufacturer != now.manufacturer, kAudioObjectPropertyManufacturer);
    global(old->modelUID != now.modelUID, kAudioDevicePropertyModelUID);
    global(old->transport != now.transport, kAudioDevicePropertyTransportType);
    for (const Direction direction : {Direction::Input, Direction::Output}) {
      const ScopeSpec& a = old->Scope(direction);
      const ScopeSpec& b = now.Scope(direction);
      const AudioObjectPropertyScope scope = ScopeOf(direction);
      const auto scoped = [&](bool changed, AudioObjectPropertySelector selector) {
        if (changed) add(now.number, selector, scope);
      };
      const auto source = [](const ScopeSpec& s) -> std::optional<UInt32> {
        if (!s.dataSource) return std::nullopt;
        return s.dataSource->current;
      };
      scoped(a.streams != b.streams, kAudioDevicePropertyStreams);
      scoped(ChannelsPerStream(a) != ChannelsPerStream(b), kAudioDevicePropertyStreamConfiguration);
      scoped(a.canBeDefault != b.canBeDefault, kAudioDevicePropertyDeviceCanBeDefaultDevice);
      scoped(a.jack != b.jack, kAudioDevicePropertyJackIsConnected);
      scoped(source(a) != source(b), kAudioDevicePropertyDataSource);
      const UInt32 elements = std::max(a.ChannelCount(), b.ChannelCount());
      for (UInt32 element = 0; element <= elements; ++element) {
        if (ElementMute(a, element) != ElementMute(b, element)) add(now.number, kAudioDevicePropertyMute, scope, element);
        if (ElementVolume(a, element) != ElementVolume(b, element)) {
          add(now.number, kAudioDevicePropertyVolumeScalar, scope, element);
        }
      }
    }
  }
  return changes;
}

}  // namespace CoreAudioSim::Model
