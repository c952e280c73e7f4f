// The contract driver for the CoreAudio layer on the simulated audio service.
#pragma once

#include <memory>

#include "AudioBackendDriver.h"

std::unique_ptr<AudioBackendDriver> MakeSimAudioDriver();
