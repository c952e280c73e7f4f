// Control interface of the simulated audio service, for tests and tools: build the machine the
// CoreAudio stand-in answers for, change it "from elsewhere", inject failures and steer the
// notification thread. Every call is thread-safe. None may be called from inside a property
// listener except the plain queries and the changes (Add/Remove/Update/Set...).
#pragma once

#include <CoreAudio/CoreAudio.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace CoreAudioSim {

// The environment variable naming the device file the service starts from. When it is set, the
// file is read on the service's first use and re-read whenever the process gets SIGHUP.
inline constexpr const char* kDeviceFileVariable = "VELLORAN_SIM_AUDIO";

// A four-character code as the platform packs it: FourCC("bltn") == kAudioDeviceTransportTypeBuiltIn.
constexpr UInt32 FourCC(const char (&code)[5]) {
  return (static_cast<UInt32>(static_cast<unsigned char>(code[0])) << 24) |
         (static_cast<UInt32>(static_cast<unsigned char>(code[1])) << 16) |
         (static_cast<UInt32>(static_cast<unsigned char>(code[2])) << 8) |
         static_cast<UInt32>(static_cast<unsigned char>(code[3]));
}

enum class Direction { Output, Input };

struct DataSources {
  UInt32 current = 0;                   // 'ssrc'
  std::map<UInt32, std::string> names;  // 'lscn': data-source ID -> name; an ID without a name is refused
};

// One direction of a device. An absent optional means the device lacks that property here and the
// service answers kAudioHardwareUnknownPropertyError ('who?') for it.
struct ScopeSpec {
  UInt32 streams = 0;               // 'stm#': the size is streams * 4
  std::optional<UInt32> jack;       // 'jack'
  std::optional<bool> mute;         // 'mute' on the main element, read and written as UInt32 0/1
  std::optional<DataSources> dataSource;
  bool canBeDefault = true;         // 'dflt', as UInt32 0/1
  // Channels over all streams ('slay' spreads them over the streams, the first ones taking one
  // more); 0 gives two per stream, and never fewer than channelMutes has.
  UInt32 channels = 0;
  // 'mute' on the channel elements: channelMutes[i] is element i + 1; nullopt or beyond the end:
  // that channel has no mute.
  std::vector<std::optional<bool>> channelMutes;
  // Elements (0 the main one) whose mute can be read but not set, as AudioObjectIsPropertySettable
  // says; a set answers kAudioHardwareIllegalOperationError.
  std::set<AudioObjectPropertyElement> fixedMutes;
  // 'volm' on the main element, 0.0 to 1.0; a set outside that range is clamped, as the platform does.
  std::optional<Float32> volume;
  // 'volm' on the channel elements, as channelMutes: channelVolumes[i] is element i + 1.
  std::vector<std::optional<Float32>> channelVolumes;

  UInt32 ChannelCount() const {
    const UInt32 given = channels != 0 ? channels : 2 * streams;
    return std::max({given, static_cast<UInt32>(channelMutes.size()), static_cast<UInt32>(channelVolumes.size())});
  }
};

struct DeviceSpec {
  AudioObjectID number = 0;  // above 1; unique
  std::optional<std::string> uid;           // 'uid '
  std::optional<std::string> name;          // 'lnam'
  std::optional<std::string> manufacturer;  // 'lmak'
  std::optional<std::string> modelUID;      // 'muid'
  UInt32 transport = 0;                     // 'tran', answered in every scope
  ScopeSpec output;
  ScopeSpec input;

  ScopeSpec& Scope(Direction direction) { return direction == Direction::Input ? input : output; }
  const ScopeSpec& Scope(Direction direction) const {
    return direction == Direction::Input ? input : output;
  }
};

// --- The machine -----------------------------------------------------------------------------
// Every change below notifies, on the notification thread, the listeners of each (object, selector,
// scope) whose value it changed: 'dev#' when the device list changes, 'dIn '/'dOut' when a default
// changes, the device's property otherwise. A change that changes nothing notifies nobody.

