// The event catalogue of the service reporter and its queue and sender thread.
#include "Subsystems/telemetry/Ivra_MixPanelAnalytics.h"

#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_PrivacyMode.h"
#include "Subsystems/utility/Ivra_ProcessIdentity.h"
#include "Subsystems/utility/Ivra_Text.h"

#include <cpprest/json.h>

#include <cwctype>

namespace Ivra::Analytics {

namespace {

using web::json::value;

// The next display-driver status is sent whatever its value.
std::atomic<bool> g_FirstDisplayDriverReport{true};

#define IVRA_TRACE(...) debug_print(L"Ivra::Analytics::Ivra_MixPanelAnalytics::SenderThread", __LINE__, __VA_ARGS__)

value Text(const std::wstring& w) { return value::string(WideToUtf8(w)); }
// A text that a caller handed in: what looks like a secret is masked first.
value CallerText(const std::wstring& w) { return Text(MaskSecrets(w)); }
value Bool(bool b) { return value::number(b ? 1 : 0); }
value Int(int32_t i) { return value::number(i); }
value UInt(uint32_t i) { return value::number(i); }
value Int64(int64_t i) { return value::number(i); }
std::wstring ZText(const wchar_t* text) { return text ? std::wstring(text) : std::wstring(); }

value& Props(value& event) { return event[0]["properties"]; }

// Form encoding of a value (RFC 3986 unreserved characters stay, everything else is %XX).
std::string FormEncode(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

bool IsWordChar(wchar_t c) { return iswalnum(static_cast<wint_t>(c)) || c == L'_' || c == L'-'; }

std::wstring Lower(std::wstring s) {
    for (auto& c : s) c = static_cast<wchar_t>(towlower(static_cast<wint_t>(c)));
    return s;
}

bool EndsWith(const std::wstring& s, const wchar_t* tail) {
    const std::wstring t(tail);
    return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

}  // namespace

std::wstring MaskSecrets(const std::wstring& text) {
    static const wchar_t* const kQueryKeys[] = {L"token", L"password", L"passwd", L"pwd", L"secret", L"code",
                                                L"hash",  L"key",      L"auth",   L"authorization"};
    static const wchar_t* const kLabelKeys[] = {L"token", L"password", L"passwd", L"secret", L"authorization"};
    std::wstring out;
    out.reserve(text.size());
    size_t i = 0;
    auto valueEnd = [&](size_t from) {
        size_t e = from;
        while (e < text.size() && !iswspace(static_cast<wint_t>(text[e])) && text[e] != L'&' && text[e] != L',' &&
               text[e] != L';' && text[e] != L'"' && text[e] != L'\'')
            ++e;
        return e;
    };
    while (i < text.size()) {
        // An "ivra:" link keeps its path; its query may carry tokens.
        if ((i == 0 || !IsWordChar(text[i - 1])) && Lower(text.substr(i, 5)) == L"ivra:") {
            size_t e = i;
            while (e < text.size() && !iswspace(static_cast<wint_t>(text[e])) && text[e] != L'"' && text[e] != L'\'')
                ++e;
            const size_t q = text.find(L'?', i);
            if (q != std::wstring::npos && q < e) {
                out += text.substr(i, q - i) + L"?***";
                i = e;
                continue;
            }
        }
        if (Lower(text.substr(i, 7)) == L"bearer " && (i == 0 || !IsWordChar(text[i - 1]))) {
            const size_t start = i + 7;
            const size_t e = valueEnd(start);
            out += text.substr(i, 7) + (e > start ? L"***" : L"");
            i = e;
            continue;
        }
        if (IsWordChar(text[i]) && (i == 0 || !IsWordChar(text[i - 1]))) {
            size_t w = i;
            while (w < text.size() && IsWordChar(text[w])) ++w;
            const std::wstring word = Lower(text.substr(i, w - i));
            size_t sep = w;
            while (sep < text.size() && text[sep] == L' ') ++sep;
            const bool isQuery = sep < text.size() && text[sep] == L'=';
            const bool isLabel = sep < text.size() && text[sep] == L':';
            bool secret = false;
            if (isQuery)
                for (const wchar_t* k : kQueryKeys) secret = secret || EndsWith(word, k);
            if (isLabel)
                for (const wchar_t* k : kLabelKeys) secret = secret || EndsWith(word, k);
            if (secret) {
                size_t start = sep + 1;
                while (start < text.size() && (text[start] == L' ' || text[start] == L'"' || text[start] == L'\''))
                    ++start;
                if (Lower(text.substr(start, 7)) == L"bearer ") start += 7;
                const size_t e = valueEnd(start);
                out += text.substr(i, start - i);
                if (e > start) out += L"***";
                i = e;
                continue;
            }
            out += text.substr(i, w - i);
            i = w;
            continue;
        }
        out += text[i++];
    }
    return out;
}

void Ivra_MixPanelAnalytics::OweFirstDisplayDriverReport() { g_FirstDisplayDriverReport = true; }

// Construction and the sender ---------------------------------------------------------------------------

Ivra_MixPanelAnalytics::Ivra_MixPanelAnalytics(Ivra_AnalyticsTransport& transport, const Ivra_AnalyticsConsent& consent,
                                               Ivra_MixPanelConfig config)
    : m_Transport(transport), m_Consent(consent), m_Config(std::move(config)) {
    if (m_Config.queueLimit == 0) m_Config.queueLimit = 1;
    if (m_Config.maxAttempts < 1) m_Config.maxAttempts = 1;
    m_HttpTimeoutSeconds = m_Config.httpTimeoutSeconds > 0 ? m_Config.httpTimeoutSeconds : 5;
    m_Name = "MixPanel";
    m_ReporterType = 1;
    m_AnalyticsId = GenerateSessionId();
    m_SenderThread = std::thread([this] { SenderThread(); });
}

Ivra_MixPanelAnalytics::~Ivra_MixPanelAnalytics() {
    const auto deadline = std::chrono::steady_clock::now() + m_Config.shutdownDeadline;
    {
        std::unique_lock<std::mutex> lock(m_QueueMutex);
        m_Terminate = true;
        m_DrainDeadline = deadline;
        m_QueueChanged.notify_all();
        // Past the deadline the post in progress is abandoned (again, until the sender has ended); the
        // drain drops what is left.
        if (!m_QueueChanged.wait_until(lock, deadline, [this] { return m_SenderDone; })) {
            while (!m_SenderDone) {
                lock.unlock();
                m_Transport.CancelPending();
                lock.lock();
                m_QueueChanged.wait_for(lock, std::chrono::milliseconds(100), [this] { return m_SenderDone; });
            }
        }
    }
    if (m_SenderThread.joinable()) m_SenderThread.join();
}

int64_t Ivra_MixPanelAnalytics::NowMs() const {
    if (m_Config.clock) return m_Config.clock();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool Ivra_MixPanelAnalytics::Consented() const { return m_Consent.IsAnalyticsConsented(); }

void Ivra_MixPanelAnalytics::SenderThread() {
    for (;;) {
        bool terminating;
        {
            std::unique_lock<std::mutex> lock(m_QueueMutex);
            m_QueueChanged.wait(lock, [this] { return m_Terminate || !m_EventQueue.empty(); });
            terminating = m_Terminate;
        }
        Drain(terminating);
        if (terminating) break;
    }
    std::lock_guard<std::mutex> lock(m_QueueMutex);
    m_SenderDone = true;
    m_QueueChanged.notify_all();
}

void Ivra_MixPanelAnalytics::Drain(bool finalDrain) {
    // The sender stays "posting" from the first event to the end of the identification that may follow
    // the last one: the queue's end and the decision to identify are one locked step, so nobody waiting for
    // the reporter to be idle sees it idle in between.
    bool identifying = false;
    for (;;) {
        std::string body;
        {
            std::lock_guard<std::mutex> lock(m_QueueMutex);
            if (identifying) {
                m_Identified = true;
                identifying = false;
            }
            const bool pastDeadline = m_Terminate && std::chrono::steady_clock::now() >= m_DrainDeadline;
            if (pastDeadline && !m_EventQueue.empty()) {
                IVRA_TRACE(L"Dropping %zu analytics events that could not be posted before shut-down\n",
                           m_EventQueue.size());
                m_Counters.droppedAtShutdown += m_EventQueue.size();
                m_EventQueue.clear();
            }
            if (m_EventQueue.empty()) {
                identifying = !m_Identified && !UserEmail().empty() && !pastDeadline;
                if (!identifying) {
                    m_Posting = false;
                    m_QueueChanged.notify_all();
                    return;
                }
            } else {
                body = std::move(m_EventQueue.front());
                m_EventQueue.pop_front();
            }
            m_Posting = true;
            m_QueueChanged.notify_all();
        }
        if (identifying) SendIdentify();
        else Deliver(body, finalDrain);
    }
}

void Ivra_MixPanelAnalytics::Deliver(const std::string& body, bool finalDrain) {
    AnalyticsPost post;
    post.url = WideToUtf8(GetTrackURL());
    post.contentType = "application/json";
    post.body = body;
    post.headers = {{"accept", "text/plain"}};
    post.timeoutSeconds = m_HttpTimeoutSeconds;
    auto delay = m_Config.firstRetryDelay;
    for (int attempt = 1;; ++attempt) {
        if (!Consented()) {
            std::lock_guard<std::mutex> lock(m_QueueMutex);
            ++m_Counters.droppedNoConsent;
            return;
        }
        const AnalyticsPostOutcome outcome = m_Transport.Post(post);
        std::unique_lock<std::mutex> lock(m_QueueMutex);
        if (outcome == AnalyticsPostOutcome::Delivered) {
            ++m_Counters.delivered;
            return;
        }
        if (outcome == AnalyticsPostOutcome::Dropped || attempt >= m_Config.maxAttempts || finalDrain || m_Terminate) {
            ++m_Counters.dropped;
            return;
        }
        ++m_Counters.retries;
        // The pause ends at once when the reporter is being destroyed; the event is then sent once more
        // by the final drain's deadline rules.
        if (m_QueueChanged.wait_for(lock, delay, [this] { return m_Terminate; })) {
            m_EventQueue.push_front(body);
            return;
        }
        delay *= 2;
    }
}

void Ivra_MixPanelAnalytics::SendIdentify() {
    if (!Consented()) return;
    value object = value::object();
    object["event"] = value::string("$identify");
    value properties = value::object();
    const std::wstring email = UserEmail();
    properties["token"] = Text(GetProjectToken());
    properties["$anon_id"] = Text(m_AnalyticsId);
    properties["$identified_id"] = Text(email);
    properties["distinct_id"] = Text(email);
    object["properties"] = properties;
    AnalyticsPost post;
    post.url = WideToUtf8(GetIdentifyURL());
    post.contentType = "application/x-www-form-urlencoded; charset=utf-8";
    // The JSON text is form-encoded: an e-mail with '+', '&' or '%' would otherwise arrive changed.
    post.body = "data=" + FormEncode(object.serialize());
    post.timeoutSeconds = m_HttpTimeoutSeconds;
    m_Transport.Post(post);
    std::lock_guard<std::mutex> lock(m_QueueMutex);
    ++m_Counters.identifyPosts;
}

AnalyticsDeliveryCounters Ivra_MixPanelAnalytics::Counters() const {
    std::lock_guard<std::mutex> lock(m_QueueMutex);
    return m_Counters;
}

size_t Ivra_MixPanelAnalytics::QueuedEvents() const {
    std::lock_guard<std::mutex> lock(m_QueueMutex);
    return m_EventQueue.size();
}

bool Ivra_MixPanelAnalytics::WaitUntilIdle(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_QueueMutex);
    return m_QueueChanged.wait_for(lock, timeout, [this] { return m_EventQueue.empty() && !m_Posting; });
}

std::wstring Ivra_MixPanelAnalytics::GetProjectToken() const {
    if (m_Mode == 0) return m_Config.projectTokenMode0;
    if (m_Mode == 1) return m_Config.projectTokenMode1;
    return L"NOT DEFINED";
}

std::wstring Ivra_MixPanelAnalytics::GetTrackURL() const {
    const std::wstring base = BaseURL();
    return (base.empty() ? m_Config.publicApiBase : base) + L"/track?ip=1";
}

std::wstring Ivra_MixPanelAnalytics::GetIdentifyURL() const {
    const std::wstring base = BaseURL();
    return (base.empty() ? m_Config.publicApiBase : base) + L"/track?ip=1&verbose=1#create-identity";
}

// Building events ---------------------------------------------------------------------------------------

void Ivra_MixPanelAnalytics::AddCommonProperties(value& event, bool useSenderAddress) {
    if (!event.is_array() || event.size() == 0) {
        event = value::array(1);
        event[0] = value::object();
    }
    if (!event[0].has_field("properties")) event[0]["properties"] = value::object();
    value& p = Props(event);
    std::lock_guard<std::mutex> lock(m_StateMutex);
    p["token"] = Text(GetProjectToken());
    p["distinct_id"] = Text(m_UserEmail.empty() ? m_AnalyticsId : m_UserEmail);
    p["app_version"] = Text(m_AppVersion);
    p["edition"] = Text(m_AppDisplayName);
    p["Platform"] = value::string("Windows");
    p["os_name"] = Text(m_OSName);
    if (m_OSBuild != 0) p["os_build"] = value::number(m_OSBuild);
    p["$os"] = value::string("Windows");
    p["device_brand"] = Text(m_DeviceBrand);
    p["device_model"] = Text(m_DeviceModel);
    p["language"] = Text(m_Language);
    p["Remote Access Enabled"] = Bool(Ivra_Process::IsUserSystem());
    p["Privacy Mode"] = Bool(Ivra::Utility::GetPrivacyModeSetting());
    p["Disabled Backup Wifi Connections"] = Bool(m_BackupWifiConnectionsDisabled);
    p["File Transfer Enabled"] = Text(m_FileTransferState);
    if (m_HasStylusHelpNotificationEnabled) p["stylus_help_notification_enabled"] = Bool(m_StylusHelpNotificationEnabled);
    if (m_HasStylusPhotoshopAutofixEnabled) p["stylus_photoshop_autofix_enabled"] = Bool(m_StylusPhotoshopAutofixEnabled);
    if (!useSenderAddress) p["$ip"] = value::string("0");
    const int64_t now = NowMs();
    p["time"] = Int64(now);
    if (m_FirstEventTime == 0) m_FirstEventTime = now;
    const int32_t sequence = m_EventCounter++;
    p["$insert_id"] = value::string(std::to_string(m_FirstEventTime) + "-" + std::to_string(sequence));
    if (!m_UserEmail.empty()) {
        p["email"] = Text(m_UserEmail);
        p["$user_id"] = Text(m_UserEmail);
    }
}

void Ivra_MixPanelAnalytics::QueueEvent(value& event) {
    if (!Consented()) {
        std::lock_guard<std::mutex> lock(m_QueueMutex);
        ++m_Counters.droppedNoConsent;
        return;
    }
    value& p = Props(event);
    for (const auto& [name, text] : TextProperties())
        if (!text.empty()) p[WideToUtf8(name)] = CallerText(text);
    std::string body = event.serialize();
    std::lock_guard<std::mutex> lock(m_QueueMutex);
    if (m_EventQueue.size() >= m_Config.queueLimit) {
        debug_print(L"Ivra::Analytics::Ivra_MixPanelAnalytics::QueueEvent", __LINE__,
                    L"Analytics queue full (%zu events): dropping the oldest\n", m_EventQueue.size());
        m_EventQueue.pop_front();
        ++m_Counters.droppedOverflow;
    }
    m_EventQueue.push_back(std::move(body));
    ++m_Counters.queued;
    m_QueueChanged.notify_all();
}

bool Ivra_MixPanelAnalytics::Begin(value& event, const char* name, bool useSenderAddress) {
    if (m_ExcludedBySampling) return false;
    event = value::null();
    AddCommonProperties(event, useSenderAddress);
    event[0]["event"] = value::string(name);
    return true;
}

void Ivra_MixPanelAnalytics::ReportApplicationStart(bool isFirstStart, bool previousSessionCrashed, uint32_t monitorCount) {
    value e;
    if (!Begin(e, "Application Start")) return;
    value& p = Props(e);
    p["Is First Start"] = Bool(isFirstStart);
    p["Previous Session Crashed"] = Bool(previousSessionCrashed);
    p["Monitor Count"] = Int(static_cast<int32_t>(monitorCount));
    QueueEvent(e);
}

void Ivra_MixPanelAnalytics::ReportApplicationEnd() {
    if (m_ExcludedBySampling) return;
    for (const AnalyticsConnectionRecord& record : GetSuperProperties()) {
        AnalyticsConnectionStatistics zero;
        zero.connectionId = record.connectionId;
        ReportConnectionEnd(zero);
    }
    value e;
    if (Begin(e, "Application End")) QueueEvent(e);
}

void Ivra_MixPanelAnalytics::ReportSwitchingToBackupWireless() {
    value e;
    if (Begin(e, "Switching to backup wireless connection")) QueueEvent(e);
}

void Ivra_MixPanelAnalytics::ReportSwitchingToWired() {
    value e;
    if (Begin(e, "Switching to wired connection")) QueueEvent(e);
}

namespace {
int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}
// Seconds since a record's start; 0 for a connection whose start failed (it has no start time).
int64_t SecondsSince(int64_t startTime) {
    if (startTime == 0) return 0;
    const int64_t d = NowSeconds() - startTime;
    return d > 0 ? d : 0;
}
}  // namespace

void Ivra_MixPanelAnalytics::ReportConnectionStart(const AnalyticsConnectionStartInfo& info) {
    if (m_ExcludedBySampling) return;
    if (HasSuperProperty(info.connectionId)) return;
    value e;
    if (!Begin(e, "Connection Start")) return;
    value& p = Props(e);
    p["Connection Success"] = Bool(info.success);
    p["Connection Type"] = Int(info.connectionType);
    p["Connection Route"] = Int(info.connectionRoute);
    p["Connected Device Type"] = Int(info.connectedDeviceType);
    p["Connection Access Type"] = Int(info.connectionAccessType);
    p["Connection State"] = CallerText(info.connectionState);
    p["Connection ID"] = Text(info.connectionId);
    p["Is Multiple Host Connection"] = Bool(info.isMultipleHostConnection);
    if (info.isMultipleHostConnection) p["Total Host Connections"] = Int(info.totalHostConnections);
    if (!info.connectingDeviceOS.empty()) p["Connecting Device OS"] = CallerText(info.connectingDeviceOS);
    if (info.connectionTime != 0) p["Connection Time"] = UInt(info.connectionTime);
    if (!info.errorMessage.empty()) p["Error Message"] = CallerText(info.errorMessage);
    if (!info.remoteAppVersionText.empty()) p["Remote Application Version String"] = CallerText(info.remoteAppVersionText);
    if (info.remoteAppVersion != 0) p["Remote Application Version"] = UInt(info.remoteAppVersion);

    AnalyticsConnectionRecord record;
    record.connectionId = info.connectionId;
    record.connectionType = info.connectionType;
    record.connectedDeviceType = info.connectedDeviceType;
    record.connectionRoute = info.connectionRoute;
    record.remoteAppVersionText = info.remoteAppVersionText;
    record.remoteAppVersion = info.remoteAppVersion;
    record.startTime = info.success ? NowSeconds() : 0;
    record.isMultipleHostConnection = info.isMultipleHostConnection;
    m_LastConnectionType = info.connectionType;
    SetSuperProperty(info.connectionId, record);
    QueueEvent(e);
}

void Ivra_MixPanelAnalytics::ReportConnectionEnd(const AnalyticsConnectionStatistics& s) {
    if (m_ExcludedBySampling) return;
    AnalyticsConnectionRecord r;
    if (!GetSuperProperty(s.connectionId, r)) return;
    value e;
    if (!Begin(e, "Connection End")) return;
    value& p = Props(e);
    p["Session Duration"] = Int64(SecondsSince(r.startTime) / 60);
    if (s.latencyMaximum > 0) {
        p["Connection Latency Average"] = Int(s.latencyAverage);
        p["Connection Latency Maximum"] = Int(s.latencyMaximum);
        p["Connection Latency Std Dev"] = value::number(s.latencyStdDev);
    }
    if (s.encodeTimeMaximum > 0) {
        p["Encode Time Average"] = Int(s.encodeTimeAverage);
        p["Encode Time Maximum"] = Int(s.encodeTimeMaximum);
        p["Encode Time Std Dev"] = value::number(s.encodeTimeStdDev);
        p["Encode Video Codec"] = CallerText(r.videoCodec);
        p["Encode Bit Rate Nominal Maximum"] = Int(s.encodeBitRateNominalMaximum);
        p["Encode Bit Rate Current"] = Int(s.encodeBitRateCurrent);
        p["Encode Bit Rate Changes"] = Int(s.encodeBitRateChanges);
    }
    if (s.decodeTimeMaximum > 0) {
        p["Decode Time Average"] = Int(s.decodeTimeAverage);
        p["Decode Time Maximum"] = Int(s.decodeTimeMaximum);
        p["Decode Time Std Dev"] = value::number(s.decodeTimeStdDev);
        p["Decode Presentation Dropped Frames"] = Int(s.decodePresentationDroppedFrames);
    }
    p["Connection Type"] = Int(r.connectionType);
    p["Connection Route"] = Int(r.connectionRoute);
    p["Connected Device Type"] = Int(r.connectedDeviceType);
    p["RDP Connection Type"] = Int(r.rdpConnectionType);
    p["Connection ID"] = Text(r.connectionId);
    p["Is Multiple Host Connection"] = Bool(r.isMultipleHostConnection);
    if (!r.remoteAppVersionText.empty()) p["Remote Application Version String"] = CallerText(r.remoteAppVersionText);
    if (r.remoteAppVersion != 0) p["Remote Application Version"] = UInt(r.remoteAppVersion);
    p["Average Transferred File Size"] = Int64(s.averageTransferredFileSize);
    QueueEvent(e);
    RemoveSuperProperty(s.connectionId);
}

void Ivra_MixPanelAnalytics::ReportDisplayDriverStatus(bool found) {
    if (m_ExcludedBySampling) return;
    {
        std::lock_guard<std::mutex> lock(m_StateMutex);
        if (!g_FirstDisplayDriverReport && found == m_LastDisplayDriverFound) return;
    }
    value e;
    if (!Begin(e, "Display Driver Status")) return;
    Props(e)["Display Driver Found"] = Bool(found);
    QueueEvent(e);
    std::lock_guard<std::mutex> lock(m_StateMutex);
    m_LastDisplayDriverFound = found;
    g_FirstDisplayDriverReport = false;
}

void Ivra_MixPanelAnalytics::ReportConnectionError(const int32_t& errorType) {
    value e;
    if (!Begin(e, "Connection Error")) return;
    Props(e)["Error Type"] = Int(errorType);
    QueueEvent(e);
}

void Ivra_MixPanelAnalytics::ReportConnectionStreaming(bool isMirrored, int32_t width, int32_t height,
                                                       int32_t orientation, const std::wstring& videoCodec,
                                                       const std::wstring& connectionId) {
    if (m_ExcludedBySampling) return;
    AnalyticsConnectionRecord r;
    if (GetSuperProperty(connectionId, r) && r.isMirrored == isMirrored && r.targetWidth == width &&
        r.targetHeight == height && r.targetOrientation == orientation && r.videoCodec == videoCodec)
        return;
    value e;
    if (!Begin(e, "Connection Streaming")) return;
    value& p = Props(e);
    p["Is Mirrored"] = Bool(isMirrored);
    p["Target Display Width"] = Int(width);
    p["Target Display Height"] = Int(height);
    p["Target Orientation"] = Int(orientation);
    p["Video Codec"] = CallerText(videoCodec);
    p["Connection ID"] = Text(connectionId);
    QueueEvent(e);
    std::lock_guard<std::mutex> lock(m_RecordMutex);
    auto it = m_ConnectionRecords.find(connectionId);
    if (it != m_ConnectionRecords.end()) {
        it->second.isMirrored = isMirrored;
        it->second.targetWidth = width;
        it->second.targetHeight = height;
        it->second.targetOrientation = orientation;
        it->second.videoCodec = videoCodec;
    }
}

void Ivra_MixPanelAnalytics::ReportConsentedToAnalytics(bool consented) {
    value e;
    if (!Begin(e, "Consented To Analytics", false)) return;
    Props(e)["User Consented To Analytics"] = Bool(consented);
    QueueEvent(e);
}

void Ivra_MixPanelAnalytics::ReportEvent(const std::wstring& name) {
    value e;
    if (!Begin(e, "")) return;
    e[0]["event"] = CallerText(name);
    QueueEvent(e);
}

void Ivra_MixPanelAnalytics::ReportRDPConnectionInfo(const AnalyticsRDPConnectionInfo& info) {
    if (m_ExcludedBySampling) return;
    AnalyticsConnectionRecord r;
    if (!GetSuperProperty(info.connectionId, r) || r.rdpConnectionType == info.rdpConnectionType) return;
    value e;
    if (!Begin(e, "RDP Connection Info")) return;
    value& p = Props(e);
    p["RDP Connection Type"] = Int(info.rdpConnectionType);
    p["Connected Device Type"] = Int(info.connectedDeviceType);
    p["Stream Start Time"] = Int64(SecondsSince(r.startTime));
    p["Audio Sharing Enabled"] = Bool(info.audioSharingEnabled);
    p["Audio Sharing Active"] = Bool(info.audioSharingActive);
    p["Mirrored Monitor has HDR Enabled"] = Bool(info.mirroredMonitorHasHDR);
    p["Using HDR to SDR Conversion"] = Bool(info.usingHDRToSDRConversion);
    p["RDP Encryption Type"] = Int(info.rdpEncryptionType);
    p["Connection ID"] = Text(info.connectionId);
    // The controller's connection types 3 and 4 are the host and the viewer side of a remote desktop.
    if (r.connectionType == 3) p["Is RDP Host"] = Int(1);
    if (r.connectionType == 4) p["Is RDP Host"] = Int(0);
    {
        std::lock_guard<std::mutex> lock(m_RecordMutex);
        auto it = m_ConnectionRecords.find(info.connectionId);
        if (it != m_ConnectionRecords.end()) it->second.rdpConnectionType = info.rdpConnectionType;
    }
    QueueEvent(e);
}

void Ivra_MixPanelAnalytics::ReportProxyConnection(const std::wstring& proxyAddress, uint32_t port) {
    value e;
    if (!Begin(e, "Proxy Connection")) return;
    value& p = Props(e);
    p["Proxy IP"] = CallerText(proxyAddress);
    p["Proxy Port"] = Int(static_cast<int32_t>(port));
    QueueEvent(e);
}

void Ivra_MixPanelAnalytics::ReportProxyFailure(const std::wstring& failedFunction, uint32_t errorCode) {
    value e;
    if (!Begin(e, "Proxy Failure")) return;
    value& p = Props(e);
    p["Proxy Failed Function"] = CallerText(failedFunction);
    p["Proxy Error Code"] = Int(static_cast<int32_t>(errorCode));
    QueueEvent(e);
}

void Ivra_MixPanelAnalytics::ReportLogIn(const std::wstring& accountEmail) {
    if (m_ExcludedBySampling) return;
    SetUserEmail(accountEmail);
    value e;
    if (Begin(e, "Log In")) QueueEvent(e);
}

void Ivra_MixPanelAnalytics::ReportLogOut() {
    if (m_ExcludedBySampling || UserEmail().empty()) return;
    value e;
    if (!Begin(e, "Log Out")) return;
    QueueEvent(e);
    SetUserEmail(std::wstring());
}

void Ivra_MixPanelAnalytics::ReportConnectWithCodeEvent(int32_t kind, const void* data) {
    value e;
    switch (kind) {
        case kCwcStarted:
            if (!Begin(e, "Connect With Code Started")) return;
            Props(e)["role"] = CallerText(ZText(static_cast<const wchar_t*>(data)));
            break;
        case kCwcAuthenticated: {
            if (!Begin(e, "Connect with Code Authenticated")) return;
            const auto* d = static_cast<const AnalyticsCwcAuthenticatedInfo*>(data);
            if (d) {
                value& p = Props(e);
                p["role"] = CallerText(d->role);
                p["capabilities"] = Int(d->capabilities);
                p["type"] = CallerText(d->type);
            }
            break;
        }
        case kCwcFailed: {
            if (!Begin(e, "Connect with Code Failed")) return;
            const auto* d = static_cast<const AnalyticsCwcFailureInfo*>(data);
            if (d) {
                value& p = Props(e);
                p["role"] = CallerText(d->role);
                p["failure_reason"] = CallerText(d->failureReason);
                if (!d->requestEmail.empty()) {
                    p["request_email"] = CallerText(d->requestEmail);
                    p["request_ip_address"] = CallerText(d->requestIPAddress);
                    p["request_device_id"] = value::number(d->requestDeviceId);
                    p["request_server_response"] = Int(d->requestServerResponse);
                }
            }
            break;
        }
        case kCwcUserIdsDiffer:
            if (!Begin(e, "User IDs Differ But CwC Not Supported")) return;
            break;
        case kCwcPacketDropped: {
            if (!Begin(e, "Connect with Code Packet Dropped")) return;
            const auto* d = static_cast<const AnalyticsCwcPacketDroppedInfo*>(data);
            if (d) {
                value& p = Props(e);
                p["type"] = CallerText(d->type);
                p["subtype"] = CallerText(d->subtype);
            }
            break;
        }
        case kCwcVerifyingPartnerCode:
            if (!Begin(e, "Connect with Code Verifying Partner Code")) return;
            break;
        case kCwcRemoteDevicesTabSelected:
            if (!Begin(e, "Remote Devices Tab Selected")) return;
            break;
        default:
            if (!Begin(e, "Connect with Code Invalid Analytics Data")) return;
            break;
    }
    QueueEvent(e);
}

void Ivra_MixPanelAnalytics::ReportFileTransferEvent(int32_t kind, const wchar_t* text) {
    value e;
    const std::wstring t = ZText(text);
    switch (kind) {
        case 0:
            if (!Begin(e, "File Transfer Enabled")) return;
            Props(e)["state"] = CallerText(t);
            {
                std::lock_guard<std::mutex> lock(m_StateMutex);
                m_FileTransferState = t;
            }
            AddCommonProperties(e, true);
            break;
        case 1:
            if (!Begin(e, "File Transfer Action")) return;
            Props(e)["actionType"] = CallerText(t);
            break;
        case 2:
            if (!Begin(e, "File Transfer Complete")) return;
            Props(e)["transferStatus"] = CallerText(t);
            break;
        case 3:
            if (!Begin(e, "File Transfer CWC Enabled")) return;
            Props(e)["state"] = CallerText(t);
            if (t == L"Enabled") {
                {
                    std::lock_guard<std::mutex> lock(m_StateMutex);
                    m_FileTransferState = L"Enabled";
                }
                AddCommonProperties(e, true);
            }
            break;
        default:
            if (!Begin(e, "File Transfer Invalid Analytics Data")) return;
            break;
    }
    QueueEvent(e);
}

void Ivra_MixPanelAnalytics::ReportClipboardSyncEvent(int32_t kind, const wchar_t* text) {
    value e;
    if (kind == 0) {
        if (!Begin(e, "Clipboard Sync Status")) return;
        Props(e)["Clipboard Sync Enabled State"] = CallerText(ZText(text));
    } else if (!Begin(e, "Clipboard Sync Invalid Analytics Data")) {
        return;
    }
    QueueEvent(e);
}

void Ivra_MixPanelAnalytics::ReportFitScreenEvent(int32_t kind, const wchar_t* text) {
    value e;
    const std::wstring t = ZText(text);
    switch (kind) {
        case 0:
            if (!Begin(e, "Fit Screen Enabled")) return;
            Props(e)["Fit Screen Enabled State"] = CallerText(t);
            break;
        case 1:
            if (!Begin(e, "Fit Screen Resize Event")) return;
            Props(e)["Fit Screen Resize"] = CallerText(t);
            break;
        case 2:
            if (!Begin(e, "Fit Screen Overlay Event")) return;
            Props(e)["Overlay Dismissed"] = CallerText(t);
            break;
        default:
            if (!Begin(e, "Fit Screen invalid Analytics Data")) return;
            break;
    }
    QueueEvent(e);
}

void Ivra_MixPanelAnalytics::SetStylusHelpNotificationEnabled(bool value, bool hasValue) {
    std::lock_guard<std::mutex> lock(m_StateMutex);
    m_StylusHelpNotificationEnabled = value;
    m_HasStylusHelpNotificationEnabled = hasValue;
}

void Ivra_MixPanelAnalytics::SetStylusPhotoshopAutofixEnabled(bool value, bool hasValue) {
    std::lock_guard<std::mutex> lock(m_StateMutex);
    m_StylusPhotoshopAutofixEnabled = value;
    m_HasStylusPhotoshopAutofixEnabled = hasValue;
}

void Ivra_MixPanelAnalytics::SetBackupWifiConnectionsDisabled(bool value) {
    std::lock_guard<std::mutex> lock(m_StateMutex);
    m_BackupWifiConnectionsDisabled = value;
}

Ivra_AnalyticsReporter* CreateReporter(int32_t type, Ivra_AnalyticsTransport& transport,
                                       const Ivra_AnalyticsConsent& consent, Ivra_MixPanelConfig config) {
    if (type != 1) return nullptr;
    return new Ivra_MixPanelAnalytics(transport, consent, std::move(config));
}

}  // namespace Ivra::Analytics
