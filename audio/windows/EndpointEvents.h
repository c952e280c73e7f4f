// The process's one endpoint notification client, registered with the system on first use. The
// system calls it on a thread of its own; tests call it as the system would.
#pragma once

#include <windows.h>
#include <mmdeviceapi.h>

namespace Halvane::Audio::Windows {

IMMNotificationClient& EndpointNotificationClient();

}  // namespace Halvane::Audio::Windows
