// The audio layer's contract, on the Windows backend under Wine against the test server.
#include "AudioBackendDriver.h"
#include "WineDriver.h"

INSTANTIATE_TEST_SUITE_P(Windows, AudioContract, testing::Values(WineBackendParam()), AudioBackendParamName);
