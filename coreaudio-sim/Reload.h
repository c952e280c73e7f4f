// Reloading the device file on SIGHUP: the signal handler only wakes a thread of its own, which
// runs the reload; hangups that come together are one reload.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace CoreAudioSim::Reload {

// Installs the SIGHUP handler and starts the reload thread, once per process. A failure is
// reported with one line on standard error naming path; the service then runs without reloads.
void StartOnHangup(const std::string& path, std::function<void()> reload);

// Reloads made so far, successful or not.
std::uint64_t Count();
// Waits until Count() reaches count; false on timeout.
bool WaitFor(std::uint64_t count, std::chrono::milliseconds timeout);

}  // namespace CoreAudioSim::Reload
