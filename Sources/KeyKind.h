// The plugin's kinds of key. A kind is one class (SetKey, ToggleKey, MuteKey, CycleKey, VolumeKey):
// what the key shows, its title, its press and the device it follows, and for the kinds a dial can
// hold what its turn, push and touch do and what its strip shows; KindOf finds it by the action
// identifier of the plugin's manifest, in the one table of KeyKind.cpp.
#pragma once

#include <any>
#include <array>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "ButtonSettings.h"

// What a key shows: a state, or the alert. `entry` is a cycle key's position in its list of the
// device it shows (-1: none).
struct KeyDisplay {
  bool alert = false;
  int state = 0;
  int entry = -1;
  bool operator==(const KeyDisplay& other) const {
    return alert == other.alert && state == other.state && entry == other.entry;
  }
};

// A device a key follows for changes of its own (a mute key's device), and its name for the title.
struct WatchedDevice {
  std::string id;
  std::string name;
};

// One key as its kind sees it.
struct KeyView {
  const ButtonSettings& settings;
  const KeyDisplay* shown;       // the display last sent to the key; null before any
  const WatchedDevice* watched;  // the device it follows, for kinds that follow one; else null
  bool dial = false;             // a dial (the host's Encoder) with its part of the touch strip
  // The volume asked of the followed device that is not set yet: what the key shows meanwhile.
  std::optional<float> pendingVolume;
};

// What a press may do to the pressed key; the plugin sends it to the host.
class KeyAnswer {
 public:
  virtual void SetState(int state) = 0;              // the state alone
  virtual void ShowAlert() = 0;
  virtual void Show(const KeyDisplay& display) = 0;  // the display, its title and on a dial its strip
  virtual void Watch(const std::string& id) = 0;     // follow this device from now on
  // The audio service failed what the press asked of it: the alert, and the host's log says what.
  virtual void Failed(const std::string& what) = 0;
  // Asks for the device's volume (0 to 1) and returns at once: the set runs off the connection's
  // thread, at most one per device on its way, and a newer volume asked meanwhile replaces one that
  // waits. Every key that follows the device shows the asked volume until it is set; a set that
  // fails gives them the alert.
  virtual void SetVolume(const std::string& id, float volume) = 0;

 protected:
  ~KeyAnswer() = default;
};

class KeyKind {
 public:
  virtual ~KeyKind() = default;

  // The stems of an input key's pictures for states 0 and 1 (images/keys/<stem>-input@2x.png).
  virtual std::array<const char*, 2> ImageStems() const = 0;

  // What the key shows while `defaultDeviceID` is the default of its direction and role ("": ask
  // the audio layer).
  virtual KeyDisplay Display(const KeyView& key, const std::string& defaultDeviceID) const = 0;

  // The title for a display that is not the alert, for a key that shows its device's name.
  virtual std::string Title(const KeyView& key, const KeyDisplay& display) const = 0;

  // A key-up. `reportedState` is the state the host says the key shows.
  virtual void Press(const KeyView& key, int reportedState, KeyAnswer& answer) const = 0;

  // Whether a change of the default of the key's direction and role concerns the key.
  virtual bool FollowsDefault(const ButtonSettings&) const { return true; }

  // Whether a press answers with the key's display itself, so that the notification of the change
  // it made sends only what differs.
  virtual bool AnswersItsPress() const { return false; }

  // The device whose own changes the key follows, given the default ("": ask); nothing for kinds
  // that follow none, "" for a key that has no such device now.
  virtual std::optional<std::string> WatchTarget(const ButtonSettings&, const std::string& /*defaultDeviceID*/) const {
    return std::nullopt;
  }

  // Subscribes to that device's changes; `changed` runs on the audio layer's notification thread.
  // The subscription lasts while the returned value does.
  virtual std::any Subscribe(const std::string& /*id*/, std::function<void()> /*changed*/) const { return {}; }

  // A dial of this kind: turned by `ticks` detents (clockwise positive), pushed down, its strip
  // touched (`hold` for a long touch). Nothing by default.
  virtual void Rotate(const KeyView& /*key*/, int /*ticks*/, bool /*pressed*/, KeyAnswer& /*answer*/) const {}
  virtual void Push(const KeyView& /*key*/, KeyAnswer& /*answer*/) const {}
  virtual void Tap(const KeyView& /*key*/, bool /*hold*/, KeyAnswer& /*answer*/) const {}

  // What a dial's strip shows beside its title (the title item is the key's Title) for a display
  // that is not the alert: the layout's items by key. Null: the kind's strip has its title alone.
  virtual nlohmann::json Feedback(const KeyView& /*key*/, const KeyDisplay& /*display*/) const { return nullptr; }

  // What a turn, a push and a touch of the dial do, in the host's language ("rotate", "push",
  // "touch", "longTouch"); null: the manifest's words.
  virtual nlohmann::json TriggerDescription() const { return nullptr; }
};

// The name on a key: "" while the key's "Show device name" is off; else a few short lines on a key
// (KeyTitle), one line of its strip on a dial (StripTitle).
std::string NameTitle(const KeyView& key, const std::string& name);

// The plugin's text for `key` in the host's language (the Localization of en.json, de.json ...);
// `english` when the plugin has none, as without its files beside it.
std::string LocalizedText(const std::string& key, const std::string& english);

// The default of the key's direction and role: `defaultDeviceID`, or, when that is "", the audio
// layer's answer.
std::string CurrentDefault(const ButtonSettings& settings, const std::string& defaultDeviceID);

// Makes `target` the default of the key's direction and role. A change the service fails is the
// key's alert and a log line, never a state that claims it happened: false then. A device that went
// away just before is the alert alone, as a device that is not there.
bool SetDefaultForKey(const ButtonSettings& settings, const std::string& target, KeyAnswer& answer);

// The kind of an action identifier; every action the table does not name toggles.
const KeyKind& KindOf(const std::string& action);
