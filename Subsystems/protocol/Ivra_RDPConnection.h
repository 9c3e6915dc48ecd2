// One stream-protocol connection over one TCP socket: the common base of the host and viewer roles.
//
// It owns the socket and the connection's key-exchange record, reads packets on the "TCP Receive
// Thread", hands them through a bounded queue to the "Packet Processing Thread", which dispatches them by
// their four-letter type one at a time, measures the round trip on the "Lag Check Thread", and sends from
// whatever thread asks: each packet is written whole under the send mutex, so packets never interleave.
// Everything outside the protocol is reached through the connection delegate.
//
// Life: construct (nothing runs), the role's Init (SetDelegate), StartConnection, packets, CloseConnection
// (returns at once), delete. Every role's destructor must call StopAndWaitForThreads() first, so that no
// thread runs a role's handler while the role is being destroyed; the object is never freed while one of
// its threads still runs (an owner may delete it in ConnectionEnded, the receive thread's last call).
// Once closing (CloseConnection, a refusal, the end of the stream) nothing the peer sent is handled but
// connection control; the key exchange and the token have a deadline (SetHandshakeDeadlineMs).
#pragma once

#include "Subsystems/protocol/Ivra_RDPConnectionDelegate.h"
#include "Subsystems/protocol/Ivra_RDPEncryptionSettings.h"
#include "Subsystems/protocol/Ivra_RDPTCPReader.h"
#include "Subsystems/protocol/Ivra_RDSPorts.h"
#include "Subsystems/protocol/Ivra_RDSProtocol.h"
#include "Platform/sync/sync.h"
#include "Subsystems/utility/Ivra_Queue.h"
#include "Subsystems/utility/Ivra_Thread.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <tuple>
#include <netinet/in.h>
#include <string>
#include <vector>

namespace google::protobuf {
class MessageLite;
}

namespace Ivra::Protocol::RDS {

class Ivra_PKIServiceDelegate;
class Ivra_RDPPublicKeyCrypto;

constexpr int kInvalidSocket = -1;

// The prefix, frame block and header that sendRDPPacket prepares for one packet.
struct IvraRDSPacketParts {
    RDSPrefix prefix{};
    IvraRDSFrameBlock frame;
    IvraRDSPacketHeader header;
};

class Ivra_RDPConnection {
public:
    // Received packets that may wait for the processing thread; past this the receive thread waits.
    static constexpr size_t kPacketQueueLimit = 2048;
    static constexpr uint32_t kThreadWaitMs = 500;
    // While the destructor waits for a thread that did not end within kThreadWaitMs, it says so this often.
    static constexpr uint32_t kThreadWaitReportMs = 5000;
    static constexpr int64_t kSendGiveUpMs = 30000;
    // Once the connection is stopping, the closing message waits at most this long for the socket to take
    // more (any other send gives up at once).
    static constexpr int64_t kStoppedSendMs = 250;

    // The display and platform ports outlive the connection; a missing one is refused (see
    // RequireConnectionPorts).
    explicit Ivra_RDPConnection(const Ivra_RDSConnectionPorts& ports);
    Ivra_RDPConnection(const Ivra_RDPConnection&) = delete;
    Ivra_RDPConnection& operator=(const Ivra_RDPConnection&) = delete;
    virtual ~Ivra_RDPConnection();

