// The property model of the simulated service: what a machine answers for each property address,
// which properties can be set, and which addresses a change touched. Plain functions of a machine,
// with no locks and no threads.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "DeviceFile.h"

namespace CoreAudioSim::Model {

// What a property answers, by kind of data.
struct StreamList {
  UInt32 count;
};
struct StreamConfiguration {
  std::vector<UInt32> channels;  // per stream
};
struct DeviceForUID {};
struct DataSourceName {
  std::map<UInt32, std::string> names;
};
struct RunLoop {
  CFRunLoopRef loop;
};
using Value = std::variant<UInt32, Float32, std::string, std::vector<AudioObjectID>, StreamList, StreamConfiguration,
                           DeviceForUID, DataSourceName, RunLoop>;

bool SameAddress(const AudioObjectPropertyAddress& a, const AudioObjectPropertyAddress& b);
Direction DirectionOf(AudioObjectPropertyScope scope);
AudioObjectPropertyScope ScopeOf(Direction direction);
const DeviceSpec* Find(const Machine& machine, AudioObjectID number);
DeviceSpec* Find(Machine& machine, AudioObjectID number);

// The value at (object, address): kAudioHardwareBadObjectError when there is no such object,
// kAudioHardwareUnknownPropertyError when the object lacks the property. runLoop is what
// 'rnlp' answers.
OSStatus Resolve(const Machine& machine, AudioObjectID object, const AudioObjectPropertyAddress& address,
                 CFRunLoopRef runLoop, Value& value);
// The size AudioObjectGetPropertyDataSize gives for the value.
UInt32 DataSize(const Value& value);
// Fills the caller's buffer as AudioObjectGetPropertyData does; size is in-out.
OSStatus Write(const Machine& machine, const Value& value, UInt32* size, void* out);

// Whether AudioObjectSetPropertyData may change an existing property ('rnlp' included).
bool IsSettable(const Machine& machine, AudioObjectID object, const AudioObjectPropertyAddress& address);
// Sets a default device ('dIn ', 'dOut'), a mute element or a volume element, as the platform checks
// it. bytes are the four bytes written: a UInt32, or a Float32 for a volume.
OSStatus Set(Machine& machine, AudioObjectID object, const AudioObjectPropertyAddress& address, UInt32 bytes);

// Every (object, address) whose value differs between the two machines.
std::vector<std::pair<AudioObjectID, AudioObjectPropertyAddress>> Changes(const Machine& before, const Machine& after);

}  // namespace CoreAudioSim::Model
