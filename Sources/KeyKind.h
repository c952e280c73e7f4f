// The plugin's kinds of key. A kind is one class (SetKey, ToggleKey, MuteKey, CycleKey): what the
// key shows, its title, its press and the device it follows; KindOf finds it by the action
// identifier of the plugin's manifest, in the one table of KeyKind.cpp.
#pragma once

#include <any>
#include <array>
#include <functional>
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
};

// What a press may do to the pressed key; the plugin sends it to the host.
class KeyAnswer {
 public:
  virtual void SetState(int state) = 0;              // the state alone
  virtual void ShowAlert() = 0;
  virtual void Show(const KeyDisplay& display) = 0;  // the display and its title
  virtual void Watch(const std::string& id) = 0;     // follow this device from now on
  // The audio service failed what the press asked of it: the alert, and the host's log says what.
  virtual void Failed(const std::string& what) = 0;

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
};

// The default of the key's direction and role: `defaultDeviceID`, or, when that is "", the audio
// layer's answer.
std::string CurrentDefault(const ButtonSettings& settings, const std::string& defaultDeviceID);

// Makes `target` the default of the key's direction and role. A change the service fails is the
// key's alert and a log line, never a state that claims it happened: false then.
bool SetDefaultForKey(const ButtonSettings& settings, const std::string& target, KeyAnswer& answer);

// The kind of an action identifier; every action the table does not name toggles.
const KeyKind& KindOf(const std::string& action);