    virtual bool StartConnection(int socket, const sockaddr_in* peerAddress, bool continueExisting) = 0;
    virtual void CloseConnection();
    virtual void sendRDPPacket(uint32_t type, uint32_t subtype, uint32_t parameter);
    virtual void sendRDPProtoPacket(uint32_t type, uint32_t subtype, const google::protobuf::MessageLite& message);
    virtual uint32_t GetLastLatency();
    virtual uint32_t GetLatencyAverage();
    virtual int32_t GetLatencyMaximum();
    virtual double GetLatencyStdDev();
    virtual uint32_t GetAverageFrameTime();
    virtual uint32_t GetMedianFrameTime();
    virtual void SetScreenSize(int32_t width, int32_t height);
    virtual void ResetCrossAccountState();
    virtual void SetConnectWithCodeInfo(const std::string& accessCode, const std::string& email,
                                        bool fileTransferOnly);
    virtual bool IsHost() = 0;
    virtual void SetKMSStateCallback(std::function<void(uint8_t)> callback);
    virtual void SetKMSState(uint8_t state);
    virtual void ResendKMSStartResponse();
    virtual void SendSupportedClipboardDataTypesRequest();
    virtual void SetClipboardSharingEnabled(bool on);
    // The machine policy's switch that turns clipboard sharing off on both roles, whatever the user chose.
    void SetClipboardSyncDisabledByPolicy(bool disabled) { m_ClipboardDisabledByPolicy = disabled; }
    bool IsClipboardSyncDisabledByPolicy() const { return m_ClipboardDisabledByPolicy; }
    // The peer's application version ("a.b.c.d") from its token verification; empty before.
    std::wstring RemoteApplicationVersionText();
    // The time the key exchange and the token may take from the start (0: no limit); past it the
    // connection is closed. The session sets it from its settings.
    static constexpr uint32_t kDefaultHandshakeDeadlineMs = 15000;
    void SetHandshakeDeadlineMs(uint32_t ms) { m_HandshakeDeadlineMs = ms; }
    // Writes the whole buffer (waiting for the socket to take more); the byte count written, or -1 when
    // the socket took nothing for kSendGiveUpMs.
    virtual int SendTCPData(const uint8_t* buffer, int32_t length);

protected:
    virtual void StartConnectionThreads();
    virtual void ReceiveTCPThread();
    virtual void LagCheckThread();
    virtual void PacketProcessingThread();
    virtual void processPacket(const IvraRDPPacket& packet);
    virtual bool InitConnection(int socket, const sockaddr_in* peerAddress);
    virtual void StartConnectionMonitor();
    virtual void startRDPConnectionTcp();
    virtual void ContinueRDPConnectionTCP();
    virtual void buildRDPPacketHeader(uint32_t type, uint32_t subtype, uint32_t parameter, IvraRDSPacketParts& p);
    virtual void SendPacketData(RDSBuffer&& packet);
    virtual void SaveRemoteApplicationVersion(uint32_t a, uint32_t b, uint32_t c, uint32_t d);
    virtual bool VerifyRemoteToken(const uint8_t* token, int32_t length);
    virtual void shutDownTheDisplay(bool reportStopped);
    virtual void RecordLatencyFromTimestamp(const uint8_t* body, size_t length);
    virtual void recordLatency(uint32_t sample);
    virtual void HandleUnrecognizedPacket(const char* name, uint32_t type, uint32_t subtype);
    virtual std::vector<uint8_t>& buildFeatureList(std::vector<uint8_t>& out);
    virtual std::vector<uint8_t>& BuildSettingsList(std::vector<uint8_t>& out);
    virtual void buildSettingsProto(std::vector<uint8_t>& out);
    virtual void buildKMSStartProto(std::vector<uint8_t>& out);
    virtual void buildKMSStartResponseProto(std::vector<uint8_t>& out);
    virtual void ReportAttendedState(const std::wstring& peer);
    virtual void CleanupAfterReceiveLoop();

public:
    virtual void SetDelegate(Ivra_PKIServiceDelegate* pki, Ivra_RDPConnectionDelegate* delegate);

protected:
    virtual void AppendTrailerBlock(uint32_t a, uint32_t b, std::vector<uint8_t>& out);

