// Log lines to the Stream Deck host ("file: message"), dropped while no connection manager is set.
#pragma once

#include <string>

class ESDConnectionManager;

class ESDLogger {
 public:
  static void SetConnectionManager(ESDConnectionManager* inConnectionManager);
  static void LogMessage(const std::string& inContext, const std::string& inMessage);
  // The line LogMessage sends: the context's last path component, ": " and the message.
  static std::string LogLine(const std::string& inContext, const std::string& inMessage);
  static void LogToStreamDeckSoftware(const std::string& inMessage);
  // The message goes to the system log unchanged; never to the host.
  static void LogToSystem(const std::string& inMessage);
};
