// The analytics reporter: the interface through which the application controller reports usage events,
// the per-connection records it keeps between a connection's start and end, and the records the event
// operations take. The service reporter (Ivra_MixPanelAnalytics) builds and sends the events.
//
// The controller owns the reporters, writes their public identity fields before the first event, and is
// their only caller; whether the user agreed to analytics is the consent gate's answer (see
// Ivra_AnalyticsTransport.h), never the reporter's own decision.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace web::json {
class value;
}

namespace Ivra::Analytics {

struct AnalyticsConnectionRecord {
    std::wstring connectionId;
    int32_t rdpConnectionType = 0;
    int32_t connectionType = 0;
    int32_t connectedDeviceType = 0;
    int32_t connectionRoute = 0;
    std::wstring remoteAppVersionText;
    uint32_t remoteAppVersion = 0;
    int64_t startTime = 0;  // whole seconds since the Unix epoch; 0 when the start failed
    bool isMirrored = false;
    int32_t targetWidth = 0;
    int32_t targetHeight = 0;
    int32_t targetOrientation = 0;
    std::wstring videoCodec;
    bool isMultipleHostConnection = false;
};

struct AnalyticsConnectionStartInfo {
    bool success = false;
    int32_t connectionType = 0;
    int32_t connectionRoute = 0;
    int32_t connectedDeviceType = 0;
    int32_t connectionAccessType = 0;
    std::wstring connectingDeviceOS;
    uint32_t connectionTime = 0;
    std::wstring errorMessage;
    std::wstring remoteAppVersionText;
    uint32_t remoteAppVersion = 0;
    std::wstring connectionState;
    bool isMultipleHostConnection = false;
    int32_t totalHostConnections = 0;
    std::wstring connectionId;
};

struct AnalyticsConnectionStatistics {
    int32_t latencyAverage = 0;
    int32_t latencyMaximum = 0;
    double latencyStdDev = 0;
    int32_t encodeTimeAverage = 0;
    int32_t encodeTimeMaximum = 0;
    double encodeTimeStdDev = 0;
    int32_t decodeTimeAverage = 0;
    int32_t decodeTimeMaximum = 0;
    double decodeTimeStdDev = 0;
    int32_t decodePresentationDroppedFrames = 0;
    int32_t encodeBitRateNominalMaximum = 0;  // whole Mbit/s
    int32_t encodeBitRateCurrent = 0;         // whole Mbit/s
    int32_t encodeBitRateChanges = 0;
    int64_t averageTransferredFileSize = 0;
    std::wstring connectionId;
};

struct AnalyticsRDPConnectionInfo {
    int32_t rdpConnectionType = 0;  // 1 direct TCP, 3 through the TCP proxy
    int32_t connectedDeviceType = 0;
    bool audioSharingEnabled = false;
    bool audioSharingActive = false;
    bool mirroredMonitorHasHDR = false;
    bool usingHDRToSDRConversion = false;
    int32_t rdpEncryptionType = 0;
    std::wstring connectionId;
};

struct AnalyticsCwcAuthenticatedInfo {
    std::wstring role;
    int32_t capabilities = 0;
    std::wstring type;
};

struct AnalyticsCwcFailureInfo {
    std::wstring role;
    std::wstring failureReason;
    std::wstring requestEmail;
    std::wstring requestIPAddress;
    uint64_t requestDeviceId = 0;
    int32_t requestServerResponse = 0;
};

struct AnalyticsCwcPacketDroppedInfo {
    std::wstring type;
    std::wstring subtype;
};

// The kinds of the connect-with-code events.
enum AnalyticsCwcKind : int32_t {
    kCwcStarted = 0,
    kCwcAuthenticated = 1,
    kCwcFailed = 2,
    kCwcUserIdsDiffer = 3,
    kCwcPacketDropped = 4,
    kCwcVerifyingPartnerCode = 5,
    kCwcRemoteDevicesTabSelected = 6,
};

class Ivra_AnalyticsReporter {
public:
    Ivra_AnalyticsReporter();
    virtual ~Ivra_AnalyticsReporter();
    Ivra_AnalyticsReporter(const Ivra_AnalyticsReporter&) = delete;
    Ivra_AnalyticsReporter& operator=(const Ivra_AnalyticsReporter&) = delete;

    // Rate <= 0 excludes this reporter, >= 1 includes it; in between a pseudo-random draw in [0, 1]
    // excludes it when above the rate. Returns 0, 1 or the draw.
    virtual double SetSamplingRate(double rate);

