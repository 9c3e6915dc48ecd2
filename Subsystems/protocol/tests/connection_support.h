// A recording connection delegate, an account service in memory, a minimal concrete connection and a
// loopback TCP pair, for the connection tests and benchmarks.
#pragma once

#include "Subsystems/protocol/Ivra_PKIServiceDelegate.h"
#include "Subsystems/protocol/Ivra_RDPConnection.h"
#include "Subsystems/protocol/Ivra_RDPConnectionDelegate.h"
#include "Subsystems/protocol/Ivra_RDPPublicKeyCrypto.h"
#include "Subsystems/protocol/tests/rds_test_ports.h"

#include "Clipboard.pb.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace rds_test {

using namespace Ivra::Protocol::RDS;

// An account service in memory: certificates by device id, a password hash.
class FakePKI : public Ivra_PKIServiceDelegate {
public:
    std::mutex mutex;
    uint64_t deviceId = 0;
    uint64_t userId = 77;
    std::map<uint64_t, std::string> deviceCerts, sessionCerts;
    std::vector<uint8_t> hash = std::vector<uint8_t>(64, 0x5C);

    bool FetchDeviceID() override { return true; }
    uint64_t GetDeviceID() override { return deviceId; }
    uint64_t GetUserID() override { return userId; }
    bool PublishDeviceCertificate(uint64_t id, const std::string& pem) override {
        std::lock_guard<std::mutex> l(mutex);
        deviceCerts[id] = pem;
        return true;
    }
    bool PublishSessionCertificate(uint64_t id, const std::string& pem) override {
        std::lock_guard<std::mutex> l(mutex);
        sessionCerts[id] = pem;
        return true;
    }
    bool FetchDeviceCertificate(uint64_t id, std::string& pem, uint64_t& user) override {
        return Fetch(deviceCerts, id, pem, user);
    }
    bool FetchSessionCertificate(uint64_t id, std::string& pem, uint64_t& user) override {
        return Fetch(sessionCerts, id, pem, user);
    }
    bool DeleteCertificates(uint64_t) override { return true; }
    bool IsPkiEnabled() override { return true; }
    bool GetRDPPassword(std::string& pw, std::vector<uint8_t>& h) override {
        pw.clear();
        h = hash;
        return true;
    }

private:
    bool Fetch(const std::map<uint64_t, std::string>& m, uint64_t id, std::string& pem, uint64_t& user) {
        std::lock_guard<std::mutex> l(mutex);
        const auto it = m.find(id);
        if (it == m.end()) return false;
        pem = it->second;
        user = userId;
        return true;
    }
};

// Records every call by name (in order) and what the clipboard calls carried; answers from its fields.
class RecordingDelegate : public Ivra_RDPConnectionDelegate {
public:
    // Answers.
    std::string publicToken = "host-token";
    std::atomic<bool> policyAllows{true};
    bool atLowest = false, atHighest = false;
    bool clipboardHandlerRegistered = false;
    std::map<std::string, bool> featureFlags;
    int virtualWidth = 1920, virtualHeight = 1080;
    uint32_t applicationVersion = 3091;
    // Blocks RecordBytesReceived (the receive thread) until opened: a slow reader.
    Platform::sync::Event gate{true, true};

    // Records.
    std::vector<IvraClipboardProto::IvraClipboardData> clipboardData;
    std::vector<IvraClipboardProto::IvraSupportedClipboardDataTypesResponse> typeResponsesToSend;
    std::vector<std::wstring> analytics;
    std::vector<std::wstring> connectionRequestStatuses;
    uint64_t bytesSent = 0, bytesReceived = 0;

