// The frame's path type. std::filesystem has the interface the frame needs.
#pragma once

#include <filesystem>

namespace filesystem = std::filesystem;
