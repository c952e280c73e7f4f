/*
 * Maps a key's saved devices to IDs and picks the entry a press moves to; entries are positions,
 * so the IDs must keep the order of the settings' list.
 */
#include "CycleKey.h"

#include <algorithm>

std::vector<std::string> CycleIDs(const ButtonSettings& settings) {
  std::vector<std::string> ids;
  ids.reserve(settings.devices.size());
  for (const auto& device : settings.devices) ids.push_back(settings.VolatileID(device));
  return ids;
}

int CycleEntryOf(const std::vector<std::string>& ids, const std::string& currentDefault) {
  // An entry without an ID is an empty string too, and an unknown default would otherwise match
  // it.
  if (currentDefault.empty()) return -1;
  const auto it = std::find(ids.begin(), ids.end(), currentDefault);
  return it == ids.end() ? -1 : static_cast<int>(it - ids.begin());
}

int NextCycleEntry(const std::vector<std::string>& ids, const std::string& currentDefault,
                   const std::function<bool(const std::string&)>& connected) {
  const int count = static_cast<int>(ids.size());
  const int current = CycleEntryOf(ids, currentDefault);
  // From the entry after the default (or from the first), once round the list, the default last.
  for (int step = 0; step < count; ++step) {
    // With 3 entries and current 1 this tries 2, 0, 1; with current -1, 0, 1, 2.
    const int entry = current < 0 ? step : (current + 1 + step) % count;
    const std::string& id = ids[static_cast<std::size_t>(entry)];
    if (!id.empty() && connected(id)) return entry;
  }
  return -1;
}