    // Send families, one per packet type.
    virtual void SendClientTokenVerificationPacket(IvraRDSPacketParts& p);
    virtual void SendUDPNegotiationPacket(IvraRDSPacketParts& p);
    virtual void SendDisplayStreamPacket(IvraRDSPacketParts& p);
    virtual void SendDisplayListPacket(IvraRDSPacketParts& p);
    virtual void SendAudioStreamPacket(IvraRDSPacketParts& p);
    virtual void SendRemoteEventPacket(IvraRDSPacketParts& p);
    virtual void SendTimingPacket(IvraRDSPacketParts& p);
    virtual void SendFeatureListPacket(IvraRDSPacketParts& p);
    virtual void SendDisplayExtendPacket(IvraRDSPacketParts& p);
    virtual void SendConnectionControlPacket(IvraRDSPacketParts& p);
    virtual void SendSettingsPacket(IvraRDSPacketParts& p);
    virtual void SendKMSStart(IvraRDSPacketParts& p);
    virtual void SendClipboardPacket(IvraRDSPacketParts& p);
    virtual void SendSecureDesktopPacket(IvraRDSPacketParts& p);
    virtual void SendCrossAccountTypePacket(IvraRDSPacketParts& p);
    virtual void SendFileTransferPacket(IvraRDSPacketParts& p);
    virtual void SendDisplayMirrorPacket(IvraRDSPacketParts& p);
    virtual void SendProtectedContentPacket(IvraRDSPacketParts& p);
    virtual void SendMirrorMatchingResizeRequest();

    // Single senders.
    virtual void SendClientTokenVerificationRequest(IvraRDSPacketParts& p);
    virtual void SendClientTokenVerificationSuccess(IvraRDSPacketParts& p);
    virtual void SendUDPInfo(IvraRDSPacketParts& p);
    virtual void SendNamedPacket(const char* name, IvraRDSPacketParts& p);
    virtual void SendDisplayListResponse(IvraRDSPacketParts& p);
    virtual void SendDisplayStartStream(IvraRDSPacketParts& p);
    virtual void SendDisplayStartStreamSuccess(IvraRDSPacketParts& p);
    virtual void SendDisplayStopStreamSuccess(IvraRDSPacketParts& p);
    virtual void SendCursorLocation(IvraRDSPacketParts& p);
    virtual void SendCursorImage(IvraRDSPacketParts& p);
    virtual void SendAudioStartStream(IvraRDSPacketParts& p);
    virtual void SendAudioStartStreamSuccess(IvraRDSPacketParts& p);
    virtual void SendAudioStopStream(IvraRDSPacketParts& p);
    virtual void SendTimingRequest(IvraRDSPacketParts& p);
    virtual void SendTimingResponse(IvraRDSPacketParts& p);
    virtual void SendDisplayExtendSuccess(IvraRDSPacketParts& p);
    virtual void SendDisplayExtendAdd(IvraRDSPacketParts& p);
    virtual void SendDisplayExtendModify(IvraRDSPacketParts& p);
    virtual void SendConnectionControlClosing(IvraRDSPacketParts& p);
    virtual void SendSettingsChangeRequest(IvraRDSPacketParts& p);
    virtual void SendSettingsChangeProto(IvraRDSPacketParts& p);
    virtual void SendKMSStartRequest(IvraRDSPacketParts& p);
    virtual void SendKMSStartResponse(IvraRDSPacketParts& p);
    virtual void SendSecureDesktopShown(IvraRDSPacketParts& p);
    virtual void SendCrossAccountPrompt(IvraRDSPacketParts& p);
    virtual void SendCrossAccountAccessCode(IvraRDSPacketParts& p);
    virtual void SendCrossAccountAccessCodeV2(IvraRDSPacketParts& p);
    virtual void SendCrossAccountAccessResponse(IvraRDSPacketParts& p);
    virtual void SendCrossAccountAwaitingAuthorization(IvraRDSPacketParts& p);
    virtual void SendFrameStatsResponse();
    virtual void SendSettingsRequest(IvraRDSPacketParts& p);
    virtual void SendChangeMirrorDisplaySuccess(IvraRDSPacketParts& p);

