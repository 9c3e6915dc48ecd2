// Tests look into the controller's services (the firewall store's folder watch) and put their own clocks,
// sleeps, state sources, machine facts and folders in; they also make the process forget its analytics
// decision.
#pragma once

#include "IvraDisplayQt/services/FirewallManager.h"
#include "IvraDisplayQt/services/IvraAnalyticsConsent.h"
#include "IvraDisplayQt/services/IvraDeviceHelpers.h"
#include "IvraDisplayQt/services/IvraFirewallCheck.h"
#include "IvraDisplayQt/services/SentryManager.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

struct FirewallTestAccess {
    // True while the store's folder watch stands.
    static bool Watching(const FirewallRuleStore& store) { return store.Watching(); }
    // The switch IVRA_DETAILED_FIREWALL_LOGGING, as if read so.
    static void SetDetailedLogging(bool on) { FirewallManager::SetDetailedLogging(on); }
    // The time source of the manager's product cache (milliseconds).
    static void SetClock(FirewallManager& m, std::function<uint64_t()> clock) { m.m_clock = std::move(clock); }
    // The pause of the start-up check before it looks at the firewall products again.
    static void SetSleep(IvraFirewallCheck& check, std::function<void(int ms)> sleep) { check.m_sleep = std::move(sleep); }
};

struct AppleServiceHelperTestAccess {
    static void SetStateSource(IvraAppleServiceHelper& h, std::function<AppleServiceState()> source) {
        h.m_state = std::move(source);
    }
    static void SetStart(IvraAppleServiceHelper& h, std::function<bool()> start) { h.m_start = std::move(start); }
};

struct SentryManagerTestAccess {
    // The facts Start reads in place of the machine's.
    static void SetFacts(SentryManager& m, const SentryManager::Facts& facts) { m.SetFacts(facts); }
    // The database folder in place of the one GetDatabasePath finds.
    static void SetDatabasePath(SentryManager& m, const std::wstring& path) { m.SetDatabasePath(path); }
};

struct AnalyticsConsentTestAccess {
    // Forgets the process-wide decision, as at the process's start.
    static void ResetProcessDecision() { IvraAnalyticsConsent::ResetProcessDecision(); }
};
