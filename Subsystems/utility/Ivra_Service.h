// Control of one service by name: its start type, its start with arguments, and its stop after the
// services that depend on it have stopped.
#pragma once

#include "Platform/services/services.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Ivra::Utility {

class Ivra_Service {
public:
    // A stop asked with a time-out of 0 waits at most this long for the dependent services.
    static constexpr uint64_t kDefaultStopTimeoutMs = 20000;
    // The wait between two status queries of a stopping dependent: its wait hint, kept within these.
    static constexpr uint32_t kMinWaitHintMs = 100;
    static constexpr uint32_t kMaxWaitHintMs = 5000;

    explicit Ivra_Service(const std::wstring& serviceName);
    ~Ivra_Service();
    Ivra_Service(const Ivra_Service&) = delete;
    Ivra_Service& operator=(const Ivra_Service&) = delete;

    // The configured start type (0 boot .. 4 disabled); 0 also when it cannot be read.
    uint32_t GetStartupType();
    bool SetStartupType(uint32_t startType);
    // Asks for the start; does not wait for the service to run.
    bool Start(const std::vector<std::wstring>& arguments = {});
    // Stops the active dependents (waiting for each up to the time-out), then asks the service to stop.
    bool Stop(uint64_t timeoutMs);

private:
    void LogFailure(const char* stage, int error) const;

    std::wstring m_serviceName;
    std::unique_ptr<Platform::services::Service> m_service;
    std::unique_ptr<Platform::services::Manager> m_manager;
};

}  // namespace Ivra::Utility