    virtual void ReportApplicationStart(bool isFirstStart, bool previousSessionCrashed, uint32_t monitorCount) = 0;
    virtual void ReportApplicationEnd() = 0;
    virtual void ReportSwitchingToBackupWireless() = 0;
    virtual void ReportSwitchingToWired() = 0;
    virtual void ReportConnectionStart(const AnalyticsConnectionStartInfo& info) = 0;
    virtual void ReportConnectionEnd(const AnalyticsConnectionStatistics& statistics) = 0;
    virtual void ReportDisplayDriverStatus(bool found) = 0;
    virtual void ReportConnectionError(const int32_t& errorType) = 0;
    virtual void ReportConnectionStreaming(bool isMirrored, int32_t width, int32_t height, int32_t orientation,
                                           const std::wstring& videoCodec, const std::wstring& connectionId) = 0;
    virtual void ReportConsentedToAnalytics(bool consented) = 0;
    virtual void ReportEvent(const std::wstring& name) = 0;
    virtual void ReportRDPConnectionInfo(const AnalyticsRDPConnectionInfo& info) = 0;
    virtual void ReportProxyConnection(const std::wstring& proxyAddress, uint32_t port) = 0;
    virtual void ReportProxyFailure(const std::wstring& failedFunction, uint32_t errorCode) = 0;
    virtual void ReportLogIn(const std::wstring& accountEmail) = 0;
    virtual void ReportLogOut() = 0;
    // data: a zero-terminated wide text for kind 0, else the kind's record (see AnalyticsCwcKind).
    virtual void ReportConnectWithCodeEvent(int32_t kind, const void* data) = 0;
    virtual void ReportFileTransferEvent(int32_t kind, const wchar_t* text) = 0;
    virtual void ReportClipboardSyncEvent(int32_t kind, const wchar_t* text) = 0;
    virtual void ReportFitScreenEvent(int32_t kind, const wchar_t* text) = 0;
    virtual void SetStylusHelpNotificationEnabled(bool value, bool hasValue) = 0;
    virtual void SetStylusPhotoshopAutofixEnabled(bool value, bool hasValue) = 0;
    virtual void SetBackupWifiConnectionsDisabled(bool value) = 0;
    virtual void SetBaseURL(const std::wstring& url);
    virtual int32_t GetReporterType();

    // The connection records ("super properties"), each operation under the record lock.
    virtual void UpdateSuperPropertyText(const std::wstring& text, const std::wstring& connectionId);
    virtual void UpdateSuperPropertyInt(int32_t value, const std::wstring& connectionId);
    virtual void SeedRandom();
    virtual bool HasSuperProperty(const std::wstring& connectionId);
    virtual void SetSuperProperty(const std::wstring& connectionId, const AnalyticsConnectionRecord& record);
    virtual void RemoveSuperProperty(const std::wstring& connectionId);
    virtual bool GetSuperProperty(const std::wstring& connectionId, AnalyticsConnectionRecord& out);
    virtual std::vector<AnalyticsConnectionRecord> GetSuperProperties();

    // The text properties that every event carries (each with a non-empty text), written by the
    // controller on its own thread while events are built on others: set and read under a lock.
    void SetTextProperty(const std::wstring& name, const std::wstring& text);
    std::map<std::wstring, std::wstring> TextProperties() const;

    std::wstring BaseURL() const;
    std::wstring UserEmail() const;

    // Identity fields, written by the controller after construction and before the first event.
    std::string m_Name;
    int32_t m_Mode = 0;
    int32_t m_HttpTimeoutSeconds = 5;  // of every request; fixed at construction
    std::wstring m_AnalyticsId;
    std::wstring m_AppVersion;
    std::wstring m_OSName;
    uint64_t m_OSBuild = 0;
    std::wstring m_DeviceBrand;
    std::wstring m_DeviceModel;
    std::wstring m_Language;
    std::wstring m_AppDisplayName;
    // Read by the controller.
    std::atomic<bool> m_ExcludedBySampling{false};
    std::atomic<int32_t> m_LastConnectionType{0};

protected:
    void SetUserEmail(const std::wstring& email);

    int32_t m_ReporterType = 0;
    // Guards the text properties, the e-mail and the base URL.
    mutable std::mutex m_StateMutex;
    std::map<std::wstring, std::wstring> m_TextProperties;
    std::wstring m_UserEmail;
    std::wstring m_BaseURL;

    std::mutex m_RecordMutex;
    std::map<std::wstring, AnalyticsConnectionRecord> m_ConnectionRecords;
};

// A new sequential (time-based) UUID as 36 lower-case characters; empty when none could be made.
std::wstring GenerateSessionId();

}  // namespace Ivra::Analytics
