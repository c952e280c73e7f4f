// The cycle key: steps the default through a list of devices, a press or a dial's detent at a time
// (back when the dial turns left). State 0 while the default is one of them, 1 otherwise.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ButtonSettings.h"
#include "KeyKind.h"

const KeyKind& CycleKey();

// The IDs to use now for the key's devices, in the list's order (after matching).
std::vector<std::string> CycleIDs(const ButtonSettings& settings);

// The position in `ids` of the current default, or -1 when it is none of them. A list may name a
// device more than once: `shown`, the entry the key shows, counts while it is the default, else the
// first entry that is.
int CycleEntryOf(const std::vector<std::string>& ids, const std::string& currentDefault, int shown = -1);

// The position of the device a press makes the default: from the entry of the current default (as
// CycleEntryOf finds it with `shown`), wrapping around, the next connected entry that is another
// device than the default; the first such entry when the default is none of them; the default's
// own entry when no other is connected; -1 when none is. A negative `direction` goes back: the
// previous such entry, the last one when the default is none of them.
int NextCycleEntry(const std::vector<std::string>& ids, const std::string& currentDefault,
                   const std::function<bool(const std::string&)>& connected, int shown = -1, int direction = 1);
