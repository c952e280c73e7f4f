// What the host's log is told about the audio service, for sequences of the layer's changes and
// the host's first event.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "AudioServiceLog.h"

namespace {

struct Row {
  const char* name;
  // L: the layer says lost, B: back, H: a host event.
  std::string steps;
  std::vector<std::string> told;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.steps; }

class ServiceLogRows : public testing::TestWithParam<Row> {};

TEST_P(ServiceLogRows, TellsEachChangeOnceTheHostListens) {
  std::vector<std::string> told;
  AudioServiceLog log([&](const std::string& line) { told.push_back(line); });
  for (const char step : GetParam().steps) {
    if (step == 'L') log.ServiceChanged(false);
    if (step == 'B') log.ServiceChanged(true);
    if (step == 'H') log.HostIsListening();
  }
  EXPECT_EQ(told, GetParam().told);
}

const std::string kLost = AudioServiceLog::kLost;
const std::string kBack = AudioServiceLog::kBack;

INSTANTIATE_TEST_SUITE_P(
    AudioServiceLog, ServiceLogRows,
    testing::Values(Row{"NothingWhileConnected", "HHB", {}},
                    Row{"LostAndBack", "HLB", {kLost, kBack}},
                    Row{"LostBeforeTheHostListensIsToldAtItsFirstEvent", "LHH", {kLost}},
                    Row{"LostAndBackBeforeTheHostListensIsNotNews", "LBH", {}},
                    Row{"RepeatedLossesAreOne", "HLLLB", {kLost, kBack}},
                    Row{"EveryLossAndReturn", "HLBLB", {kLost, kBack, kLost, kBack}},
                    Row{"NothingBeforeTheHostListens", "LBL", {}}),
    [](const testing::TestParamInfo<Row>& row) { return row.param.name; });

}  // namespace
