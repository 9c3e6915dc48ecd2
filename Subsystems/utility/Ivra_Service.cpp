#include "Subsystems/utility/Ivra_Service.h"

#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Text.h"
#include "Subsystems/utility/Ivra_Time.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace Ivra::Utility {

namespace svc = Platform::services;

namespace {
const Ivra::Logger::UnitLog s_log{L"Ivra_Service"};
}

void Ivra_Service::LogFailure(const char* stage, int error) const {
    s_log.Normal(L"Failed Ivra_Service %s for for service = [%ls], Error code = [%d]", stage, m_serviceName.c_str(),
                 error);
}

Ivra_Service::Ivra_Service(const std::wstring& serviceName) : m_serviceName(serviceName) {
    int error = 0;
    m_manager = svc::Manager::Open(svc::kManagerConnect | svc::kManagerEnumerateService | svc::kReadControl, &error);
    if (!m_manager) {
        LogFailure("manager initialization", error);
        return;
    }
    m_service = m_manager->OpenService(WideToUtf8(m_serviceName),
                                       svc::kServiceStop | svc::kServiceStart | svc::kServiceEnumerateDependents |
                                           svc::kServiceQueryStatus | svc::kServiceChangeConfig |
                                           svc::kServiceQueryConfig,
                                       &error);
    if (!m_service) LogFailure("service initialization", error);
}

Ivra_Service::~Ivra_Service() {
    m_service.reset();
    m_manager.reset();
}

uint32_t Ivra_Service::GetStartupType() {
    if (!m_service) return 0;
    svc::ServiceConfig config;
    int error = 0;
    if (!m_service->QueryConfig(&config, &error)) {
        LogFailure("config query", error);
        return 0;
    }
    return config.startType;
}

bool Ivra_Service::SetStartupType(uint32_t startType) {
    if (!m_service) return false;
    int error = 0;
    if (!m_service->ChangeStartType(startType, &error)) {
        LogFailure("startup type set", error);
        return false;
    }
    return true;
}

bool Ivra_Service::Start(const std::vector<std::wstring>& arguments) {
    if (!m_service) return false;
    std::vector<std::string> args;
    args.reserve(arguments.size());
    for (const std::wstring& a : arguments) args.push_back(WideToUtf8(a));
    int error = 0;
    if (!m_service->Start(args, &error)) {
        LogFailure("service start", error);
        return false;
    }
    return true;
}

bool Ivra_Service::Stop(uint64_t timeoutMs) {
    if (!m_service) return false;
    // A time-out of 0 would give up on a dependent after its first wait hint; wait a bounded while instead.
    if (timeoutMs == 0) timeoutMs = kDefaultStopTimeoutMs;
    const uint64_t start = GetTimeMs();

    std::vector<svc::ServiceEntry> dependents;
    int error = 0;
    if (!m_service->EnumerateDependents(svc::kStateActive, &dependents, &error)) {
        LogFailure("dependent service query initialization", error);
        return false;
    }
    for (const svc::ServiceEntry& dependent : dependents) {
        auto handle = m_manager->OpenService(dependent.name, svc::kServiceStop | svc::kServiceQueryStatus, &error);
        if (!handle) {
            LogFailure("opening dependent service", error);
            return false;
        }
        svc::ServiceStatus status;
        if (!handle->Control(svc::kControlStop, &status, &error)) {
            LogFailure("stopping dependent service", error);
            return false;
        }
        while (status.currentState != svc::kStopped) {
            const uint32_t wait = std::clamp(status.waitHint, kMinWaitHintMs, kMaxWaitHintMs);
            std::this_thread::sleep_for(std::chrono::milliseconds(wait));
            if (!handle->QueryStatus(&status, &error)) {
                LogFailure("dependent service info query", error);
                return false;
            }
            if (status.currentState != svc::kStopped && GetTimeMs() - start > timeoutMs) {
                LogFailure("dependent service query timeout", svc::kErrorServiceRequestTimeout);
                return false;
            }
        }
    }
    svc::ServiceStatus status;
    if (!m_service->Control(svc::kControlStop, &status, &error)) {
        LogFailure("service stop", error);
        return false;
    }
    return true;
}

}  // namespace Ivra::Utility