    // Receive handlers: the parsed header, the body and its length (never more than was received).
    using Header = IvraRDSPacketHeader;
    virtual void ProcessClientTokenVerificationPacket(const Header& h, const uint8_t* body, size_t length);
    virtual void ProcessDisplayStreamPacket(const Header& h, const uint8_t* body, size_t length);
    virtual void ProcessDisplayListPacket(const Header& h, const uint8_t* body, size_t length);
    virtual void ProcessAudioStreamPacket(const Header& h, const uint8_t* body, size_t length);
    virtual void ProcessCrossAcountPacket(const Header& h, const uint8_t* body, size_t length);
    virtual void ProcessRemoteEventPacket(const Header& h, const uint8_t* body, size_t length);
    virtual void ProcessFeatureListPacket(const Header& h, const uint8_t* body, size_t length);
    virtual void ProcessDisplayExtendPacket(const Header& h, const uint8_t* body, size_t length);
    virtual void ProcessTimingPacket(const Header& h, const uint8_t* body, size_t length);
    virtual void ProcessUDPNegotiationPacket(const Header& h, const uint8_t* body, size_t length);
    virtual void ProcessConnectionControlPacket(const Header& h, const uint8_t* body, size_t length);
    virtual void ProcessSettingsPacket(const Header& h, const uint8_t* body, size_t length);
    virtual void ProcessSecureDesktopPacket(const Header& h, const uint8_t* body, size_t length);
    virtual void ProcessProtectedContentPacket(const Header& h, const uint8_t* body, size_t length);
    virtual void ProcessDisplayMirrorPacket(const Header& h, const uint8_t* body, size_t length);
    virtual void ProcessKMSStartPacket(const Header& h, const uint8_t* body, size_t length);
    virtual void ProcessClipboardPacket(const Header& h, const uint8_t* body, size_t length);
    virtual void ProcessFrameStatsPacket(const Header& h, const uint8_t* body, size_t length);
    virtual void ProcessClientTokenVerificationRequest(const Header& h, const uint8_t* body, size_t length);
    virtual void ProcessClientTokenVerificationResponse(const Header& h, const uint8_t* body, size_t length);
    virtual void ProcessFeatures(const uint8_t* body, size_t length);
    virtual void ProcessTimingRequest(const uint8_t* body, uint32_t parameter, size_t length);
    virtual void ProcessTimingResponse(const uint8_t* body, size_t length);
    virtual void ProcessFrameStats(const uint8_t* body, size_t length);
    // Host: the viewer's median time from capture to its screen is above this, its frames wait on the
    // viewer (a link too slow shows in the round trip already): 100 ms more than the round trip's limit.
    uint32_t LateFrameTimeMs() const { return (m_IsRelayed ? 200u : 80u) + 100u; }
    void StepForViewerFrameTime(uint32_t medianMs);

    // The key object given to the reader (the process's one); tests that play two PCs replace it.
    virtual const Ivra_RDPPublicKeyCrypto& PublicKeyObject() const;
    // Sets the stop event and waits for the three threads to end (as long as they take, saying so while
    // it waits; never for the calling thread itself). Idempotent.
    void StopAndWaitForThreads();
    // This side's clipboard sharing switch, unless the machine policy turns sharing off.
    bool ClipboardSharingAllowed() const;
    // Whether this side may act for the peer: a viewer always, a host once the viewer's token was verified.
    virtual bool IsPeerVerified();
    // What follows the peer's feature list once the peer is verified: the host's prompt for a code (connect
    // with code) and the delegate's DeviceConnected.
    virtual void FeatureListFollowUp();
    // Forgets everything about the previous peer (verification, key-exchange report, its features).
    virtual void ResetPeerState();
    // The closing message, at most once per connection (a second request finds it sent).
    void SendClosingMessageOnce();
    // Logs "Dropping <type:subtype> packets: <reason>" once per kind and reason in this connection.
    void LogRefusalOnce(uint32_t type, uint32_t subtype, const char* reason);
    // True when the connection is closing or ended: from then on only connection control is handled.
    bool IsClosingLatched() const { return m_ClosingLatched; }
    // The connection's name as narrow text, for "[%s]" in log lines.
    std::string NameText() const;

