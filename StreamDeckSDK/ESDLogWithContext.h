// Log a literal message with the caller's source file as context; braces are not interpreted.
#pragma once

#include <string>

#include "ESDLogger.h"

template <typename Message>
void ESDLogWithContext(const std::string& inContext, const Message& inMessage) {
  ESDLogger::LogMessage(inContext, std::string(inMessage));
}
