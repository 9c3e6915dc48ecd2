// The state of the Apple Mobile Device service, through which Apple tablets and phones reach the
// program over USB, and its start when it is stopped.
#pragma once

#include "Platform/services/services.h"

#include <string>

namespace Ivra::Utility {

enum AmdsState {
    AMDS_NOT_FOUND = 0,
    AMDS_STOPPED = 1,
    AMDS_RUNNING = 2,
    AMDS_OTHER = 3,  // start or stop pending, paused
};

inline constexpr const wchar_t* kAppleMobileDeviceServiceName = L"Apple Mobile Device Service";

AmdsState GetAppleMobileDeviceServiceState();
// Asks the service to start; does not wait for it.
bool AppleMobileDeviceServiceForceStart();
// The status of the first installed service or driver whose name or display name equals the name
// without regard to case; false when there is none.
bool QueryServiceStatusByName(const std::wstring& name, Platform::services::ServiceStatus* status);

}  // namespace Ivra::Utility
