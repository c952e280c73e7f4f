#include "CycleKey.h"

#include <algorithm>
#include <cstdlib>
#include <map>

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

  // The name of the one of its list that is the default; on a dial's strip the default's name also
  // when it is none of them.
  std::string Title(const KeyView& key, const KeyDisplay& display) const override {
    const auto& devices = key.settings.devices;
    const bool listed = display.entry >= 0 && static_cast<std::size_t>(display.entry) < devices.size();
    if (listed) return NameTitle(key, devices[static_cast<std::size_t>(display.entry)].displayName);
    if (!key.dial) return {};
    const std::string current = CurrentDefault(key.settings, "");
    const auto present = GetAudioDeviceList(key.settings.direction);
    const auto device = present.find(current);
    return device != present.end() ? NameTitle(key, device->second.displayName) : std::string();
  }

  // Makes the next device of the list the default, and answers with the key's state at once; the
  // other keys hear of it from the default-change notification.
  void Press(const KeyView& key, int, KeyAnswer& answer) const override { Step(key, 1, answer); }

  // Right: the next device of the list, left: the previous one, a detent each.
  void Rotate(const KeyView& key, int ticks, bool, KeyAnswer& answer) const override {
    if (ticks != 0) Step(key, ticks, answer);
  }

  nlohmann::json TriggerDescription() const override {
    return {{"rotate", LocalizedText("cycleRotate", "Next or previous device")}};
  }

  bool AnswersItsPress() const override { return true; }

 private:
  // Makes the device `steps` entries on (back when negative) the default; a turn goes round the list
  // once at most.
  static void Step(const KeyView& key, int steps, KeyAnswer& answer) {
    const ButtonSettings& settings = key.settings;
    const std::vector<std::string> ids = CycleIDs(settings);
    if (std::all_of(ids.begin(), ids.end(), [](const std::string& id) { return id.empty(); })) return;
    const std::string current = GetDefaultAudioDeviceID(settings.direction, settings.role);
    // Each device's state is asked once per step, however many entries name it.
    std::map<std::string, bool> states;
    const auto connected = [&states](const std::string& id) {
      const auto known = states.find(id);
      if (known != states.end()) return known->second;
      return states[id] = GetAudioDeviceState(id) == AudioDeviceState::Connected;
    };
    const int direction = steps < 0 ? -1 : 1;
    const long long count = std::min<long long>(std::llabs(static_cast<long long>(steps)), static_cast<long long>(ids.size()));
    std::string target = current;
    int shown = ShownEntry(key);
    for (long long step = 0; step < count; ++step) {
      const int next = NextCycleEntry(ids, target, connected, shown, direction);
      if (next < 0) {
        answer.ShowAlert();
        return;
      }
      shown = next;
      target = ids[static_cast<std::size_t>(next)];
    }
    if (target != current && !SetDefaultForKey(settings, target, answer)) return;
    answer.Show({false, 0, shown});
  }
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
                   const std::function<bool(const std::string&)>& connected, int shown, int direction) {
  const int count = static_cast<int>(ids.size());
  const int current = CycleEntryOf(ids, currentDefault, shown);
  const int by = direction < 0 ? -1 : 1;
  // From the entry after the default's (before it, going back; or from the first or the last),
  // once round the list; entries that stand for the default itself (a repeat, or a fuzzy match)
  // would not move it.
  for (int step = 0; step < count; ++step) {
    const int from = current < 0 ? (by > 0 ? 0 : count - 1) : current + by;
    const int entry = ((from + by * step) % count + count) % count;
    const std::string& id = ids[static_cast<std::size_t>(entry)];
    if (!id.empty() && id != currentDefault && connected(id)) return entry;
  }
  return current >= 0 && connected(currentDefault) ? current : -1;
}
