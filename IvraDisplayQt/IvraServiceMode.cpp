#include "IvraDisplayQt/IvraServiceMode.h"

#include "Platform/identity/identity.h"
#include "Platform/paths/paths.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Process.h"
#include "Subsystems/utility/Ivra_Service.h"
#include "Subsystems/utility/Ivra_WindowsUtil.h"

#include <memory>

namespace IvraMain {

namespace {
const Ivra::Logger::UnitLog s_log{L"main"};
constexpr const char* kServiceName = "IvraDisplaySL";

class SystemPorts final : public ServiceModePorts {
public:
    bool runningAsSystem() override { return Platform::identity::IsServiceIdentity(); }
    bool runAsServicePolicy() override { return Ivra::Utility::Ivra_WindowsUtil::IsRunAsService(); }
    uint32_t startupType() override { return service().GetStartupType(); }
    bool setStartupType(uint32_t type) override { return service().SetStartupType(type); }
    bool startService() override { return service().Start(); }
    bool stopService() override { return service().Stop(0); }
    bool restartAsConsoleUser() override {
        const std::string exe = Platform::paths::ExecutablePath();
        return Ivra::Utility::Ivra_Process::CreateProcessAsConsoleUser(std::wstring(exe.begin(), exe.end()),
                                                                       std::vector<std::wstring>{});
    }

private:
    Ivra::Utility::Ivra_Service& service() {
        if (!m_service) m_service = std::make_unique<Ivra::Utility::Ivra_Service>(L"IvraDisplaySL");
        return *m_service;
    }
    std::unique_ptr<Ivra::Utility::Ivra_Service> m_service;
};
}  // namespace

ServiceModePorts& SystemServiceModePorts() {
    static SystemPorts ports;
    return ports;
}

bool CheckServiceMode(ServiceModePorts& p) {
    const bool system = p.runningAsSystem();
    const bool asService = p.runAsServicePolicy();
    if (system && asService) return false;
    const uint32_t previous = p.startupType();
    if (previous == 0) {
        s_log.Normal("ERROR: Cannot query startup type for %s. The service may not be installed or does not have "
                     "permissions for startup type to be queried as a normal user.",
                     kServiceName);
        return false;
    }
    const uint32_t wanted = asService ? 2 : 3;
    if (previous != wanted && !p.setStartupType(wanted)) {
        s_log.Normal("ERROR: the startup type for %s could not be set to [%d]!", kServiceName, int(wanted));
        return false;
    }
    if (asService) {
        if (p.startService()) return true;
    } else if (!system) {
        return false;
    } else if (p.stopService()) {
        s_log.Normal("We are running as SYSTEM but should not be.  Stopping the service and attempting to restart "
                     "as current user");
        p.restartAsConsoleUser();
        return true;
    }
    s_log.Normal("ERROR: Failure managing the %s service! Resetting startup type.", kServiceName);
    if (previous != wanted && !p.setStartupType(previous))
        s_log.Normal("ERROR: Could not restore startup type for %s to [%d]!", kServiceName, int(previous));
    return false;
}

}  // namespace IvraMain