    void Record(const std::string& name) {
        std::lock_guard<std::mutex> l(m_mutex);
        m_calls.push_back(name);
        m_changed.notify_all();
    }
    int Count(const std::string& name) {
        std::lock_guard<std::mutex> l(m_mutex);
        int n = 0;
        for (const auto& c : m_calls) n += c == name;
        return n;
    }
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_calls;
    }
    // Waits until the call was made at least n times (false after the time-out).
    bool WaitFor(const std::string& name, int n = 1, int timeoutMs = 10000) {
        std::unique_lock<std::mutex> l(m_mutex);
        return m_changed.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] {
            int k = 0;
            for (const auto& c : m_calls) k += c == name;
            return k >= n;
        });
    }
    template <class F>
    bool WaitUntil(F&& pred, int timeoutMs = 10000) {
        std::unique_lock<std::mutex> l(m_mutex);
        return m_changed.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return pred(); });
    }
    std::mutex& Mutex() { return m_mutex; }

    void ReportGenericAnalyticEvent(const std::wstring& e) override {
        {
            std::lock_guard<std::mutex> l(m_mutex);
            analytics.push_back(e);
        }
        Record("ReportGenericAnalyticEvent");
    }
    void ReportCrossAccountPrompt(const std::wstring&) override { Record("ReportCrossAccountPrompt"); }
    void SetClipboardSharingEnabled(bool) override { Record("SetClipboardSharingEnabled"); }
    void ReportAccessType(const std::wstring&, int, const std::wstring&) override { Record("ReportAccessType"); }
    void ReportAccessMode(const std::wstring&, bool, bool, bool) override { Record("ReportAccessMode"); }
    void ReportConnectionRequest(const std::wstring&, const std::wstring& status, const std::wstring&,
                                 const std::wstring&, uint64_t, uint64_t) override {
        {
            std::lock_guard<std::mutex> l(m_mutex);
            connectionRequestStatuses.push_back(status);
        }
        Record("ReportConnectionRequest");
    }
    bool AuthorizeConnectWithCode(uint64_t, const std::string&, const std::string&, uint32_t&) override {
        Record("AuthorizeConnectWithCode");
        return false;
    }
    void HandleConnectWithCodeRequest(bool, const std::string&, const std::string&, const std::string&, bool&, bool&,
                                      bool) override {
        Record("HandleConnectWithCodeRequest");
    }
    void ConnectWithCodeResponseReceived(bool, bool, bool, bool, bool) override {
        Record("ConnectWithCodeResponseReceived");
    }
    void ConnectWithCodeAwaitingAuthorization() override { Record("ConnectWithCodeAwaitingAuthorization"); }
    bool GetObfuscateCwCEmail() override { return false; }
    void ConnectWithCodeCancelled() override { Record("ConnectWithCodeCancelled"); }
    void ConnectionEnded() override { Record("ConnectionEnded"); }
    bool IsRDPAllowedByPolicy() override { return policyAllows; }
    void StreamStarted() override { Record("StreamStarted"); }
    void StreamStopped() override { Record("StreamStopped"); }
    void DesktopConnectSuccessful() override { Record("DesktopConnectSuccessful"); }
    void DesktopConnectionClosed() override { Record("DesktopConnectionClosed"); }
    void DeviceConnected() override { Record("DeviceConnected"); }
    void InstanceDisconnected(bool) override { Record("InstanceDisconnected"); }
    void DisconnectInstance() override { Record("DisconnectInstance"); }
    void RequestBecomeClient(uint32_t) override { Record("RequestBecomeClient"); }
    bool initDXGI() override { return false; }
    void StartDXGIUpdateThread() override {}
    int StopDXGIDisplayStream() override { return 0; }
    void StopDesktopDuplication(int) override { Record("StopDesktopDuplication"); }
    int StartCursorThread() override { return 0; }
    bool StopCursorThread() override {
        Record("StopCursorThread");
        return false;
    }
    void StartConnectionMonitor() override { Record("StartConnectionMonitor"); }
    void RecordBytesReceived(uint64_t n) override {
        if (!gate.IsSet()) Record("GateWait");
        gate.Wait(30000);
        {
            std::lock_guard<std::mutex> l(m_mutex);
            bytesReceived += n;
        }
        Record("RecordBytesReceived");
    }
    void RecordBytesSent(uint64_t n) override {
        std::lock_guard<std::mutex> l(m_mutex);
        bytesSent += n;
        m_changed.notify_all();
    }
    void RecordLatency(uint64_t) override { Record("RecordLatency"); }
    int StopConnectionMonitor() override {
        Record("StopConnectionMonitor");
        return 0;
    }
    void KeyExchangeCompleted() override { Record("KeyExchangeCompleted"); }
    void ClientVerificationCompleted() override { Record("ClientVerificationCompleted"); }
    uint32_t GetApplicationVersion() override { return applicationVersion; }
    bool GenerateThumbnails() override { return false; }
    std::vector<IvraRDSDisplayListItem> GetThumbnails() override { return {}; }
    std::string GetPublicToken() override { return publicToken; }
    int GetCursorLocation(float&, float&, uint8_t&) override { return 0; }
    void GetCursorImage(uint32_t&, uint32_t&, uint32_t&, uint32_t&, std::vector<uint8_t>&) override {}
    void UpdateCursorLocation(float, float, bool) override {}
    void UpdateCursorImage(const uint8_t*, size_t, uint32_t, uint32_t, uint32_t, uint32_t) override {}
    bool IsAudioSharingEnabled() override { return false; }
    int GetAudioPlaybackOptions(uint8_t&, uint32_t&, uint32_t&) override { return 0; }
    bool SetAudioPlaybackOptions(uint8_t, uint32_t, uint32_t) override { return false; }
    int GetAudioCaptureOptions(uint32_t&, uint32_t&, uint32_t&) override { return 0; }
    bool SetAudioCaptureOptions(uint32_t, uint32_t, uint32_t) override { return false; }
    void StartAudioCapture() override {}
    void StopAudioCapture() override { Record("StopAudioCapture"); }
    void StartAudioPlayback() override {}
    void StopAudioPlayback() override { Record("StopAudioPlayback"); }
    int AcceptAudioData(const uint8_t*, size_t) override { return 0; }
    bool SetStreamingActive(int) override { return false; }
    int ShowNotificationForRDPStarted() override { return 0; }
    void DisplayListReceived(uint32_t, const uint8_t*, size_t) override {}
    void processIndividualTouchEvent(const uint8_t*, size_t) override {}
    void processIndividualKeyEvent(const uint8_t*, size_t) override {}
    void processIndividualRawKeyEvent(const uint8_t*, size_t) override {}
    void processIndividualStylusEvent(const uint8_t*, size_t) override {}
    bool GetBooleanFeatureFlag(const std::string& name, bool d) override {
        const auto it = featureFlags.find(name);
        return it == featureFlags.end() ? d : it->second;
    }
    bool HandleExtendRequest(uint32_t, uint32_t, uint32_t, uint32_t) override { return false; }
    bool HandleExtendModify(bool, const IvraRDSWords<6>&, uint32_t) override { return false; }
    int GetVirtualDisplayWidth() override { return virtualWidth; }
    int GetVirtualDisplayHeight() override { return virtualHeight; }
    bool IsVirtualDisplayActive() override { return false; }
    bool IsVirtualDisplayMirroring() override { return false; }
    uint32_t ResolveDisplayId(const IvraRDSMirrorRequest&) override { return 0; }
    std::wstring GetMirroredDisplayDeviceName() override { return L"\\\\.\\DISPLAY2"; }
    void ForceMirror() override {}
    void ForceExtend() override {}
    bool HandleMirrorAddRequest(const IvraRDSMirrorRequest&, uint32_t, bool) override { return false; }
    bool HandleMirrorMatchingResize(const IvraRDSMirrorResize&, uint32_t) override { return false; }
    bool IsDXGIStreamRunning() override { return false; }
    uint32_t GetVirtualDisplayId() override { return 1001; }
    uint32_t GetVirtualDisplayTargetId() override { return 3; }
    void ResetBitRateSteps() override { Record("ResetBitRateSteps"); }
    bool IsAtLowestBitRate() override { return atLowest; }
    bool IsAtHighestBitRate() override { return atHighest; }
    void StepDownBitRate() override { Record("StepDownBitRate"); }
    void StepUpBitRate() override { Record("StepUpBitRate"); }
    void SecureDesktopShown() override {}
    void ProtectedContentShown() override {}
    void ClipboardDataTypesReceived(const IvraClipboardProto::IvraSupportedClipboardDataTypesResponse&) override {
        Record("ClipboardDataTypesReceived");
    }
    void DisableClipboardSharing(const IvraClipboardProto::IvraDisableClipboardData&) override {
        Record("DisableClipboardSharing");
    }
    void ClipboardDataReceived(const IvraClipboardProto::IvraClipboardData& d) override {
        {
            std::lock_guard<std::mutex> l(m_mutex);
            clipboardData.push_back(d);
        }
        Record("ClipboardDataReceived");
    }
    bool IsClipboardHandlerRegistered() override { return clipboardHandlerRegistered; }
    void SendClipboardDataTypesResponse(const IvraClipboardProto::IvraSupportedClipboardDataTypesResponse& r) override {
        {
            std::lock_guard<std::mutex> l(m_mutex);
            typeResponsesToSend.push_back(r);
        }
        Record("SendClipboardDataTypesResponse");
    }
    int handleDisplayFramePacket(uint32_t, uint32_t, uint32_t, const uint8_t*, size_t, uint32_t) override { return 0; }
    uint32_t GetSourceVideoWidth() override { return 0; }
    uint32_t GetSourceVideoHeight() override { return 0; }
    void ScreenOrientationChanged(int) override {}

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_calls;
};

