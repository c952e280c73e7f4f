// The pictures of input keys: a microphone where output keys show the speaker of the manifest's images.
#pragma once

#include <string>

// Base64 PNG of the input picture images/keys/<stem>-input@2x.png, for setImage; "" for a stem
// the bundle has no picture of.
const std::string& InputKeyImage(const std::string& stem);
