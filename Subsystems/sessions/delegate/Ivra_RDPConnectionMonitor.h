// Counts the traffic of one remote-desktop session and reports its state to the account services every
// 30 s while it runs (first report 30 s after the start, none at the start or the end).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "Platform/sync/sync.h"
#include "Subsystems/utility/Ivra_ConnectionMeter.h"
#include "Subsystems/utility/Ivra_Thread.h"
#include "Subsystems/web/Ivra_DeviceWebSocket.h"

class Ivra_MainAppConnectionDelegate;

// Where the reports go (the web-services manager implements it); false when the services refused one.
class Ivra_ConnectionStateReporter {
public:
    virtual ~Ivra_ConnectionStateReporter() = default;
    virtual bool ReportRDPConnectionState(const IvraConnectionStateData& data) = 0;
};

class Ivra_RDPConnectionMonitor {
public:
    Ivra_RDPConnectionMonitor() = default;
    virtual ~Ivra_RDPConnectionMonitor();
    Ivra_RDPConnectionMonitor(const Ivra_RDPConnectionMonitor&) = delete;
    Ivra_RDPConnectionMonitor& operator=(const Ivra_RDPConnectionMonitor&) = delete;

    void Start(Ivra_MainAppConnectionDelegate* delegate, Ivra_ConnectionStateReporter* reporter,
               const std::wstring& email);
    // Ends the thread and waits for it: it never outlives the monitor (nor its delegate, which stops it
    // before its own members go away).
    // Ends the thread: false when it did not end within the shut-down bound (it is left behind).
    bool Stop();
    void RecordBytesSent(uint64_t bytes);
    void RecordBytesReceived(uint64_t bytes);
    void RecordLatency(int32_t ms) { m_meter.AddRoundTripSample(ms); }
    bool IsRunning() const { return m_running.load(); }
    Ivra::Utility::Ivra_ConnectionMeter& Meter() { return m_meter; }

    // One report as it would be sent now.
    IvraConnectionStateData BuildReport();
    // The platform name of a peer platform code ("" for unknown codes).
    static std::wstring PlatformName(int32_t code);

private:
    // Tests (tests/delegate_test_access.h) shorten the report period.
    friend struct ConnectionMonitorTestAccess;

    void ThreadMain();

    Ivra::Utility::Ivra_ConnectionMeter m_meter;
    Ivra_MainAppConnectionDelegate* m_delegate = nullptr;
    Ivra_ConnectionStateReporter* m_reporter = nullptr;
    uint32_t m_reportPeriodMs = 30000;
    Ivra::Utility::Ivra_Thread m_thread{L"RDP Connection Monitor Thread", 0};
    std::atomic<bool> m_running{false};
    Platform::sync::Event m_terminate{true, false};
    std::mutex m_lock;  // guards the texts and pointers against Start on another thread
    std::wstring m_email;
    std::wstring m_remotePlatform;
};