    // The machine's display, clock and platform, as the connection was built with them.
    Ivra_RDPDisplayPort& m_Display;
    Ivra_RDSPlatformPort& m_Platform;

public:
    // Members, as the roles, the session manager and the monitor read them. -------------------------
    Ivra_RDPEncryptionSettings m_EncryptionSettings{m_Platform};
    Ivra_RDPTCPReader m_TCPReader;
    std::atomic<int> m_TCPCommunicationSocket{kInvalidSocket};
    std::mutex m_SendMutex;
    // The session key's use (sealing) and its reset. Never held while waiting for the socket, so a video
    // batch is sealed while the one before is written under m_SendMutex.
    std::mutex m_CryptoMutex;
    sockaddr_in m_PeerAddress{};
    uint32_t m_SocketTimeoutMs = 5000;
    Ivra_RDPConnectionDelegate* m_Delegate = nullptr;
    std::atomic<bool> m_IsConnected{false};
    std::atomic<bool> m_ClipboardSharingEnabled{false};
    std::atomic<bool> m_MirrorMode{false};
    std::atomic<bool> m_ExtendedDisplayActive{false};
    std::atomic<bool> m_IsClosing{false};
    std::atomic<bool> m_ClientVerified{false};
    std::atomic<bool> m_KeyExchangeReported{false};
    Ivra::Utility::Ivra_Queue<IvraRDPPacket> m_PacketQueue{kPacketQueueLimit};
    // Packets are handled one at a time under this lock, in the order read: by the processing thread,
    // or (a viewer's video frames) by the receive thread when every packet queued before is handled.
    std::mutex m_ProcessLock;
    uint64_t m_PacketsQueued = 0;  // receive thread only
    std::atomic<uint64_t> m_PacketsHandled{0};
    bool HandleFrameOnReceiveThread(const IvraRDPPacket& packet);

    // What the peer announced in its feature list.
    std::atomic<bool> m_PeerSupportsHEVC{false};                  // 2
    std::atomic<bool> m_PeerSupportsHEVCAnnexB{false};            // 3
    std::atomic<bool> m_PeerSupports60FPS{false};                 // 5
    std::atomic<bool> m_PeerSeparateNALs{false};                  // 6
    std::atomic<bool> m_PeerRequiresFakePortrait{false};          // 10
    std::atomic<bool> m_PeerRequiresInstantaneousCapsLock{false}; // 20
    std::atomic<bool> m_PeerSupportsIntelH264{false};             // 21

    std::atomic<uint32_t> m_RequestedDisplayId{0};
    std::atomic<uint32_t> m_StreamDisplayId{0};
    std::atomic<uint8_t> m_FitScreenSetting{0};
    std::atomic<int32_t> m_ScreenHeight{0};
    std::atomic<int32_t> m_ScreenWidth{0};
    std::atomic<uint32_t> m_StreamId{0};
    std::atomic<bool> m_PeerSupportsCursorPackets{false};          // 23
    std::atomic<bool> m_PeerSupportsVirtualDisplayMirroring{false}; // 24
    std::atomic<bool> m_FeatureListSent{false};
    std::atomic<bool> m_PeerFeaturesReceived{false};  // the peer's feature list arrived
    // Message number of the next packet built; one atomic step per packet, so concurrent senders never
    // share a number.
    std::atomic<uint32_t> m_FrameCounter{0};
    std::atomic<bool> m_CrossAccount{false};
    std::atomic<bool> m_AwaitingAuthorization{false};
    std::atomic<bool> m_AccessGranted{false};
    std::atomic<uint8_t> m_KMSState{0};
    std::atomic<bool> m_ViewOnly{false};
    std::string m_CwcAccessCode;
    std::string m_CwcEmail;
    std::atomic<bool> m_PeerUsesShortToken{false};
    std::atomic<uint8_t> m_IsStarting{0};
    std::atomic<uint8_t> m_ReceiveLoopRunning{0};
    bool m_IsRelayed = false;
    std::string m_Token;
    int64_t m_StartTime = 0;
    std::wstring m_ConnectionName;
    std::atomic<uint32_t> m_PeerVersion{0};
    std::wstring m_PeerVersionText;
    std::string m_PeerAddressText;

