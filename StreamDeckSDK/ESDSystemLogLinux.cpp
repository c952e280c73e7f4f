// The system log on Linux: syslog, with the message passed as data, never as a format.
#include <syslog.h>

#include "ESDLogger.h"

void ESDLogger::LogToSystem(const std::string& inMessage) { syslog(LOG_USER | LOG_NOTICE, "%s", inMessage.c_str()); }
