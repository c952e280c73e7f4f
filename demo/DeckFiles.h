// Small file and text helpers of the virtual deck.
#pragma once

#include <optional>
#include <string>

// Writes `content` to a temporary file beside `path` and renames it over `path`, so a reader never
// sees half a file. Throws std::runtime_error on failure.
void WriteFileReplacing(const std::string& path, const std::string& content);

std::optional<std::string> ReadWholeFile(const std::string& path);

// The regular file under `root` that a request path names, or nothing when the path may leave
// `root`: only plain names of letters, digits, '.', '-', '_' and '@', separated by '/', and no
// symbolic link below `root`.
std::optional<std::string> ServedFile(const std::string& root, const std::string& requestPath);

// Content type by file extension; "application/octet-stream" for anything unknown.
std::string ContentType(const std::string& path);

// `count` random bytes written as upper-case hex, as the host writes contexts.
std::string RandomHex(std::size_t count);
