// Volume on the Windows endpoint API is not offered yet: every endpoint answers as one without a
// volume control, and a volume subscription is never called.
#include <stdexcept>

#include "AudioDevices.h"

namespace Halvane::Audio {

class VolumeCallbackHandle::Impl {};

float GetAudioDeviceVolume(const std::string&) { throw operation_not_supported_error(); }

void SetAudioDeviceVolume(const std::string&, float) { throw operation_not_supported_error(); }

VolumeCallbackHandle AddAudioDeviceVolumeCallback(const std::string&, std::function<void(float)> callback) {
  if (!callback) throw std::invalid_argument("AddAudioDeviceVolumeCallback: empty callback");
  return VolumeCallbackHandle(std::make_shared<VolumeCallbackHandle::Impl>());
}

}  // namespace Halvane::Audio