// One received packet as the processing thread saw it.
struct SeenPacket {
    uint32_t type = 0, subtype = 0, number = 0, parameter = 0;
    std::vector<uint8_t> body;
    uint64_t lastTimingRequestClock = 0;  // as the packet's handling left it
};

// The least a role must add: how it starts. A host reads the viewer's pre-header first; a viewer decides
// the mode from the host's device id. Everything else is the base class.
class TestConnection : public Ivra_RDPConnection {
public:
    // Ports: a test that sets answers gives its own; the others share the defaults of rds_test::SharedPorts.
    TestConnection(bool host, std::wstring name,
                   const Ivra_RDSConnectionPorts& ports = rds_test::SharedPorts().Ports())
        : Ivra_RDPConnection(ports), m_host(host) {
        m_ConnectionName = std::move(name);
    }
    ~TestConnection() override { StopAndWaitForThreads(); }

    bool IsHost() override { return m_host; }
    bool StartConnection(int socket, const sockaddr_in* peer, bool continueExisting) override {
        m_IsStarting.exchange(1);
        if (continueExisting) {
            InitConnection(socket, peer);
            ContinueRDPConnectionTCP();
        } else {
            if (m_host) {
                if (!m_EncryptionSettings.ReadPKIHeader(socket)) {
                    m_IsStarting.exchange(0);
                    return false;
                }
            } else {
                m_EncryptionSettings.InitEncryption(remoteDeviceId);
            }
            InitConnection(socket, peer);
            startRDPConnectionTcp();
        }
        m_IsStarting.exchange(0);
        return true;
    }

