// The system log on macOS: the unified log, with the message public so it is not redacted.
#include <os/log.h>

#include "ESDLogger.h"

void ESDLogger::LogToSystem(const std::string& inMessage) {
  os_log(OS_LOG_DEFAULT, "%{public}s", inMessage.c_str());
}
