// A long run of the real velloran-sim: a realistic mix of host events over a few hundred keys, with
// default devices changed from elsewhere (the device file rewritten, then SIGHUP). A model of the
// plugin's rules says what each event must be answered with; every batch of events is checked
// against it, so nothing may be lost or sent twice. Memory, descriptors and threads must not grow.
//
// VELLORAN_SOAK_EVENTS sets the number of events (200000 unless set), VELLORAN_SOAK_SEED the mix.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ProcessStats.h"
#include "RawHost.h"
#include "SimPlugin.h"

using namespace Hardening;

namespace {

// Under a sanitizer the resident size says nothing about leaks (ProcessStats.h).
constexpr bool kResidentSizeTellsLeaks = !kSanitizedBuild;

long EnvNumber(const char* name, long fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::strtol(value, nullptr, 10) : fallback;
}

struct Device {
  std::string id;
  json object;  // as listed, the form the settings page stores
};

json DeviceRecord(const std::string& id, const std::string& interfaceName, const std::string& displayName,
                  const char* direction, const char* state) {
  return {{"id", id},           {"interfaceName", interfaceName}, {"endpointName", ""},
          {"displayName", displayName}, {"direction", direction},  {"state", state}};
}

// The standard machine: three outputs and two inputs, all connected; the "Gone" devices are not present.
const std::vector<Device> kOutputs = {
    {"output/BuiltInSpeakerDevice",
     DeviceRecord("output/BuiltInSpeakerDevice", "Apple Inc./Speakers", "MacBook Pro Speakers", "output", "connected")},
    {"output/USBHeadphones", DeviceRecord("output/USBHeadphones", "Acme/H1", "USB Headphones", "output", "connected")},
    {"output/LineOut", DeviceRecord("output/LineOut", "Acme/Line", "Line Out", "output", "connected")},
    {"output/Gone", DeviceRecord("output/Gone", "Gone/Out", "Gone", "output", "device_not_present")},
};
const std::vector<Device> kInputs = {
    {"input/BuiltInMicrophoneDevice",
     DeviceRecord("input/BuiltInMicrophoneDevice", "Apple Inc./Mic", "MacBook Pro Microphone", "input", "connected")},
    {"input/USBMic", DeviceRecord("input/USBMic", "Acme/M1", "USB Mic", "input", "connected")},
    {"input/Gone", DeviceRecord("input/Gone", "Gone/In", "Gone", "input", "device_not_present")},
};
// Device numbers of the present devices, by ID.
const std::map<std::string, int> kNumbers = {{"output/BuiltInSpeakerDevice", 41}, {"output/USBHeadphones", 43},
                                             {"output/LineOut", 45}, {"input/BuiltInMicrophoneDevice", 52},
                                             {"input/USBMic", 53}};

// The standard machine with these defaults.
json MachineWith(int defaultOutput, int defaultInput) {
  json machine = StandardMachine::Machine();
  machine["defaultOutput"] = defaultOutput;
  machine["defaultInput"] = defaultInput;
  return machine;
}

// One key as the user configured it.
struct KeyConfig {
  std::string context;
  bool set = false;
  bool output = true;
  bool communication = false;
  std::string primary, secondary;  // IDs; empty: none
  bool fuzzy = false;
};

// What the plugin knows of a key.
struct Entry {
  bool set = false;  // from the action of the last willAppear; a key-up creates a toggle entry
  bool output = true;
  bool communication = false;
  std::string primary, secondary;
};

class Model {
 public:
  Model(std::mt19937& random, int keys) {
    std::uniform_int_distribution<int> percent(0, 99);
    for (int i = 0; i < keys; ++i) {
      KeyConfig key;
      key.context = "key-" + std::to_string(i);
      key.set = percent(random) < 50;
      key.output = percent(random) < 67;
      key.communication = percent(random) < 5;
      key.fuzzy = percent(random) < 20;
      const auto& devices = key.output ? kOutputs : kInputs;
      // The gone device is the last: a tenth of the picks.
      std::uniform_int_distribution<std::size_t> present(0, devices.size() - 2);
      const auto choose = [&] { return devices[percent(random) < 10 ? devices.size() - 1 : present(random)].id; };
      key.primary = choose();
      if (!key.set && percent(random) < 90) key.secondary = choose();
      mKeys.push_back(key);
      // A fifth of the keys were saved by an old settings page with device IDs alone.
      mStored.push_back(Settings(key, percent(random) < 20));
      mShown.push_back(0);
    }
  }

