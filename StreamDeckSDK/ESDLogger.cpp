#include "ESDLogger.h"

#include <fmt/format.h>

#include "ESDConnectionManager.h"

namespace {
// Set once on the main thread before the connection starts; read from any thread afterwards.
ESDConnectionManager* sConnectionManager = nullptr;
}  // namespace

void ESDLogger::SetConnectionManager(ESDConnectionManager* inConnectionManager) {
  sConnectionManager = inConnectionManager;
}

std::string ESDLogger::LogLine(const std::string& inContext, const std::string& inMessage) {
  // Contexts are source file paths; both separators count so Windows-style paths work too.
  const auto separator = inContext.find_last_of("/\\");
  const std::string fileName = separator == std::string::npos ? inContext : inContext.substr(separator + 1);
  return fmt::format("{}: {}", fileName, inMessage);
}

void ESDLogger::LogMessage(const std::string& inContext, const std::string& inMessage) {
  if (sConnectionManager != nullptr) sConnectionManager->LogMessage(LogLine(inContext, inMessage));
}

void ESDLogger::LogToStreamDeckSoftware(const std::string& inMessage) {
  if (sConnectionManager != nullptr) sConnectionManager->LogMessage(inMessage);
}
