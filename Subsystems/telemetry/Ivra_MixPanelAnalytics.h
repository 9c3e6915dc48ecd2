// The service reporter: builds every event of the catalogue as the analytics service's JSON (an array
// of one object with "event" and "properties"), queues it, and posts the queue in order, one event per
// request, on a sender thread of its own; the signed-in user is identified to the service once.
//
// Delivery rules: nothing is queued or posted while the consent gate says no; the queue holds at most
// `queueLimit` events (the oldest goes first when it is full); an event the service could not take now
// (no connection, time-out, 429, 503) is tried again, at most `maxAttempts` times in all, after a pause
// that doubles each time; at destruction what is queued is posted within `shutdownDeadline`, then the
// rest is dropped. Secrets found in caller texts (tokens, passwords, codes, bearer values, link queries)
// are masked before they enter an event.
#pragma once

#include "Subsystems/telemetry/Ivra_AnalyticsReporter.h"
#include "Subsystems/telemetry/Ivra_AnalyticsTransport.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <thread>

namespace Ivra::Analytics {

struct Ivra_MixPanelConfig {
    // The analytics service's public API base, used while no base URL was set (https, no final '/').
    std::wstring publicApiBase = L"https://api.mixpanel.com";
    // The project tokens of mode 0 and mode 1 (32 lower-case hexadecimal characters each).
    std::wstring projectTokenMode0;
    std::wstring projectTokenMode1;
    int32_t httpTimeoutSeconds = 5;
    size_t queueLimit = 1000;
    int maxAttempts = 3;
    std::chrono::milliseconds firstRetryDelay{1000};
    std::chrono::milliseconds shutdownDeadline{5000};
    // Milliseconds since the Unix epoch, now (the system clock when empty).
    std::function<int64_t()> clock;
};

// Figures of the sender, for the controller's log and for tests.
struct AnalyticsDeliveryCounters {
    uint64_t queued = 0;
    uint64_t delivered = 0;
    uint64_t dropped = 0;         // answered with a final error, or given up after every attempt
    uint64_t droppedOverflow = 0; // pushed out of a full queue
    uint64_t droppedNoConsent = 0;
    uint64_t droppedAtShutdown = 0;
    uint64_t retries = 0;
    uint64_t identifyPosts = 0;
};

class Ivra_MixPanelAnalytics : public Ivra_AnalyticsReporter {
public:
    // The transport and the consent gate must outlive the reporter.
    Ivra_MixPanelAnalytics(Ivra_AnalyticsTransport& transport, const Ivra_AnalyticsConsent& consent,
                           Ivra_MixPanelConfig config = {});
    // Posts what is queued (within the shutdown deadline) and ends the sender thread. Never call it on
    // the sender thread.
    ~Ivra_MixPanelAnalytics() override;

    void ReportApplicationStart(bool isFirstStart, bool previousSessionCrashed, uint32_t monitorCount) override;
    void ReportApplicationEnd() override;
    void ReportSwitchingToBackupWireless() override;
    void ReportSwitchingToWired() override;
    void ReportConnectionStart(const AnalyticsConnectionStartInfo& info) override;
    void ReportConnectionEnd(const AnalyticsConnectionStatistics& statistics) override;
    void ReportDisplayDriverStatus(bool found) override;
    void ReportConnectionError(const int32_t& errorType) override;
    void ReportConnectionStreaming(bool isMirrored, int32_t width, int32_t height, int32_t orientation,
                                   const std::wstring& videoCodec, const std::wstring& connectionId) override;
    void ReportConsentedToAnalytics(bool consented) override;
    void ReportEvent(const std::wstring& name) override;
    void ReportRDPConnectionInfo(const AnalyticsRDPConnectionInfo& info) override;
    void ReportProxyConnection(const std::wstring& proxyAddress, uint32_t port) override;
    void ReportProxyFailure(const std::wstring& failedFunction, uint32_t errorCode) override;
    void ReportLogIn(const std::wstring& accountEmail) override;
    void ReportLogOut() override;
    void ReportConnectWithCodeEvent(int32_t kind, const void* data) override;
    void ReportFileTransferEvent(int32_t kind, const wchar_t* text) override;
    void ReportClipboardSyncEvent(int32_t kind, const wchar_t* text) override;
    void ReportFitScreenEvent(int32_t kind, const wchar_t* text) override;
    void SetStylusHelpNotificationEnabled(bool value, bool hasValue) override;
    void SetStylusPhotoshopAutofixEnabled(bool value, bool hasValue) override;
    void SetBackupWifiConnectionsDisabled(bool value) override;

