// What the analytics tests share: a consent switch (the controller's answer), a transport that keeps what
// the reporter hands it, and a reporter set up with fixed identity fields and a fixed clock.
#pragma once

#include "Subsystems/telemetry/Ivra_MixPanelAnalytics.h"

#include <gtest/gtest.h>

#include <cpprest/json.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace IvraTest {

using namespace Ivra::Analytics;

inline constexpr int64_t kFixedTime = 1700000000123;

class ConsentSwitch : public Ivra_AnalyticsConsent {
public:
    explicit ConsentSwitch(bool on = true) : m_on(on) {}
    bool IsAnalyticsConsented() const override { return m_on.load(); }
    void Set(bool on) { m_on = on; }

private:
    std::atomic<bool> m_on;
};

// Keeps every post and answers with the outcome chosen.
class KeepingTransport : public Ivra_AnalyticsTransport {
public:
    AnalyticsPostOutcome Post(const AnalyticsPost& post) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_posts.push_back(post);
        return m_outcome;
    }
    void CancelPending() override {}
    void SetOutcome(AnalyticsPostOutcome outcome) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_outcome = outcome;
    }
    std::vector<AnalyticsPost> Posts() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_posts;
    }
    // The bodies of the track posts, parsed.
    std::vector<web::json::value> Events() {
        std::vector<web::json::value> out;
        for (const AnalyticsPost& p : Posts())
            if (p.url.find("#create-identity") == std::string::npos) out.push_back(web::json::value::parse(p.body));
        return out;
    }

private:
    std::mutex m_mutex;
    std::vector<AnalyticsPost> m_posts;
    AnalyticsPostOutcome m_outcome = AnalyticsPostOutcome::Delivered;
};

inline Ivra_MixPanelConfig TestConfig() {
    Ivra_MixPanelConfig c;
    c.publicApiBase = L"https://analytics.invalid";
    c.projectTokenMode0 = L"00000000000000000000000000000000";
    c.projectTokenMode1 = L"11111111111111111111111111111111";
    c.firstRetryDelay = std::chrono::milliseconds(30);
    c.clock = [] { return kFixedTime; };
    return c;
}

// The identity fields as the controller writes them.
inline void WriteIdentity(Ivra_MixPanelAnalytics& r) {
    r.m_Mode = 1;
    r.m_AnalyticsId = L"0b1c2d3e-0000-11ee-8000-0242ac120002";
    r.m_AppVersion = L"3.0.9.1";
    r.m_OSName = L"Debian GNU/Linux 12 (bookworm)";
    r.m_DeviceBrand = L"Maker";
    r.m_DeviceModel = L"Model 7";
    r.m_Language = L"en-us";
    r.m_AppDisplayName = L"Ivra Display";
}

}  // namespace IvraTest
