// The pictures of input keys: a microphone where output keys show the speaker of the manifest's images.
#pragma once

#include <string>

#include "KeyKind.h"

// Base64 PNG of an input key's picture for a state (0 or 1), for setImage.
const std::string& InputKeyImage(KeyKind kind, int state);
