// JSON forms of the audio layer's types.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "audio_json.h"

using namespace Halvane::Audio;
using nlohmann::json;

namespace {

AudioDeviceInfo Sample() {
  return {"output/Speakers", "Apple Inc./Speakers", "Internal Speakers", "Internal Speakers",
          AudioDeviceDirection::Output, AudioDeviceState::Connected};
}

void ExpectSameInfo(const AudioDeviceInfo& a, const AudioDeviceInfo& b) {
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.interfaceName, b.interfaceName);
  EXPECT_EQ(a.endpointName, b.endpointName);
  EXPECT_EQ(a.displayName, b.displayName);
  EXPECT_EQ(a.direction, b.direction);
  EXPECT_EQ(a.state, b.state);
}

}  // namespace

TEST(AudioJson, EnumerationsWriteTheirStringsAndReadBack) {
  const std::pair<AudioDeviceDirection, const char*> directions[] = {{AudioDeviceDirection::Output, "output"},
                                                                     {AudioDeviceDirection::Input, "input"}};
  for (const auto& [value, text] : directions) {
    EXPECT_EQ(json(value), text);
    EXPECT_EQ(json(text).get<AudioDeviceDirection>(), value);
  }
  const std::pair<AudioDeviceRole, const char*> roles[] = {{AudioDeviceRole::Default, "default"},
                                                           {AudioDeviceRole::Communication, "communication"}};
  for (const auto& [value, text] : roles) {
    EXPECT_EQ(json(value), text);
    EXPECT_EQ(json(text).get<AudioDeviceRole>(), value);
  }
  const std::pair<AudioDeviceState, const char*> states[] = {
      {AudioDeviceState::Connected, "connected"},
      {AudioDeviceState::DeviceNotPresent, "device_not_present"},
      {AudioDeviceState::DeviceDisabled, "device_disabled"},
      {AudioDeviceState::DevicePresentNoConnection, "device_present_no_connection"}};
  for (const auto& [value, text] : states) {
    EXPECT_EQ(json(value), text);
    EXPECT_EQ(json(text).get<AudioDeviceState>(), value);
  }
}

TEST(AudioJson, ValuesOutsideAnEnumerationWriteNothing) {
  json direction = "kept";
  to_json(direction, static_cast<AudioDeviceDirection>(7));
  EXPECT_EQ(direction, "kept");
  json role;
  to_json(role, static_cast<AudioDeviceRole>(7));
  EXPECT_TRUE(role.is_null());
  json state;
  to_json(state, static_cast<AudioDeviceState>(-1));
  EXPECT_TRUE(state.is_null());
}

TEST(AudioJson, ReadingNeverFailsAndFallsBackPerType) {
  for (const json& other : {json("INPUT"), json("Output"), json("speakers"), json(7), json(nullptr)}) {
    SCOPED_TRACE(other.dump());
    EXPECT_EQ(other.get<AudioDeviceDirection>(), AudioDeviceDirection::Input);
    EXPECT_EQ(other.get<AudioDeviceRole>(), AudioDeviceRole::Default);
    AudioDeviceState state = AudioDeviceState::DeviceDisabled;
    from_json(other, state);
    EXPECT_EQ(state, AudioDeviceState::DeviceDisabled);
  }
  EXPECT_EQ(json("Communication").get<AudioDeviceRole>(), AudioDeviceRole::Default);
}

TEST(AudioJson, DeviceInfoIsAnObjectOfSixMembers) {
  const json written = Sample();
  EXPECT_EQ(written, json::parse(R"({"id": "output/Speakers", "interfaceName": "Apple Inc./Speakers",
      "endpointName": "Internal Speakers", "displayName": "Internal Speakers",
      "direction": "output", "state": "connected"})"));

  AudioDeviceInfo odd = Sample();
  odd.direction = static_cast<AudioDeviceDirection>(7);
  odd.state = static_cast<AudioDeviceState>(4);
  json replaced = {{"stale", true}};
  to_json(replaced, odd);
  EXPECT_EQ(replaced.size(), 6u);
  EXPECT_TRUE(replaced["direction"].is_null());
  EXPECT_TRUE(replaced["state"].is_null());
}

TEST(AudioJson, DeviceInfoAndDeviceMapRoundTrip) {
  AudioDeviceInfo input = Sample();
  input.id = "input/Mic";
  input.direction = AudioDeviceDirection::Input;
  input.state = AudioDeviceState::DevicePresentNoConnection;
  input.endpointName = "";
  ExpectSameInfo(json(input).get<AudioDeviceInfo>(), input);

  const std::map<std::string, AudioDeviceInfo> devices = {{input.id, input}, {Sample().id, Sample()}};
  const json list = devices;
  ASSERT_TRUE(list.is_object());
  EXPECT_EQ(list.at("input/Mic").at("state"), "device_present_no_connection");
  const auto back = list.get<std::map<std::string, AudioDeviceInfo>>();
  ASSERT_EQ(back.size(), 2u);
  ExpectSameInfo(back.at("input/Mic"), input);
  ExpectSameInfo(back.at("output/Speakers"), Sample());
}

TEST(AudioJson, DeviceInfoReadsWholeOrNotAtAll) {
  const json full = Sample();
  const auto without = [&](const char* key) {
    json copy = full;
    copy.erase(key);
    return copy;
  };
  const auto with = [&](const char* key, json value) {
    json copy = full;
    copy[key] = std::move(value);
    return copy;
  };
  const std::pair<json, const char*> missing[] = {
      {without("id"), "id"}, {without("displayName"), "displayName"}, {without("state"), "state"}};
  const json mistyped[] = {with("id", 7), with("endpointName", nullptr), json::array()};

  AudioDeviceInfo target{"keep", "keep", "keep", "keep", AudioDeviceDirection::Input,
                         AudioDeviceState::DeviceDisabled};
  const AudioDeviceInfo kept = target;
  for (const auto& [value, key] : missing) {
    SCOPED_TRACE(key);
    try {
      from_json(value, target);
      ADD_FAILURE() << "read without " << key;
    } catch (const json::out_of_range& e) {
      EXPECT_NE(std::string(e.what()).find(key), std::string::npos) << e.what();
    }
    ExpectSameInfo(target, kept);
  }
  for (const json& value : mistyped) {
    SCOPED_TRACE(value.dump());
    EXPECT_THROW(from_json(value, target), json::type_error);
    ExpectSameInfo(target, kept);
  }

  const AudioDeviceInfo read = with("extra", 1).get<AudioDeviceInfo>();
  ExpectSameInfo(read, Sample());
  EXPECT_EQ(with("state", "unplugged").get<AudioDeviceInfo>().state, AudioDeviceState::Connected);
  EXPECT_EQ(with("direction", 3).get<AudioDeviceInfo>().direction, AudioDeviceDirection::Input);
}
