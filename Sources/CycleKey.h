// The cycle key: steps the default through a list of devices. State 0 while the default is one of
// them, 1 otherwise.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ButtonSettings.h"

// The IDs to use now for the key's devices, in the list's order (after matching).
std::vector<std::string> CycleIDs(const ButtonSettings& settings);

// The position in `ids` of the current default, or -1 when it is none of them.
int CycleEntryOf(const std::vector<std::string>& ids, const std::string& currentDefault);

// The position of the device a press makes the default: the next connected entry after the
// current default, wrapping around; the first connected entry when the default is none of them;
// -1 when no entry is connected.
int NextCycleEntry(const std::vector<std::string>& ids, const std::string& currentDefault,
                   const std::function<bool(const std::string&)>& connected);
