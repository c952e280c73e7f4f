// Waiting for the simulated service and the audio layer on it together: the service delivers to
// the layer's listeners, which hand what they record to the layer's notification thread, whose
// subscribers may change the machine again. Quiet once a round of both delivered nothing new.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "Notifier.h"
#include "SimulatedAudioService.h"

namespace CoreAudioSim {

// Waits until every notification of the service has been delivered and the layer's notification
// thread has handed on what its listeners recorded; false on timeout (for instance while
// notifications are held). Not from a subscriber's callback, which would wait for itself.
inline bool WaitForNotifications(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + timeout;
  const auto remaining = [&] {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                    std::chrono::milliseconds(0));
  };
  for (;;) {
    if (!WaitForDeliveries(remaining())) return false;
    const std::uint64_t before = DeliveryCount();
    if (!Halvane::Audio::Notifier::WaitUntilIdle(remaining())) return false;
    if (!WaitForDeliveries(remaining())) return false;
    if (DeliveryCount() == before) return true;
  }
}

}  // namespace CoreAudioSim