    // Every packet the processing thread handled, in order.
    std::vector<SeenPacket> Seen() {
        std::lock_guard<std::mutex> l(m_seenMutex);
        return m_seen;
    }
    template <class F>
    bool WaitSeen(F&& pred, int timeoutMs = 20000) {
        std::unique_lock<std::mutex> l(m_seenMutex);
        return m_seenChanged.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return pred(m_seen); });
    }
    bool WaitSeenType(uint32_t type, uint32_t subtype, int timeoutMs = 20000) {
        return WaitSeen(
            [&](const std::vector<SeenPacket>& s) {
                for (const auto& p : s)
                    if (p.type == type && p.subtype == subtype) return true;
                return false;
            },
            timeoutMs);
    }

    // Sends one message as frames of at most chunk payload bytes, each in its own envelope (the way video
    // frames travel); other packets may go out between two frames.
    void SendMultiFrame(uint32_t type, uint32_t subtype, const std::vector<uint8_t>& body, size_t chunk) {
        IvraRDSPacketParts p;
        buildRDPPacketHeader(type, subtype, 0, p);
        RDSBuffer whole = BuildBytesPacket(p.prefix, p.frame, p.header, body);
        const uint8_t* message = whole.data() + kRDSPrefixSize + kRDSFrameBlockSize;
        const size_t length = whole.size() - kRDSPrefixSize - kRDSFrameBlockSize;
        for (size_t off = 0; off < length; off += chunk) {
            const size_t n = std::min(chunk, length - off);
            std::vector<uint8_t> frame(kRDSPrefixSize + kRDSFrameBlockSize + n, 0);
            IvraRDSFrameBlock fb;
            fb.payloadLength = uint32_t(n);
            fb.messageLength = uint32_t(length);
            fb.messageNumber = p.frame.messageNumber;
            WriteFrameBlock(frame.data() + kRDSPrefixSize, fb);
            memcpy(frame.data() + kRDSPrefixSize + kRDSFrameBlockSize, message + off, n);
            {
                std::lock_guard<std::mutex> l(m_CryptoMutex);
                m_EncryptionSettings.Crypto().Encrypt(frame);
            }
            SendTCPData(frame.data(), int32_t(frame.size()));
        }
    }
    // A packet of any type with a body, sent past the send families (as a peer of another version could).
    void SendRaw(uint32_t type, uint32_t subtype, const std::vector<uint8_t>& body) {
        IvraRDSPacketParts p;
        buildRDPPacketHeader(type, subtype, 0, p);
        SendPacketData(BuildBytesPacket(p.prefix, p.frame, p.header, body));
    }

    // For the tests of single operations.
    using Ivra_RDPConnection::BuildSettingsList;
    using Ivra_RDPConnection::buildFeatureList;
    using Ivra_RDPConnection::buildKMSStartResponseProto;
    using Ivra_RDPConnection::buildSettingsProto;
    using Ivra_RDPConnection::ProcessFeatures;
    using Ivra_RDPConnection::recordLatency;
    using Ivra_RDPConnection::ProcessFrameStats;
    using Ivra_RDPConnection::RecordLatencyFromTimestamp;
    using Ivra_RDPConnection::StopAndWaitForThreads;
    using Ivra_RDPConnection::LagCheckThread;

    // Every packet handed to SendPacketData, as built (before the envelope).
    std::vector<RDSBuffer> Built() {
        std::lock_guard<std::mutex> l(m_seenMutex);
        return m_built;
    }

    uint64_t remoteDeviceId = 0;
    const Ivra_RDPPublicKeyCrypto* keyObject = nullptr;  // the second PC's keys, when set

    void processPacket(const IvraRDPPacket& packet) override {
        // Recorded once handled, so a test that saw the packet also sees what it changed.
        Ivra_RDPConnection::processPacket(packet);
        IvraRDSPacketHeader h;
        if (!recordSeen) {
            std::lock_guard<std::mutex> l(m_seenMutex);
            ++handled;
        } else if (ParsePacketHeader(packet.bytes.data(), packet.bytes.size(), h)) {
            SeenPacket s{h.type, h.subtype, uint32_t(packet.messageNumber), h.parameter,
                         std::vector<uint8_t>(packet.bytes.begin() + kRDSPacketHeaderSize, packet.bytes.end()),
                         m_LastTimingRequestClock};
            std::lock_guard<std::mutex> l(m_seenMutex);
            m_seen.push_back(std::move(s));
            ++handled;
        }
        m_seenChanged.notify_all();
    }