// Empties the machine without notifying: no devices, no defaults, no failures, direct string
// pointers available, notifications released, one delivery thread, the run-loop set not skipped.
// Notifications not yet delivered are dropped and one being delivered is waited for. Registered
// listeners and the process's run-loop setting are kept.
void Reset();

// Replaces the machine with a device file (format in README.md) and notifies what changed. A file
// that cannot be read or parsed, or has a field of the wrong type, leaves the machine as it was,
// is reported with one line on standard error, and gives false.
bool LoadDeviceFile(const std::string& path);
bool LoadDeviceJSON(const std::string& text);

// Appends a device to the device list. Throws std::invalid_argument when the number is 0, 1 or
// already taken.
void AddDevice(const DeviceSpec& device);
// Removes a device. A default it was falls to the first remaining device with streams in that
// direction, or to none (0). Listeners registered on it stay registered. Throws
// std::invalid_argument for an unknown number.
void RemoveDevice(AudioObjectID number);
// Replaces a device's properties with the given ones (same number); its place in the list
// stays. Throws std::invalid_argument for an unknown number.
void UpdateDevice(const DeviceSpec& updated);

// The default device of a direction as the system settings would set it: any number is taken,
// 0 for none, unchecked.
void SetDefaultDevice(Direction direction, AudioObjectID number);

// Unplugs a device and plugs it back in: as on the platform it returns under a new number (above
// every number used so far), with its UID and properties, at the end of the device list. A default
// it was follows it to the new number. Listeners on the old number stay registered and hear
// nothing more. Notifies 'dev#' and the defaults. Returns the new number; throws
// std::invalid_argument for an unknown number.
AudioObjectID ReplugDevice(AudioObjectID number);

// What becomes of the listeners for kAudioHardwarePropertyServiceRestarted ('srst') on the system
// object in a restart: they hear it and stay, or they hear it and are dropped with the rest. The
// platform asks a client to add its listeners again after a restart and does not say whether that
// one survives, so a client must work either way.
enum class RestartListeners { Kept, HearItAndGo };

// Restarts the audio service, as a crash, a driver install or `killall coreaudiod` does: every
// listener is dropped except those for 'srst' on the system object, notifications not yet
// delivered are dropped, every device gets a new number (list order and defaults kept), and then
// 'srst' is posted on the system object (after which its listeners go too with HearItAndGo). The
// process's run-loop setting is kept.
void RestartService(RestartListeners restartListeners = RestartListeners::Kept);

// Shorthands for UpdateDevice; each throws std::invalid_argument for an unknown number.
void SetMute(AudioObjectID number, Direction direction, std::optional<bool> muted);
void SetJack(AudioObjectID number, Direction direction, std::optional<UInt32> jack);
void SetDataSource(AudioObjectID number, Direction direction, std::optional<DataSources> dataSource);
void SetStreams(AudioObjectID number, Direction direction, UInt32 streams);
void SetTransport(AudioObjectID number, UInt32 transport);
void SetName(AudioObjectID number, std::optional<std::string> name);
void SetUID(AudioObjectID number, std::optional<std::string> uid);
// The mute of one element: 0 the main element, 1 and up the channels (see ScopeSpec).
void SetElementMute(AudioObjectID number, Direction direction, AudioObjectPropertyElement element,
                    std::optional<bool> muted);
void SetCanBeDefault(AudioObjectID number, Direction direction, bool canBeDefault);
// The volume of one element, as SetElementMute; nullopt: no volume there.
void SetElementVolume(AudioObjectID number, Direction direction, AudioObjectPropertyElement element,
                      std::optional<Float32> volume);

// --- Queries ---------------------------------------------------------------------------------
AudioObjectID DefaultDevice(Direction direction);
std::vector<DeviceSpec> Devices();  // in list order
std::optional<DeviceSpec> FindDevice(AudioObjectID number);
std::optional<bool> IsMuted(AudioObjectID number, Direction direction);  // nullopt: no such device or no mute
// The mute of one element; nullopt: no such device, channel or mute.
std::optional<bool> IsElementMuted(AudioObjectID number, Direction direction, AudioObjectPropertyElement element);
// The volume of one element; nullopt: no such device, channel or volume.
std::optional<Float32> ElementVolume(AudioObjectID number, Direction direction, AudioObjectPropertyElement element);
// Listeners registered for exactly this object and address.
std::size_t ListenerCount(AudioObjectID object, AudioObjectPropertySelector selector,
                          AudioObjectPropertyScope scope,
                          AudioObjectPropertyElement element = kAudioObjectPropertyElementMain);

