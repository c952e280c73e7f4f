// Plug events from two reads of a platform's device list: what came and what went, for backends
// whose platform tells only "the devices changed". Each read is a list of devices, each with the key
// that identifies it from one read to the next and the IDs of its endpoints.
#pragma once

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "AudioDevices.h"

namespace Halvane::Audio {

template <typename Key>
struct PluggedDevice {
  Key key;
  std::vector<std::string> ids;
};

using PlugEventList = std::vector<std::pair<AudioDevicePlugEvent, std::string>>;

// Added for every endpoint of a device in `current` whose key `previous` lacks, then Removed for every
// endpoint of a device in `previous` whose key `current` lacks; each in the order of its list. A key
// in both gives nothing, even when its endpoints changed.
template <typename Key>
PlugEventList DiffPluggedDevices(const std::vector<PluggedDevice<Key>>& previous,
                                 const std::vector<PluggedDevice<Key>>& current) {
  const auto keys = [](const std::vector<PluggedDevice<Key>>& devices) {
    std::set<Key> set;
    for (const auto& device : devices) set.insert(device.key);
    return set;
  };
  const std::set<Key> before = keys(previous);
  const std::set<Key> after = keys(current);
  PlugEventList events;
  for (const auto& device : current) {
    if (before.count(device.key) != 0) continue;
    for (const std::string& id : device.ids) events.emplace_back(AudioDevicePlugEvent::Added, id);
  }
  for (const auto& device : previous) {
    if (after.count(device.key) != 0) continue;
    for (const std::string& id : device.ids) events.emplace_back(AudioDevicePlugEvent::Removed, id);
  }
  return events;
}

// Calls the subscriber with each event in order. A callback may end its own subscription (which
// sets `ended`): the rest of the events then belong to an ended subscription and are not told.
inline void TellPlugEvents(const PlugEventList& events,
                           const std::function<void(AudioDevicePlugEvent, const std::string&)>& callback,
                           const std::atomic<bool>& ended) {
  for (const auto& [event, id] : events) {
    if (ended.load()) return;
    callback(event, id);
  }
}

}  // namespace Halvane::Audio
