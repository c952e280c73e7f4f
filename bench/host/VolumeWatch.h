// What the audio service saw of one device's volume while a dial spun, seen from outside the plugin:
// on the simulated service each set it took (every set writes its state file, so each rename of that
// file is one), on a sound server each change of the sink's volume it told its clients (through a
// subscription of our own). Each with the volume after it and when it was seen.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

class VolumeWatch {
 public:
  using Clock = std::chrono::steady_clock;
  struct Seen {
    Clock::time_point at;
    int percent;  // the volume then, rounded to a percent
  };

  virtual ~VolumeWatch() = default;

  // Everything seen since the watch began.
  virtual std::vector<Seen> Changes() const = 0;
  // The device's volume now, as the service has it.
  virtual int Percent() const = 0;
  // Waits until the volume reads `percent`; false when it does not within `timeout`.
  virtual bool WaitFor(int percent, std::chrono::milliseconds timeout) const = 0;
};

// The simulated service's state file `path` (VELLORAN_SIM_STATE), for the output device with `uid`.
// Throws std::runtime_error when it cannot watch the file.
std::unique_ptr<VolumeWatch> WatchStateFile(const std::string& path, const std::string& uid);
// The sink `name` on the server that PULSE_SERVER names. Throws std::runtime_error when it cannot
// connect or there is no such sink.
std::unique_ptr<VolumeWatch> WatchPulseSink(const std::string& name);
// Sets the sink's volume (all channels) on that server and returns once the server has it.
void SetPulseSinkPercent(const std::string& name, int percent);
