// The controller's firewall operations: the start-up check that asks the user once and then runs this
// program elevated with /ADD_TO_FIREWALL, the notice about another firewall product, the firewall-warning
// state after sign-in, and the command-line actions /ADD_TO_FIREWALL, /REMOVE_FROM_FIREWALL and
// /REMOVE_ALL_FROM_FIREWALL.
#pragma once

#include "IvraDisplayQt/services/FirewallManager.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

class IvraControllerPort;
class IvraElevation;
class IvraSettingsStore;

class IvraFirewallCheck {
public:
    using BackendFactory = std::function<std::unique_ptr<FirewallBackend>()>;
    // An empty factory gives the machine's backend.
    IvraFirewallCheck(IvraControllerPort& controller, IvraSettingsStore& settings, IvraElevation& elevation,
                      std::wstring exePath, BackendFactory factory = {});

    bool WasExeRecentlyAddedToFirewall();
    bool DidFirewallProductChangeSinceLastSession();
    void AddIvraToWindowsFirewall();
    // After sign-in: the value of the firewall-warning state (true hides the warning), or none when the
    // check is switched off or the firewall cannot be read.
    std::optional<bool> FirewallWarningDisabledAfterSignIn();

private:
    // Tests (tests/services_test_access.h) put a sleep of their own in.
    friend struct FirewallTestAccess;

    std::unique_ptr<FirewallManager> MakeManager();
    bool CheckSwitchedOff();

    IvraControllerPort& m_controller;
    IvraSettingsStore& m_settings;
    IvraElevation& m_elevation;
    std::wstring m_exePath;
    BackendFactory m_factory;
    std::function<void(int)> m_sleep;
};

// The command-line actions; what they print goes to *out (standard output in the program). The backend
// is the machine's unless a factory is given.
void AddToWindowsFirewall(std::string* out, const std::wstring& exePath, const IvraFirewallCheck::BackendFactory& factory = {});
void RemoveFromWindowsFirewall(bool allInstances, std::string* out, const std::wstring& exePath,
                               const IvraFirewallCheck::BackendFactory& factory = {});
