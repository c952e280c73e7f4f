// What a contract driver adds where its machine can bring a device back under a new platform number
// and restart the audio service (CoreAudio does both). The contract rows that need it skip on a
// driver without it.
#pragma once

#include <string>

class ServiceEventsDriver {
 public:
  virtual ~ServiceEventsDriver() = default;
  // Unplugs the device of a known endpoint and plugs it back in: its IDs stay, the platform's
  // number for it changes.
  virtual void ReplugElsewhere(const std::string& id) = 0;
  // Restarts the audio service, as a crash or a driver install does.
  virtual void RestartServiceElsewhere() = 0;
};
