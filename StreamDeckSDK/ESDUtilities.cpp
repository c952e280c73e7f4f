#include <chrono>
#include <thread>

#include "ESDUtilities.h"

void ESDUtilities::DoSleep(int inMilliseconds) {
  // sleep_for resumes after signals and takes the whole range of int milliseconds, where a
  // microsecond count in 32 bits would overflow past about 35 minutes.
  if (inMilliseconds <= 0) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(inMilliseconds));
}

std::string ESDUtilities::AddPathComponent(const std::string& inPath, const std::string& inComponentToAdd) {
  if (inPath.empty()) return inComponentToAdd;

  const bool pathEndsWithSlash = inPath.back() == '/';
  const bool componentStartsWithSlash = !inComponentToAdd.empty() && inComponentToAdd.front() == '/';
  if (pathEndsWithSlash && componentStartsWithSlash) return inPath + inComponentToAdd.substr(1);
  if (pathEndsWithSlash || componentStartsWithSlash) return inPath + inComponentToAdd;
  return inPath + "/" + inComponentToAdd;
}

namespace {
// The path without its trailing slashes; "/" when nothing else is left.
std::string WithoutTrailingSlashes(const std::string& inPath) {
  const auto last = inPath.find_last_not_of('/');
  if (last == std::string::npos) return "/";
  return inPath.substr(0, last + 1);
}
}  // namespace

std::string ESDUtilities::GetParentDirectoryPath(const std::string& inPath) {
  if (inPath.empty()) return "/";
  if (inPath.front() != '/') return "";  // relative paths have no known parent

  const std::string path = WithoutTrailingSlashes(inPath);
  const auto separator = path.rfind('/');
  if (separator == 0 || separator == std::string::npos) return "/";
  return path.substr(0, separator);
}

std::string ESDUtilities::GetFileName(const std::string& inPath) {
  const std::string parent = GetParentDirectoryPath(inPath);
  if (parent.size() >= inPath.size()) return parent;

  const std::string path = WithoutTrailingSlashes(inPath);
  const auto separator = path.rfind('/');
  if (separator == std::string::npos) return path;
  return path.substr(separator + 1);
}
