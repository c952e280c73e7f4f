// The device-ID rule every backend reads IDs by, and the plug-event diff of two device-list reads.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "DeviceID.h"
#include "PlugEvents.h"

using namespace Halvane::Audio;

namespace {

constexpr auto kOutput = AudioDeviceDirection::Output;
constexpr auto kInput = AudioDeviceDirection::Input;

}  // namespace

TEST(DeviceID, SplitsAtTheFirstSlashAndOnlyAnExactInputWordIsInput) {
  struct Row {
    std::string id;
    AudioDeviceDirection direction;
    std::string uid;
  };
  const Row rows[] = {
      {"output/Speakers", kOutput, "Speakers"},
      {"input/Mic", kInput, "Mic"},
      {"", kOutput, ""},
      {"input/", kInput, ""},
      {"output/", kOutput, ""},
      {"input", kInput, "input"},
      {"output", kOutput, "output"},
      {"Input/x", kOutput, "x"},
      {"INPUT/x", kOutput, "x"},
      {"inputs/x", kOutput, "x"},
      {" input/x", kOutput, "x"},
      {"/x", kOutput, "x"},
      {"input/a/b", kInput, "a/b"},
      {"output//x", kOutput, "/x"},
      {"sink", kOutput, "sink"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("\"" + row.id + "\"");
    const DeviceIDParts parts = SplitDeviceID(row.id);
    EXPECT_EQ(parts.direction, row.direction);
    EXPECT_EQ(parts.uid, row.uid);
    EXPECT_EQ(DeviceIDDirection(row.id), row.direction);
  }
}

TEST(DeviceID, MakesTheDirectionWordSlashAndUID) {
  EXPECT_EQ(MakeDeviceID(kOutput, "Speakers"), "output/Speakers");
  EXPECT_EQ(MakeDeviceID(kInput, "Mic"), "input/Mic");
  EXPECT_EQ(MakeDeviceID(kInput, ""), "input/");
  EXPECT_EQ(MakeDeviceID(static_cast<AudioDeviceDirection>(7), "x"), "output/x");
  for (const std::string uid : {"", "a/b", "input", "Lautsprecher \xC3\xBC"}) {
    for (const AudioDeviceDirection direction : {kOutput, kInput}) {
      const DeviceIDParts parts = SplitDeviceID(MakeDeviceID(direction, uid));
      EXPECT_EQ(parts.direction, direction) << uid;
      EXPECT_EQ(parts.uid, uid);
    }
  }
}

namespace {

using Device = PluggedDevice<int>;
PlugEventList::value_type Added(const std::string& id) { return {AudioDevicePlugEvent::Added, id}; }
PlugEventList::value_type Removed(const std::string& id) { return {AudioDevicePlugEvent::Removed, id}; }

}  // namespace

TEST(PlugEvents, AddedBeforeRemovedEachInTheOrderOfItsRead) {
  const std::vector<Device> previous = {{2, {"output/Two"}}, {3, {"input/Three", "output/Three"}}, {4, {"input/Four"}}};
  const std::vector<Device> current = {{2, {"output/Two"}}, {5, {"input/Five", "output/Five"}}, {9, {"output/Nine"}}};
  EXPECT_EQ(DiffPluggedDevices(previous, current),
            (PlugEventList{Added("input/Five"), Added("output/Five"), Added("output/Nine"), Removed("input/Three"),
                           Removed("output/Three"), Removed("input/Four")}));
}

// Identity is the key: a device kept under its key gives nothing, even with other endpoints now.
TEST(PlugEvents, AKeptKeyGivesNothing) {
  EXPECT_EQ(DiffPluggedDevices<int>({{4, {"output/Old"}}}, {{4, {"input/New", "output/New"}}}), PlugEventList{});
  EXPECT_EQ(DiffPluggedDevices<int>({}, {}), PlugEventList{});
  EXPECT_EQ(DiffPluggedDevices<std::string>({{"output/A", {"output/A"}}}, {}), PlugEventList{Removed("output/A")});
}

TEST(PlugEvents, TellingStopsOnceTheSubscriptionEnded) {
  std::atomic<bool> ended{false};
  std::vector<std::string> told;
  TellPlugEvents({Added("a"), Added("b"), Removed("c")},
                 [&](AudioDevicePlugEvent, const std::string& id) {
                   told.push_back(id);
                   if (id == "b") ended = true;
                 },
                 ended);
  EXPECT_EQ(told, (std::vector<std::string>{"a", "b"}));
}
