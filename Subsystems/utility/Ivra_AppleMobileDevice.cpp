#include "Subsystems/utility/Ivra_AppleMobileDevice.h"

#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Text.h"

#include <cstdlib>
#include <cstring>

namespace Ivra::Utility {

namespace svc = Platform::services;

namespace {

const Ivra::Logger::UnitLog s_log{L"amds"};

const wchar_t* StateName(AmdsState s) {
    switch (s) {
        case AMDS_NOT_FOUND: return L"AMDS_NOT_FOUND";
        case AMDS_STOPPED: return L"AMDS_STOPPED";
        case AMDS_RUNNING: return L"AMDS_RUNNING";
        case AMDS_OTHER: return L"AMDS_OTHER";
    }
    return L"AMDS_OTHER";
}

}  // namespace

bool QueryServiceStatusByName(const std::wstring& name, svc::ServiceStatus* status) {
    int error = 0;
    auto manager = svc::Manager::Open(svc::kGenericRead, &error);
    if (!manager) return false;
    std::vector<svc::ServiceEntry> all;
    if (!manager->EnumerateServices(svc::kServiceWin32 | svc::kServiceDriver, svc::kStateAll, &all, &error))
        return false;
    const std::string wanted = ToLowerCopy(WideToUtf8(name));
    for (const svc::ServiceEntry& e : all) {
        if (ToLowerCopy(e.name) == wanted || ToLowerCopy(e.displayName) == wanted) {
            if (status) *status = e.status;
            return true;
        }
    }
    return false;
}

AmdsState GetAppleMobileDeviceServiceState() {
    const char* forced = getenv("IVRA_FORCE_AMDS_NOT_FOUND");
    if (forced && strlen(forced) < 512) {
        const int value = atoi(forced);
        if (value != 0) s_log.Detailed(L"GetEnvInt:  '%ls' has value %d.", L"IVRA_FORCE_AMDS_NOT_FOUND", value);
        if (value > 0) {
            s_log.Detailed(L"Behaving as if AMDS not found for test.");
            return AMDS_NOT_FOUND;
        }
    }
    svc::ServiceStatus status;
    AmdsState state = AMDS_NOT_FOUND;
    if (QueryServiceStatusByName(kAppleMobileDeviceServiceName, &status)) {
        if (status.currentState == svc::kStopped) state = AMDS_STOPPED;
        else if (status.currentState == svc::kRunning) state = AMDS_RUNNING;
        else state = AMDS_OTHER;
    }
    s_log.Detailed(L"%ls", StateName(state));
    return state;
}

bool AppleMobileDeviceServiceForceStart() {
    s_log.Normal(L"AppleMobileDeviceServiceForceStart");
    s_log.Normal(L"Attempting to start service '%ls'\n", kAppleMobileDeviceServiceName);
    // Connecting and starting is all that is needed: no full access to the manager or the service.
    int error = 0;
    auto manager = svc::Manager::Open(svc::kManagerConnect, &error);
    if (!manager) {
        s_log.Normal(L"  Failed accessing service control manager!\n");
        if (error == svc::kErrorAccessDenied) s_log.Normal(L"  User account may have insufficient privileges.\n");
        return false;
    }
    const std::string name = WideToUtf8(kAppleMobileDeviceServiceName);
    auto service = manager->OpenService(name, svc::kServiceStart | svc::kServiceQueryStatus, &error);
    if (!service) {
        s_log.Normal(L"  Failed opening service '%ls' !\n", kAppleMobileDeviceServiceName);
        s_log.Normal(L"  The service may not exist, or the user account may not have permission to access it.\n");
        return false;
    }
    if (!service->Start({}, &error)) {
        s_log.Normal(L"  Failed starting service '%ls'\n", kAppleMobileDeviceServiceName);
        return false;
    }
    s_log.Normal(L"  Service start request was successful.\n");
    return true;
}

}  // namespace Ivra::Utility
