// Whether the program must end at once because the session-launcher service takes over (or because it
// runs as the service identity when it should not, and restarts itself as the console user).
#pragma once

#include <cstdint>

namespace IvraMain {

// What the decision reads and changes; the program's are the service manager's and the machine policy's.
class ServiceModePorts {
public:
    virtual ~ServiceModePorts() = default;
    virtual bool runningAsSystem() = 0;      // the service identity
    virtual bool runAsServicePolicy() = 0;   // the machine policy "RunAsService" is 1
    virtual uint32_t startupType() = 0;      // 0 when it cannot be read
    virtual bool setStartupType(uint32_t type) = 0;
    virtual bool startService() = 0;
    virtual bool stopService() = 0;
    virtual bool restartAsConsoleUser() = 0;  // this program again, as the console user, without arguments
};

// The production ports: the "IvraDisplaySL" service and the machine policy.
ServiceModePorts& SystemServiceModePorts();

bool CheckServiceMode(ServiceModePorts& ports);

}  // namespace IvraMain
