// The toggle key: switches the default between its primary and its secondary device. State 0 while
// the primary is the default, 1 while the secondary is, the alert while neither is.
#pragma once

#include "KeyKind.h"

const KeyKind& ToggleKey();