protected:
    void SendPacketData(RDSBuffer&& packet) override {
        {
            std::lock_guard<std::mutex> l(m_seenMutex);
            if (recordBuilt) m_built.push_back(packet);
        }
        Ivra_RDPConnection::SendPacketData(std::move(packet));
    }
    const Ivra_RDPPublicKeyCrypto& PublicKeyObject() const override {
        return keyObject ? *keyObject : Ivra_RDPConnection::PublicKeyObject();
    }

private:
    bool m_host;
    std::mutex m_seenMutex;
    std::condition_variable m_seenChanged;
    std::vector<SeenPacket> m_seen;
    std::vector<RDSBuffer> m_built;

public:
    bool recordBuilt = false;
    bool recordSeen = true;  // false: only count (benchmarks)
    uint64_t handled = 0;    // packets handled, under the seen mutex
    bool WaitHandled(uint64_t n, int timeoutMs = 20000) {
        std::unique_lock<std::mutex> l(m_seenMutex);
        return m_seenChanged.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return handled >= n; });
    }
};

// A connected TCP pair on 127.0.0.1: first the accepted (host) end, then the connecting (viewer) end.
struct LoopbackPair {
    int host = -1, viewer = -1;
    sockaddr_in viewerAddress{};
    LoopbackPair() {
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            close(listener);
            return;
        }
        viewer = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(viewer, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            close(listener);
            return;
        }
        len = sizeof(viewerAddress);
        host = accept(listener, reinterpret_cast<sockaddr*>(&viewerAddress), &len);
        close(listener);
    }
    bool Ok() const { return host >= 0 && viewer >= 0; }
};

}  // namespace rds_test
