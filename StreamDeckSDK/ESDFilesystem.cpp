// The path type is std::filesystem, which the standard library compiles; nothing to build here.
#include "ESDFilesystem.h"