  std::size_t KeyCount() const { return mKeys.size(); }
  const KeyConfig& Key(std::size_t i) const { return mKeys[i]; }
  const json& Stored(std::size_t i) const { return mStored[i]; }
  void Store(const std::string& context, const json& settings) { mStored[Index(context)] = settings; }
  int Shown(std::size_t i) const { return mShown[i]; }
  int Default(bool output) const { return output ? mDefaultOutput : mDefaultInput; }

  // What the plugin answers to an event, appended to `answers`; true when it changes a default.
  bool WillAppear(std::size_t i, std::vector<std::string>& answers) {
    const KeyConfig& key = mKeys[i];
    mEntries[key.context] = Entry{key.set, key.output, key.communication, key.primary, key.secondary};
    answers.push_back(StateAnswer(key.context, DefaultID(key.output, key.communication)));
    if (NeedsCompletion(i)) answers.push_back("setSettings " + key.context);
    return false;
  }

  void WillDisappear(std::size_t i) { mEntries.erase(mKeys[i].context); }

  // The default device a key-up of key i reporting `state` makes the plugin change to, if any.
  std::optional<std::string> DefaultChangeOfKeyUp(std::size_t i, int state) const {
    const KeyConfig& key = mKeys[i];
    const std::string target = state != 0 || key.set ? key.primary : key.secondary;
    // The service changes nothing for the role without a default, or to the default it has.
    if (target.empty() || kNumbers.count(target) == 0 || key.communication) return std::nullopt;
    if (DefaultID(key.output, false) == target) return std::nullopt;
    return target;
  }

  // The answers to that key-up; a change of the default it makes is answered by DefaultChanged.
  void KeyUp(std::size_t i, int state, std::vector<std::string>& answers) {
    const KeyConfig& key = mKeys[i];
    auto found = mEntries.find(key.context);
    if (found == mEntries.end()) found = mEntries.emplace(key.context, Entry{}).first;
    Entry& entry = found->second;
    entry.output = key.output;
    entry.communication = key.communication;
    entry.primary = key.primary;
    entry.secondary = key.secondary;
    if (NeedsCompletion(i)) answers.push_back("setSettings " + key.context);

    const std::string target = state != 0 || key.set ? key.primary : key.secondary;
    if (target.empty()) return;
    if (kNumbers.count(target) == 0) {
      if (key.set) answers.push_back(SetState(key.context, 1));
      answers.push_back("showAlert " + key.context);
      return;
    }
    if (key.set && DefaultID(key.output, key.communication) == target) answers.push_back(SetState(key.context, state));
  }

  // The default changed to `id`, by a key or from elsewhere: every key of that direction and role
  // is updated.
  void DefaultChanged(const std::string& id, std::vector<std::string>& answers) {
    const bool output = id.rfind("output/", 0) == 0;
    (output ? mDefaultOutput : mDefaultInput) = kNumbers.at(id);
    for (const auto& [context, entry] : mEntries) {
      if (entry.output == output && !entry.communication) answers.push_back(StateAnswer(context, id));
    }
  }

  std::vector<std::string> Present(bool output) const {
    std::vector<std::string> ids;
    for (const auto& [id, number] : kNumbers) {
      if ((id.rfind("output/", 0) == 0) == output) ids.push_back(id);
    }
    return ids;
  }

 private:
  static json Settings(const KeyConfig& key, bool byID) {
    const auto& devices = key.output ? kOutputs : kInputs;
    const auto form = [&](const std::string& id) -> json {
      if (byID) return id;
      return std::find_if(devices.begin(), devices.end(), [&](const Device& d) { return d.id == id; })->object;
    };
    json settings = {{"direction", key.output ? "output" : "input"},
                     {"role", key.communication ? "communication" : "default"},
                     {"matchStrategy", key.fuzzy ? "Fuzzy" : "ID"}};
    if (!key.primary.empty()) settings["primary"] = form(key.primary);
    if (!key.secondary.empty()) settings["secondary"] = form(key.secondary);
    return settings;
  }

