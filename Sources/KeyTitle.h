// A device name made to fit on a key: a few short lines.
#pragma once

#include <string>

// At most three lines of at most ten characters, broken between words where it can; what does not
// fit ends in "…". Bytes that are not UTF-8 become U+FFFD, so the title can always be sent.
std::string KeyTitle(const std::string& name);
