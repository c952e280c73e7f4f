// The launch arguments on Windows. The system keeps the command line in UTF-16; a plain main
// would get it in the ANSI code page, which turns a name such as "日本" into "??" and may best-fit
// a full-width quote into one that changes how the line splits. So the entry is wmain, and each
// argument reaches the frame in UTF-8.
#pragma once

#include <string>

class ESDBasePlugin;

// One argument in UTF-8; an unpaired surrogate becomes U+FFFD.
std::string ESDArgumentToUTF8(const wchar_t* argument);

// esd_main with every argument in UTF-8: what a plugin's wmain calls.
int esd_wmain(int argc, const wchar_t* const argv[], ESDBasePlugin* plugin);
