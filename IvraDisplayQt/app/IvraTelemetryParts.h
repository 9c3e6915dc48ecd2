// The program's analytics and crash-report side: the user's consent (asked at the first interface start,
// kept in the settings, changed on the settings page), the crash reports that follow it, and the analytics
// reporter made at start-up for a consented run, with its identity and the machine's common properties,
// posting through the HTTPS transport to the service the settings name.
//
// GUI thread, except reportEvent and the consent gate, which engine threads and the reporter's sender
// thread call: the reporter is made before the engine starts and goes after it has stopped, and the gate
// is an atomic that follows the consent.
#pragma once

#include "IvraDisplayQt/services/IvraAnalyticsConsent.h"
#include "Subsystems/telemetry/Ivra_AnalyticsTransport.h"

#include <atomic>
#include <memory>
#include <string>

class IvraControllerPort;
class IvraSettingsStore;
class IvraWebManager;
class SentryManager;
namespace Ivra::Analytics {
class Ivra_MixPanelAnalytics;
}

class IvraTelemetryParts final {
public:
    // The crash reporter's collector is set here (before the crash reporter starts) from the settings.
    IvraTelemetryParts(IvraControllerPort& controller, IvraSettingsStore& settings, SentryManager& crashReports);
    ~IvraTelemetryParts();

    // The main object's construction: the stored consent looked up (a consented run gives the crash
    // reports their consent at once).
    void onConstruction();
    // The end of the construction, before the engine starts: the reporter of a consented run, with its
    // identity and the machine's properties, and the start events. web: the account services (may be null).
    void setupReporter(IvraWebManager* web, int monitorCount);
    // The interface has started: a first run asks the question here. True when the program must end
    // (the question found another instance running).
    bool onInterfaceStart();
    // A usage event (engine threads too): sent only with consent.
    void reportEvent(const std::wstring& name);
    void setLoggedIn(bool signedIn);
    // The orderly end: "Application End" and the queue posted within its bound.
    void shutdown();

    bool analyticsEnabled() const { return m_gate.consented.load(); }

    // The user turned "send diagnostics data" on or off.
    void setAnalyticsAllowed(bool on);

private:
    class Gate final : public Ivra::Analytics::Ivra_AnalyticsConsent {
    public:
        bool IsAnalyticsConsented() const override { return consented.load(); }
        std::atomic<bool> consented{false};
    };
    void followConsent();

    IvraControllerPort& m_controller;
    IvraSettingsStore& m_settings;
    SentryManager& m_crashReports;
    IvraAnalyticsConsent m_consent;
    Gate m_gate;
    std::unique_ptr<Ivra::Analytics::Ivra_AnalyticsTransport> m_transport;
    std::unique_ptr<Ivra::Analytics::Ivra_MixPanelAnalytics> m_reporter;
};