    std::atomic<bool> m_PeerSupportsMirroredScreenSwitching{false}; // 27
    std::atomic<bool> m_PeerSupportsFileTransfer{false};            // 29
    std::atomic<bool> m_PeerSupportsFileTransferCWC{false};         // 30
    std::atomic<bool> m_PeerSupportsKeyUpEvents{false};             // 31
    std::atomic<bool> m_PeerSupportsCtrlAltDel{false};              // 32
    std::atomic<bool> m_PeerSupportsIndependentSpecialKeys{false};  // 33
    std::atomic<bool> m_PeerSupportsKMS{false};                     // 34
    std::atomic<bool> m_PeerSupportsClipboardSync{false};           // 35
    std::atomic<bool> m_PeerSupportsUnicodeKeys{false};             // 36
    std::atomic<bool> m_HiDPIEnabled{true};                         // this side's HiDPI switch
    std::atomic<int32_t> m_PeerClientType{0};                       // 17
    std::atomic<uint64_t> m_LastTimingRequestClock{0};

    // Latency state, under m_LatencyMutex (the getters are read from other threads).
    mutable std::mutex m_LatencyMutex;
    std::list<uint32_t> m_LatencyWindow;
    int64_t m_LagConditionStart = 0;
    uint32_t m_LastLatency = 0;
    int32_t m_WindowAverage = 0;
    int32_t m_HighestAverage = 0;
    int32_t m_SampleCount = 0;
    double m_SampleSum = 0;
    double m_SampleSquareSum = 0;
    std::atomic<uint32_t> m_AverageFrameTime{0};
    std::atomic<uint32_t> m_MedianFrameTime{0};
    // Host: monotonic time at which the viewer's frames began to reach its screen too late; 0 when they
    // do not (under m_LatencyMutex).
    int64_t m_LateFramesStart = 0;

    Ivra::Utility::Ivra_Thread m_ReceiveThread{L"TCP Receive Thread", 0};
    Ivra::Utility::Ivra_Thread m_LagCheckThread{L"Lag Check Thread", 1};
    Ivra::Utility::Ivra_Thread m_ProcessingThread{L"Packet Processing Thread", 0};
    Platform::sync::Event m_StopEvent{true, false};
    std::atomic<bool> m_FileTransferOnly{false};
    std::atomic<bool> m_PeerSupportsFitScreen{false};               // 37
    std::atomic<bool> m_HandedOver{false};
    // Set while a connection starts on a socket and keys it takes over (a host becoming the viewer): it
    // keeps the key-exchange report and the verification it inherited.
    std::atomic<bool> m_ContinuingExisting{false};
    std::function<void(uint8_t)> m_KMSStateCallback;

private:
    std::atomic<uint32_t> m_HandshakeDeadlineMs{kDefaultHandshakeDeadlineMs};
    std::atomic<int64_t> m_ThreadsStartMs{0};
    // Set by CloseConnection, the destructor and the end of the receive loop; cleared only by a start.
    std::atomic<bool> m_ClosingLatched{false};
    std::atomic<bool> m_CloseRequested{false};
    std::atomic<bool> m_ClosingMessageSent{false};
    std::mutex m_RefusedMutex;
    std::set<std::tuple<uint32_t, uint32_t, const char*>> m_Refused;  // kind and reason
    std::mutex m_TextMutex;  // the connect-with-code texts and the peer version text
    std::mutex m_KMSMutex;
    std::atomic<bool> m_ThreadsStopped{false};
    std::atomic<bool> m_ClipboardDisabledByPolicy{false};
};

}  // namespace Ivra::Protocol::RDS
