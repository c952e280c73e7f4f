// Key settings: the reader's rules, the written form, and matching saved devices to present ones.
#include <gtest/gtest.h>

#include <string>

#include "ButtonSettings.h"
#include "SimMachine.h"
#include "audio_json.h"

using namespace Halvane::Audio;
using nlohmann::json;

namespace {

// Checks how a key's stored JSON becomes ButtonSettings and back, and which device ID the settings
// then yield. The helpers build the complete written form, so a reader case passes stored text
// through from_json and the writer and compares the whole result, which tests both directions at
// once. The matching tests skip JSON: they fill ButtonSettings directly and ask for the volatile
// IDs while CoreAudioSim holds a fixed set of devices. That simulated machine is shared by the
// whole process, so the fixture resets it before and after each test.
json Device(const std::string& id, const std::string& interfaceName, const std::string& endpointName,
            const std::string& displayName, const char* direction, const char* state) {
  return {{"id", id},
          {"interfaceName", interfaceName},
          {"endpointName", endpointName},
          {"displayName", displayName},
          {"direction", direction},
          {"state", state}};
}

// A device the settings name by ID alone, or not at all.
json Unseen(const char* direction, const std::string& id = "") {
  return Device(id, "", "", "", direction, "device_not_present");
}

// Builds the five members that are written for every key in these tests. The optional
// showDeviceName and devices are left to Hidden and WithList, so an expectation without them also
// checks that they are absent.
json Settings(const char* direction, const char* role, json primary, json secondary, const char* strategy) {
  return {{"direction", direction},
          {"role", role},
          {"primary", std::move(primary)},
          {"secondary", std::move(secondary)},
          {"matchStrategy", strategy}};
}

// A new key is an output key.
const json kDefaults = Settings("output", "default", Unseen("output"), Unseen("output"), "ID");
// The expectation for input keys whose other values are ignored. Its direction differs from the
// default, so a match shows that the direction was read and only the rest fell back.
const json kInput = Settings("input", "default", Unseen("input"), Unseen("input"), "ID");

json Hidden(json settings) {
  settings["showDeviceName"] = false;
  return settings;
}

json WithStep(json settings, json step) {
  settings["step"] = std::move(step);
  return settings;
}

json WithList(json settings, json devices) {
  settings["devices"] = std::move(devices);
  return settings;
}

// Reads into freshly constructed settings, so members the stored form lacks show their defaults.
// Exceptions from the reader pass out to the caller.
json ReadAndWrite(const json& stored) {
  ButtonSettings settings;
  from_json(stored, settings);
  return json(settings);
}

struct ReadCase {
  const char* name;
  std::string stored;
  json expected;
};

class SettingsReader : public testing::TestWithParam<ReadCase> {};

TEST_P(SettingsReader, ReadsByItsRules) {
  EXPECT_EQ(ReadAndWrite(json::parse(GetParam().stored)), GetParam().expected);
}

// Complete and connected, unlike a device read by ID, which gets empty names and
// device_not_present. A reader that kept only the ID would fail the cases using it.
const json kSpeaker = Device("output/Spk", "Apple Inc./Speakers", "Internal Speakers", "Internal Speakers",
                             "output", "connected");
const json kMic = Device("input/Mic", "Apple Inc./Mic", "", "Built-in Microphone", "input", "connected");

INSTANTIATE_TEST_SUITE_P(
    Rules, SettingsReader,
    testing::Values(
        ReadCase{"EmptyObject", "{}", kDefaults},
        ReadCase{"NotAnObject", R"(["output"])", kDefaults},
        ReadCase{"NoDirectionReadsNothing",
                 R"({"role":"communication","primary":"output/Spk","matchStrategy":"Fuzzy"})", kDefaults},
        // A device given by ID, or not given, is looked up in the key's own direction.
        ReadCase{"StringFormTakesTheKeyDirection", R"({"direction":"output","primary":"output/Spk"})",
                 Settings("output", "default", Unseen("output", "output/Spk"), Unseen("output"), "ID")},
        ReadCase{"DirectionIsCaseSensitive", R"({"direction":"Output"})", kInput},
        ReadCase{"RoleIsCaseSensitive", R"({"direction":"input","role":"Communication"})", kInput},
        ReadCase{"Communication", R"({"direction":"input","role":"communication"})",
                 Settings("input", "communication", Unseen("input"), Unseen("input"), "ID")},
        ReadCase{"Fuzzy", R"({"direction":"input","matchStrategy":"Fuzzy"})",
                 Settings("input", "default", Unseen("input"), Unseen("input"), "Fuzzy")},
        ReadCase{"StrategyIsCaseSensitive", R"({"direction":"input","matchStrategy":"fuzzy"})", kInput},
        ReadCase{"StrategyNumber", R"({"direction":"input","matchStrategy":1})", kInput},
        // The device name shows unless it is turned off with false; "on" is not written.
        ReadCase{"NameHidden", R"({"direction":"input","showDeviceName":false})", Hidden(kInput)},
        ReadCase{"NameShown", R"({"direction":"input","showDeviceName":true})", kInput},
        ReadCase{"NameNotABoolean", R"({"direction":"input","showDeviceName":0})", kInput},
        ReadCase{"NameWithoutDirection", R"({"showDeviceName":false})", kDefaults},
        // A volume key's step: any number, written only when there is one; anything else is none.
        ReadCase{"Step", R"({"direction":"input","step":5})", WithStep(kInput, 5)},
        ReadCase{"StepNegativeFraction", R"({"direction":"input","step":-2.5})", WithStep(kInput, -2.5)},
        ReadCase{"StepText", R"({"direction":"input","step":"5"})", kInput},
        ReadCase{"StepNull", R"({"direction":"input","step":null})", kInput},
        // A device object keeps its own direction and state, even one that differs from the key's.
        ReadCase{"DeviceObjectsAsStored",
                 json{{"direction", "output"}, {"primary", kSpeaker}, {"secondary", kMic}}.dump(),
                 Settings("output", "default", kSpeaker, kMic, "ID")},
        // A cycle key's list: each entry read like the primary device, in its order.
        ReadCase{"DeviceList", json{{"direction", "output"}, {"devices", {"output/B", kSpeaker, "output/B"}}}.dump(),
                 WithList(kDefaults, {Unseen("output", "output/B"), kSpeaker, Unseen("output", "output/B")})},
        ReadCase{"DeviceListNotAnArray", R"({"direction":"input","devices":{"a":"input/Mic"}})", kInput},
        ReadCase{"EmptyDeviceListIsNotWritten", R"({"direction":"input","devices":[]})", kInput}),
    [](const testing::TestParamInfo<ReadCase>& row) { return std::string(row.param.name); });

TEST(SettingsReader, RejectsBadDeviceObjects) {
  json missingState = kSpeaker;
  missingState.erase("state");
  json numberName = kSpeaker;
  numberName["displayName"] = 5;
  for (const json& bad : {missingState, numberName, json(nullptr), json(7), json::array(), json(true)}) {
    SCOPED_TRACE(bad.dump());
    for (const char* member : {"primary", "secondary"}) {
      ButtonSettings settings;
      EXPECT_THROW(from_json(json{{"direction", "output"}, {member, bad}}, settings), json::exception) << member;
    }
    // An entry of the list that names no device is left out and its position kept; the rest of the
    // list stays.
    ButtonSettings settings;
    from_json(json{{"direction", "output"}, {"devices", {"output/A", bad, bad, "output/B"}}}, settings);
    ASSERT_EQ(settings.devices.size(), 2u);
    EXPECT_EQ(settings.devices[0].id, "output/A");
    EXPECT_EQ(settings.devices[1].id, "output/B");
    EXPECT_EQ(settings.skippedDevices, (std::vector<std::size_t>{1, 2}));
  }
}

TEST(SettingsWriter, RoundTrips) {
  const json full = Settings("output", "communication", kSpeaker,
                             Device("output/Head", "Acme/H1", "", "Headphones", "output",
                                    "device_present_no_connection"),
                             "Fuzzy");
  EXPECT_EQ(ReadAndWrite(full), full);
  EXPECT_EQ(ReadAndWrite(Hidden(full)), Hidden(full));
  // A whole step stays a whole number on the wire.
  EXPECT_TRUE(ReadAndWrite(WithStep(full, 5.0))["step"].is_number_integer());
  EXPECT_EQ(ReadAndWrite(WithStep(full, 0.5))["step"], 0.5);
  // A device read by ID is written in the full object form and reads back the same.
  const json fromString = ReadAndWrite(json::parse(R"({"direction":"output","secondary":"output/Spk"})"));
  EXPECT_TRUE(fromString["secondary"].is_object());
  EXPECT_EQ(ReadAndWrite(fromString), fromString);
}

TEST(SettingsWriter, UnknownStrategyIsWrittenAsID) {
  ButtonSettings settings;
  // A value that names no strategy, to show that the writer still produces one the reader knows.
  settings.matchStrategy = static_cast<DeviceMatchStrategy>(7);
  EXPECT_EQ(json(settings)["matchStrategy"], "ID");
}

// Matching saved devices to the present ones, on a simulated machine.
class VolatileID : public testing::Test {
 protected:
  void SetUp() override {
    using CoreAudioSim::Direction;
    // Pair-B is added before its twin Pair-A, so a match that took the first device added would
    // give the wrong one. Dock has no twin, and the only input device shares no names with the
    // outputs.
    CoreAudioSim::Reset();
    CoreAudioSim::AddDevice(SimDevice(41, Direction::Output, "Spk", "Apple Inc.", "Speakers",
                                      "Internal Speakers", std::nullopt, true));
    CoreAudioSim::AddDevice(SimDevice(44, Direction::Output, "Dock", "Acme", "Dock", "", 0));
    CoreAudioSim::AddDevice(SimDevice(45, Direction::Output, "Pair-B", "Acme", "Pair", "", 0));
    CoreAudioSim::AddDevice(SimDevice(46, Direction::Output, "Pair-A", "Acme", "Pair"));
    CoreAudioSim::AddDevice(SimDevice(52, Direction::Input, "Mic", "Apple Inc.", "Mic", "", std::nullopt, true));
  }
  void TearDown() override { CoreAudioSim::Reset(); }
};

// The display name belongs to no simulated device and the state is Connected even for devices that
// are gone. A match therefore cannot rest on either: only the ID, the interface name, the endpoint
// name and the direction vary.
AudioDeviceInfo Saved(const std::string& id, const std::string& interfaceName, const std::string& endpointName,
                      AudioDeviceDirection direction = AudioDeviceDirection::Output) {
  return {id, interfaceName, endpointName, "shown", direction, AudioDeviceState::Connected};
}

struct MatchCase {
  const char* name;
  AudioDeviceInfo saved;
  std::string fuzzy;  // the ID under fuzzy matching; by ID it is always the saved one
};

TEST_F(VolatileID, MatchesByStrategy) {
  // Under fuzzy matching a saved device that is connected keeps its ID; otherwise one with the
  // same interface name, endpoint name and direction is looked for. OldSpk is gone, but "Apple
  // Inc./Speakers" with "Internal Speakers" fits device 41, giving output/Spk. With an empty
  // endpoint name the same interface fits nothing, and the saved output/Old is returned. An empty
  // ID means no device and stays empty, even though its names would fit.
  const MatchCase cases[] = {
      {"connected", Saved("output/Spk", "Apple Inc./Speakers", "Internal Speakers"), "output/Spk"},
      {"present, not connected", Saved("output/Dock", "Acme/Dock", ""), "output/Dock"},
      {"present, not connected, twin sorts first", Saved("output/Pair-B", "Acme/Pair", ""), "output/Pair-A"},
      {"gone, one match", Saved("output/OldSpk", "Apple Inc./Speakers", "Internal Speakers"), "output/Spk"},
      {"gone, two matches", Saved("output/OldPair", "Acme/Pair", ""), "output/Pair-A"},
      {"gone, no match", Saved("output/Gone", "Other/Thing", ""), "output/Gone"},
      {"gone, endpoint differs", Saved("output/Old", "Apple Inc./Speakers", ""), "output/Old"},
      {"gone, match only in the other direction",
       Saved("input/Old", "Apple Inc./Speakers", "Internal Speakers", AudioDeviceDirection::Input), "input/Old"},
      {"no device", Saved("", "Apple Inc./Speakers", "Internal Speakers"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto strategy : {DeviceMatchStrategy::ID, DeviceMatchStrategy::Fuzzy}) {
      ButtonSettings asPrimary;
      asPrimary.matchStrategy = strategy;
      asPrimary.primary = c.saved;
      ButtonSettings asSecondary = asPrimary;
      // Moves the saved device to the secondary place and leaves an unset one as primary. The
      // empty primary ID expected below shows that the two are not mixed up.
      std::swap(asSecondary.primary, asSecondary.secondary);
      const std::string expected = strategy == DeviceMatchStrategy::Fuzzy ? c.fuzzy : c.saved.id;
      EXPECT_EQ(asPrimary.VolatilePrimaryID(), expected);
      EXPECT_EQ(asSecondary.VolatileSecondaryID(), expected);
      EXPECT_EQ(asSecondary.VolatilePrimaryID(), "");
    }
  }
}

// Failing state reads shows which matches ask the audio layer, and that a failing state read passes
// out; the list keeps the devices whose state can be read.
TEST_F(VolatileID, AsksTheAudioLayerOnlyWhenMatchingFuzzily) {
  for (const AudioObjectID device : {44u, 45u, 46u}) {
    CoreAudioSim::FailWith(device, kAudioDevicePropertyTransportType, kAudioObjectPropertyScopeOutput,
                           kAudioHardwareBadDeviceError);
  }
  ButtonSettings settings;
  settings.primary = Saved("output/Dock", "Acme/Dock", "");
  EXPECT_EQ(settings.VolatilePrimaryID(), "output/Dock");
  EXPECT_EQ(settings.VolatileSecondaryID(), "");

  settings.matchStrategy = DeviceMatchStrategy::Fuzzy;
  EXPECT_EQ(settings.VolatileSecondaryID(), "");
  EXPECT_THROW(settings.VolatilePrimaryID(), device_not_available_error);
  // A connected device is taken as it is; the list, which would fail, is not fetched.
  settings.primary = Saved("output/Spk", "Apple Inc./Speakers", "Internal Speakers");
  EXPECT_EQ(settings.VolatilePrimaryID(), "output/Spk");
  settings.primary = Saved("output/Gone", "Apple Inc./Speakers", "Internal Speakers");
  EXPECT_EQ(settings.VolatilePrimaryID(), "output/Spk");
}

}  // namespace
