// The audio layer's contract, on the libpulse backend against the test server.
#include "AudioBackendDriver.h"
#include "PulseDriver.h"

// One name for every server kind: ctest tells the kinds apart by the test prefix.
INSTANTIATE_TEST_SUITE_P(Pulse, AudioContract, testing::Values(PulseBackendParam()), AudioBackendParamName);