    // Writes the properties every event carries into element 0 of the event (a null value becomes the
    // array of one object first).
    virtual void AddCommonProperties(web::json::value& event, bool useSenderAddress);
    // Adds the text properties and queues the event for the sender thread.
    virtual void QueueEvent(web::json::value& event);

    // The token of m_Mode: mode 0 and 1 have their own, any other mode "NOT DEFINED".
    std::wstring GetProjectToken() const;
    std::wstring GetTrackURL() const;
    std::wstring GetIdentifyURL() const;

    AnalyticsDeliveryCounters Counters() const;
    size_t QueuedEvents() const;
    // Waits until the queue is empty and no post is in progress; false on time-out. For tests and tools.
    bool WaitUntilIdle(std::chrono::milliseconds timeout) const;

private:
    // Tests (tests/analytics_test_access.h) make the process's first display-driver report owed again.
    friend struct MixPanelAnalyticsTestAccess;
    // The next display-driver status is sent whatever its value, as at the process's start.
    static void OweFirstDisplayDriverReport();

    void SenderThread();
    // Posts one queued body; false when the thread should stop (terminate during a retry pause).
    void Deliver(const std::string& body, bool finalDrain);
    void SendIdentify();
    void Drain(bool finalDrain);
    int64_t NowMs() const;
    bool Consented() const;
    // Starts an event: false (and nothing to send) while excluded by sampling.
    bool Begin(web::json::value& event, const char* name, bool useSenderAddress = true);

    Ivra_AnalyticsTransport& m_Transport;
    const Ivra_AnalyticsConsent& m_Consent;
    Ivra_MixPanelConfig m_Config;

    // Guarded by m_StateMutex (with the base's fields).
    int32_t m_EventCounter = 0;
    int64_t m_FirstEventTime = 0;
    bool m_StylusHelpNotificationEnabled = false;
    bool m_HasStylusHelpNotificationEnabled = false;
    bool m_StylusPhotoshopAutofixEnabled = false;
    bool m_HasStylusPhotoshopAutofixEnabled = false;
    bool m_BackupWifiConnectionsDisabled = false;
    bool m_LastDisplayDriverFound = false;
    std::wstring m_FileTransferState = L"disabled";

    // The queue and the sender.
    mutable std::mutex m_QueueMutex;
    mutable std::condition_variable m_QueueChanged;
    std::deque<std::string> m_EventQueue;
    bool m_Terminate = false;
    bool m_Posting = false;
    bool m_SenderDone = false;
    std::chrono::steady_clock::time_point m_DrainDeadline;
    bool m_Identified = false;
    AnalyticsDeliveryCounters m_Counters;
    std::thread m_SenderThread;
};

// A reporter of the type (1: the service reporter); null for any other type.
Ivra_AnalyticsReporter* CreateReporter(int32_t type, Ivra_AnalyticsTransport& transport,
                                       const Ivra_AnalyticsConsent& consent, Ivra_MixPanelConfig config = {});

// Masks what looks like a secret in a text that goes into an event or a report: the value after
// "token", "password", "passwd", "pwd", "secret", "code", "hash", "auth" or "key" followed by '=' or ':',
// a "Bearer " value, and the query of an "ivra:" link.
std::wstring MaskSecrets(const std::wstring& text);

}  // namespace Ivra::Analytics