// --- Failures --------------------------------------------------------------------------------
// Which calls a failure rule answers.
enum class Calls {
  All,   // every call below
  Reads, // AudioObjectGetPropertyDataSize and AudioObjectGetPropertyData
  Sets,  // AudioObjectIsPropertySettable and AudioObjectSetPropertyData
};
// Makes every call naming (object, selector, scope) answer status instead, in any element:
// AudioObjectGetPropertyDataSize, AudioObjectGetPropertyData, AudioObjectIsPropertySettable,
// AudioObjectSetPropertyData (nothing is read, written or changed) and
// AudioObjectAdd/RemovePropertyListener (nothing is registered or removed), or only the calls
// named. AudioObjectHasProperty is not affected. The latest rule for an address wins.
void FailWith(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope,
              OSStatus status, Calls calls = Calls::All);
void ClearFailures();

// --- Strings ---------------------------------------------------------------------------------
// When false, CFStringGetCStringPtr answers null, so callers must convert with CFStringGetCString.
void SetDirectStringPointersAvailable(bool available);
// Strings created and not yet released, for leak checks.
std::size_t LiveStringCount();

// --- Notifications ---------------------------------------------------------------------------
// A notification goes to the listeners registered both when the change was made and when its
// delivery starts. Delivery takes a snapshot of those listeners and then calls them without any
// service lock held, so a listener removed after the snapshot may still be called after
// AudioObjectRemovePropertyListener has returned, as on the platform.

// Waits until every queued notification has been delivered to its listeners; false on timeout
// (for instance while notifications are held). Not from a listener, which would wait for itself.
bool WaitForDeliveries(std::chrono::milliseconds timeout = std::chrono::seconds(5));
// How many notifications have been delivered since the process started.
std::uint64_t DeliveryCount();

// While held, a delivery thread that takes a notification snapshots its listeners and then waits
// before calling them, so a test can end a subscription while that notification is in flight.
void HoldNotifications();
// Waits until a notification is held in flight; false on timeout.
bool WaitForHeldNotification(std::chrono::milliseconds timeout = std::chrono::seconds(5));
void ReleaseNotifications();

// Number of threads delivering notifications (at least 1, the default). With more than one,
// notifications may be delivered concurrently and out of order, as the platform may do.
void SetDeliveryThreads(unsigned count);

// --- The notification run loop --------------------------------------------------------------
// As on the platform, notifications are attached to the process's main run loop until the process
// sets kAudioHardwarePropertyRunLoop (system object, global scope, main element) to NULL. No main
// run loop runs here, so a notification raised before that is never delivered; after it they run
// on the service's own threads. The process's view of the machine is kept up to date by those
// same notifications: until the setting is made, every call answers from the machine as it was
// at the first call (sets still reach the machine). The setting belongs to the process: Reset
// keeps it.

// The run loop notifications are attached to: null for the service's own threads.
CFRunLoopRef NotificationRunLoop();
// How often the process has set kAudioHardwarePropertyRunLoop.
std::size_t RunLoopSetCount();
// The platform calls (AudioObject...) the process made before it first set
// kAudioHardwarePropertyRunLoop; Reset keeps the count, as it keeps the setting.
std::size_t CallsBeforeRunLoopSet();
// While skipped, the service acts as if the process had never set it to NULL (sets still count),
// as for a process that forgot to.
void SkipRunLoopSet(bool skip);

// --- Device file reload ----------------------------------------------------------------------
// Reloads of the device file made on SIGHUP so far, successful or not.
std::uint64_t ReloadCount();
// Waits until ReloadCount() reaches count; false on timeout.
bool WaitForReloads(std::uint64_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace CoreAudioSim
