// The set key: makes its device the default. State 0 while it is the default, 1 otherwise.
#pragma once

#include "KeyKind.h"

const KeyKind& SetKey();
