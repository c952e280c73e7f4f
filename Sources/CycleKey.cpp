#include "CycleKey.h"

#include <algorithm>

#include "KeyTitle.h"

using namespace Halvane::Audio;

namespace {

int ShownEntry(const KeyView& key) {
  return key.shown != nullptr ? key.shown->entry : -1;
}

class Cycle final : public KeyKind {
 public:
  std::array<const char*, 2> ImageStems() const override { return {"cycle-on", "cycle-off"}; }

  KeyDisplay Display(const KeyView& key, const std::string& defaultDeviceID) const override {
    const ButtonSettings& settings = key.settings;
    const std::string currentDefault = CurrentDefault(settings, defaultDeviceID);
    const int entry = CycleEntryOf(CycleIDs(settings), currentDefault, ShownEntry(key));
    return {false, entry < 0 ? 1 : 0, entry};
  }

  // The name of the one of its list that is the default.
  std::string Title(const KeyView& key, const KeyDisplay& display) const override {
    const auto& devices = key.settings.devices;
    const bool listed = display.entry >= 0 && static_cast<std::size_t>(display.entry) < devices.size();
    return listed ? KeyTitle(devices[static_cast<std::size_t>(display.entry)].displayName) : std::string();
  }

  // Makes the next device of the list the default, and answers with the key's state at once; the
  // other keys hear of it from the default-change notification.
  void Press(const KeyView& key, int, KeyAnswer& answer) const override {
    const ButtonSettings& settings = key.settings;
    const std::vector<std::string> ids = CycleIDs(settings);
    if (std::all_of(ids.begin(), ids.end(), [](const std::string& id) { return id.empty(); })) return;
    const std::string current = GetDefaultAudioDeviceID(settings.direction, settings.role);
    const int next = NextCycleEntry(
        ids, current, [](const std::string& id) { return GetAudioDeviceState(id) == AudioDeviceState::Connected; },
        ShownEntry(key));
    if (next < 0) {
      answer.ShowAlert();
      return;
    }
    const std::string& target = ids[static_cast<std::size_t>(next)];
    if (target != current && !SetDefaultForKey(settings, target, answer)) return;
    answer.Show({false, 0, next});
  }

  bool AnswersItsPress() const override { return true; }
};

}  // namespace

const KeyKind& CycleKey() {
  static const Cycle kind;
  return kind;
}

std::vector<std::string> CycleIDs(const ButtonSettings& settings) {
  std::vector<std::string> ids;
  ids.reserve(settings.devices.size());
  for (const auto& device : settings.devices) ids.push_back(settings.VolatileID(device));
  return ids;
}

int CycleEntryOf(const std::vector<std::string>& ids, const std::string& currentDefault, int shown) {
  if (currentDefault.empty()) return -1;
  if (shown >= 0 && static_cast<std::size_t>(shown) < ids.size() && ids[static_cast<std::size_t>(shown)] == currentDefault) {
    return shown;
  }
  const auto it = std::find(ids.begin(), ids.end(), currentDefault);
  return it == ids.end() ? -1 : static_cast<int>(it - ids.begin());
}

int NextCycleEntry(const std::vector<std::string>& ids, const std::string& currentDefault,
                   const std::function<bool(const std::string&)>& connected, int shown) {
  const int count = static_cast<int>(ids.size());
  const int current = CycleEntryOf(ids, currentDefault, shown);
  // From the entry after the default's (or from the first), once round the list; entries that
  // stand for the default itself (a repeat, or a fuzzy match) would not move it.
  for (int step = 0; step < count; ++step) {
    const int entry = current < 0 ? step : (current + 1 + step) % count;
    const std::string& id = ids[static_cast<std::size_t>(entry)];
    if (!id.empty() && id != currentDefault && connected(id)) return entry;
  }
  return current >= 0 && connected(currentDefault) ? current : -1;
}