  // A device saved by ID alone is completed, and the settings written back, when it is listed.
  bool NeedsCompletion(std::size_t i) const {
    const json& settings = mStored[i];
    for (const char* member : {"primary", "secondary"}) {
      const auto it = settings.find(member);
      if (it == settings.end()) continue;
      const bool incomplete = it->is_string() || it->value("displayName", "").empty();
      const std::string id = it->is_string() ? it->get<std::string>() : it->value("id", "");
      if (incomplete && kNumbers.count(id) != 0) return true;
    }
    return false;
  }

  std::string DefaultID(bool output, bool communication) const {
    if (communication) return "";
    const int number = Default(output);
    for (const auto& [id, n] : kNumbers) {
      if (n == number) return id;
    }
    return "";
  }

  std::string StateAnswer(const std::string& context, const std::string& defaultID) {
    const Entry& entry = mEntries.at(context);
    if (entry.set) return SetState(context, defaultID == entry.primary ? 0 : 1);
    if (defaultID == entry.primary) return SetState(context, 0);
    if (defaultID == entry.secondary) return SetState(context, 1);
    return "showAlert " + context;
  }

  std::string SetState(const std::string& context, int state) {
    if (context.rfind("key-", 0) == 0) mShown[Index(context)] = state;
    return "setState " + context + " " + std::to_string(state);
  }

  std::size_t Index(const std::string& context) const { return std::stoul(context.substr(4)); }

  std::vector<KeyConfig> mKeys;
  std::vector<json> mStored;
  std::vector<int> mShown;
  std::map<std::string, Entry> mEntries;
  int mDefaultOutput = 41;
  int mDefaultInput = 52;
};

std::string Canonical(const json& command) {
  const std::string event = command.value("event", "?");
  const std::string context = command.value("context", "?");
  if (event == "setState") return "setState " + context + " " + std::to_string(command.at("payload").value("state", -1));
  return event + " " + context;
}

// Lines only in `a`, each once per extra copy.
std::vector<std::string> Missing(std::vector<std::string> a, std::vector<std::string> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  std::vector<std::string> only;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(only));
  return only;
}

std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size() && i < 2000; ++i) text += "\n  " + lines[i];
  if (lines.size() > 20) text += "\n  ... " + std::to_string(lines.size() - 20) + " more";
  return text;
}

