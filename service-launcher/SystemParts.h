// The service's parts on Linux: the service managers it runs under (this system's service manager, or
// systemd), the login manager's console over its D-Bus interface, and the start of the program with
// capabilities dropped.
#pragma once

#include "service-launcher/IvraDisplaySL.h"

#include <memory>

struct sd_bus;

namespace IvraDisplaySL {

// The service manager that started this process: this system's (IVRA_SERVICE_NAME), systemd
// (NOTIFY_SOCKET), or none, whose dispatcher then fails as a program started from a console does.
std::unique_ptr<ServiceHost> MakeServiceHost();

// seat0's active session from org.freedesktop.login1 on the system bus (DBUS_SYSTEM_BUS_ADDRESS names
// another bus). Each question waits at most a second; a bus that went away is connected to again at the
// next question.
class LogindConsoleSessions final : public ConsoleSessions {
public:
    ~LogindConsoleSessions() override;
    std::optional<ConsoleSession> ActiveConsoleSession() override;

private:
    bool Connect();
    void Disconnect();
    sd_bus* m_bus = nullptr;
};

// The program is found in a session when this service started it (it and whatever it started stay the
// service's children), when an earlier run of the service started it there (its environment names the
// session and the service identity), or when the login manager counts it to the session.
// Privileges map onto capabilities: a privilege the service's token holds is one whose capabilities the
// service has (one without a counterpart is held by the service identity, root), and a removed
// privilege's capabilities leave the program's bounding, inheritable and ambient sets, so neither the
// program nor anything it starts gets them back.
class CapabilityProgramLauncher final : public ProgramLauncher {
public:
    std::vector<std::string> TokenPrivileges() override;
    pid_t Start(const std::string& program, const std::string& folder, const std::vector<std::string>& environment,
                const std::vector<std::string>& removedPrivileges, int* error) override;
    pid_t FindInSession(const std::string& sessionId, const std::string& executableName) override;
    pid_t FindStartedInto(const std::string& sessionId, const std::string& executableName) override;
    void Reap() override;

    // The capabilities that stand for a privilege (none for one without a counterpart here).
    static std::vector<int> CapabilitiesOf(const std::string& privilege);

private:
    bool m_subreaper = false;
};

}  // namespace IvraDisplaySL
