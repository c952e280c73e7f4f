// The service's side of the CoreFoundation string stand-in.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <string>

namespace CoreAudioSim::Strings {

// A new string with one reference, which the receiver releases.
CFStringRef Make(const std::string& text);
const std::string& Text(CFStringRef string);
bool IsValidUtf8(const std::string& text);

}  // namespace CoreAudioSim::Strings