TEST(Soak, EveryEventAnsweredOnceAndNothingGrows) {
  const long events = EnvNumber("VELLORAN_SOAK_EVENTS", 200000);
  std::mt19937 random(static_cast<std::mt19937::result_type>(EnvNumber("VELLORAN_SOAK_SEED", 1)));
  Model model(random, 300);

  // The raw host acknowledges every frame at once. Through the test host the run would mostly
  // wait: its sockets and the plugin's hold small frames back until the last one is acknowledged
  // (Nagle), and a quiet peer acknowledges only after 40 ms.
  DeviceFile machine(MachineWith(41, 52));
  RawHost host;
  const auto process = LaunchSim(host.Port(), machine);
  ASSERT_TRUE(host.Accept());
  ASSERT_TRUE(host.Handshake());
  const auto registration = host.ReadFrame();
  ASSERT_TRUE(registration && registration->opcode == 0x1);
  const pid_t pid = process->Pid();
  const auto send = [&](const std::string& frame) { ASSERT_TRUE(host.SendFrame(0x81, frame)) << "connection lost"; };

  std::uniform_int_distribution<int> percent(0, 999);
  std::uniform_int_distribution<std::size_t> anyKey(0, model.KeyCount() - 1);
  std::optional<ProcessStats> early;
  long sent = 0;
  long batches = 0;
  long answered = 0;
  long defaultChanges = 0;
  int barrier = 0;
  std::vector<json> received;

  // Reads the plugin's frames until one for `context` (or, with an empty context, until `count`
  // have come); returns that one. The others are kept in `received`, but for titles and images.
  const auto readUntil = [&](const std::string& context, std::size_t count) -> std::optional<json> {
    while (context.empty() ? received.size() < count : true) {
      const auto frame = host.ReadFrame(std::chrono::seconds(60));
      if (!frame || frame->opcode != 0x1) return std::nullopt;
      json message = json::parse(frame->payload);
      if (!context.empty() && message.value("context", "") == context) return message;
      if (!IsTitleOrImage(message)) received.push_back(std::move(message));
    }
    return json();
  };

  // Waits until the answers due have come and checks them against the model: the answers from
  // notifications come on their own thread, so first wait for as many as are due, then let a key
  // answered at once show that the events' own answers are all in.
  // `optional` answers may come or not: what a settings page that went away in the batch was still
  // to get (the plugin drops what waits for a page once it goes, unless the socket had it already).
  const auto settle = [&](const std::vector<std::string>& expected, const std::vector<std::string>& optional,
                          const std::optional<std::string>& newDefault) {
    ASSERT_TRUE(readUntil("", expected.size())) << "answers stopped after " << sent << " events";
    // Keys of the other direction only: a key on the new default shows when the file has been read.
    for (int tries = 0; newDefault && tries < 1000; ++tries) {
      const std::string probe = "probe-" + std::to_string(barrier++);
      const bool output = newDefault->rfind("output/", 0) == 0;
      const auto& devices = output ? kOutputs : kInputs;
      const json device =
          std::find_if(devices.begin(), devices.end(), [&](const Device& d) { return d.id == *newDefault; })->object;
      send(Event("willAppear", kSetAction, probe, {{"settings", {{"direction", output ? "output" : "input"}, {"primary", device}}}}));
      const auto shown = readUntil(probe, 0);
      send(Event("willDisappear", kSetAction, probe, json()));
      ASSERT_TRUE(shown) << "no answer after " << sent << " events";
      if (shown->at("payload").value("state", -1) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string barrierContext = "barrier-" + std::to_string(barrier++);
    send(Event("willAppear", kSetAction, barrierContext, {{"settings", {{"direction", "output"}, {"role", "communication"}}}}));
    ASSERT_TRUE(readUntil(barrierContext, 0)) << "no answer after " << sent << " events";
    send(Event("willDisappear", kSetAction, barrierContext, json()));

    std::vector<std::string> lines;
    const auto take = [&] {
      for (const json& message : received) {
        const std::string context = message.value("context", "");
        // A probe may still be answered by the notification that made it show 0.
        if (context.rfind("probe-", 0) == 0) continue;
        lines.push_back(Canonical(message));
        // The host stores what the plugin writes back, and sends it with the key's next events.
        if (message.value("event", "") == "setSettings") model.Store(context, message.at("payload"));
      }
      received.clear();
    };
    take();
    // Optional answers that came counted towards the wait: read on until every answer due is in.
    auto lost = Missing(expected, lines);
    while (!lost.empty() && !optional.empty() && readUntil("", 1)) {
      take();
      lost = Missing(expected, lines);
    }
    answered += static_cast<long>(lines.size());
    const auto extra = Missing(Missing(lines, expected), optional);
    ASSERT_TRUE(lost.empty() && extra.empty())
        << "batch " << batches << " ending at event " << sent << (newDefault ? ", default changed elsewhere" : "")
        << ": lost" << Lines(lost) << "\nunexpected" << Lines(extra);
  };

  while (sent < events) {
    std::vector<std::string> frames;
    std::vector<std::string> expected;
    std::vector<std::string> optional;
    // A page that goes away may not get what it was still to get in this batch.
    const auto pageGoes = [&](const std::string& context) {
      const std::string line = "sendToPropertyInspector " + context;
      const auto going = std::stable_partition(expected.begin(), expected.end(),
                                               [&](const std::string& answer) { return answer != line; });
      optional.insert(optional.end(), going, expected.end());
      expected.erase(going, expected.end());
    };
    std::optional<std::string> hangup;  // the default the device file names next, once the events are handled
    std::vector<std::string> walk;      // and what that change is answered with
    // A batch ends after 500 events, or with an event that changes a default.
    while (frames.size() < 500 && sent < events) {
      ++sent;
      const std::size_t i = anyKey(random);
      const KeyConfig& key = model.Key(i);
      const char* action = key.set ? kSetAction : kToggleAction;
      const json payload = {{"settings", model.Stored(i)}, {"coordinates", {{"column", i % 8}, {"row", i / 8 % 4}}},
                            {"isInMultiAction", false}};
      const int r = percent(random);
      if (r < 200) {
        frames.push_back(Event("willAppear", action, key.context, payload));
        model.WillAppear(i, expected);
      } else if (r < 280) {
        frames.push_back(Event("didReceiveSettings", action, key.context, payload));
        model.WillAppear(i, expected);
      } else if (r < 380) {
        frames.push_back(Event("willDisappear", action, key.context, payload));
        model.WillDisappear(i);
        pageGoes(key.context);
      } else if (r < 500) {
        frames.push_back(Event("keyDown", action, key.context, payload));
      } else if (r < 800) {
        const int state = model.Shown(i);
        const auto changed = model.DefaultChangeOfKeyUp(i, state);
        // Most presses that change a default are still held down: the key-up comes later.
        if (changed && percent(random) < 900) {
          frames.push_back(Event("keyDown", action, key.context, payload));
          continue;
        }
        json press = payload;
        press["state"] = state;
        frames.push_back(Event("keyUp", action, key.context, press));
        model.KeyUp(i, state, expected);
        if (changed) {
          model.DefaultChanged(*changed, expected);
          ++defaultChanges;
          break;
        }
      } else if (r < 900) {
        // The settings page asks for the lists, or gets them as it shows (and it goes again).
        if (r % 2 == 0) {
          frames.push_back(Event("sendToPlugin", action, key.context, {{"event", "getDeviceList"}}));
        } else {
          frames.push_back(Event("propertyInspectorDidAppear", action, key.context, json()));
        }
        expected.push_back("sendToPropertyInspector " + key.context);
        if (r % 2 != 0) {
          frames.push_back(Event("propertyInspectorDidDisappear", action, key.context, json()));
          pageGoes(key.context);
        }
      } else if (r < 950) {
        frames.push_back(Event("sendToPlugin", action, key.context, {{"event", "getDeviceLists"}}));
      } else if (r < 998) {
        static const char* const quiet[] = {"propertyInspectorDidDisappear", "titleParametersDidChange",
                                            "deviceDidConnect", "systemDidWakeUp", "didReceiveGlobalSettings"};
        frames.push_back(Event(quiet[r % 5], action, key.context, payload));
        if (r % 5 == 0) pageGoes(key.context);
      } else {
        // The user picks another default in the system settings.
        const bool output = r == 998;
        const auto present = model.Present(output);
        std::string next;
        do {
          next = present[anyKey(random) % present.size()];
        } while (kNumbers.at(next) == model.Default(output));
        hangup = next;
        ++defaultChanges;
        break;
      }
    }

    for (const std::string& frame : frames) ASSERT_NO_FATAL_FAILURE(send(frame));
    ASSERT_NO_FATAL_FAILURE(settle(expected, optional, std::nullopt));
    if (hangup) {
      model.DefaultChanged(*hangup, walk);
      machine.Write(MachineWith(model.Default(true), model.Default(false)));
      process->Signal(SIGHUP);
      ASSERT_NO_FATAL_FAILURE(settle(walk, {}, hangup));
    }
    ++batches;

    if (!early && sent >= events / 10) early = ReadProcessStats(pid);
  }
  // Nothing more may come.
  const auto more = host.ReadFrame(std::chrono::milliseconds(300));
  EXPECT_FALSE(more) << "after the last answer: " << more->payload;

  const ProcessStats late = ReadProcessStats(pid);
  ASSERT_TRUE(early);
  std::printf("soak: %ld events, %ld batches, %ld answers, %ld default changes; RSS %ld KiB after %ld events, "
              "%ld KiB after all; %d descriptors, %d threads\n",
              sent, batches, answered, defaultChanges, early->rssKiB, events / 10, late.rssKiB, late.descriptors,
              late.threads);
  RecordProperty("rss_early_kib", std::to_string(early->rssKiB));
  RecordProperty("rss_late_kib", std::to_string(late.rssKiB));
  if (kResidentSizeTellsLeaks) {
    EXPECT_LE(late.rssKiB, early->rssKiB + early->rssKiB / 10 + 1024) << "memory grew";
  }
  EXPECT_EQ(late.descriptors, early->descriptors);
  EXPECT_EQ(late.threads, early->threads);

  host.SendFrame(0x88, "\x03\xe8");
  EXPECT_EQ(host.ReadUntilClose(), 1000);
  host.CloseConnection();
  EXPECT_EQ(process->WaitForExit(std::chrono::seconds(10)), 0);
}

}  // namespace
