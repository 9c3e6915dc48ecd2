#include "Subsystems/protocol/Ivra_RDPConnection.h"

#include "Subsystems/protocol/Ivra_PKIServiceDelegate.h"
#include "Subsystems/protocol/Ivra_RDPConnectionHooks.h"
#include "Subsystems/protocol/Ivra_RDPFrameStats.h"
#include "Subsystems/protocol/Ivra_RDPPublicKeyCrypto.h"
#include "Subsystems/protocol/Ivra_RDSBytes.h"
#include "Subsystems/protocol/Ivra_RDSFeatures.h"
#include "Subsystems/protocol/Ivra_RDSPlatformHooks.h"
#include "Subsystems/protocol/Ivra_RDSTrace.h"
#include "Subsystems/utility/Ivra_Env.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Network.h"
#include "Subsystems/utility/Ivra_Text.h"
#include "Subsystems/utility/Ivra_Time.h"

#include "Clipboard.pb.h"
#include "ClientSettings.pb.h"
#include "FrameStats.pb.h"
#include "KMS.pb.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace Ivra::Protocol::RDS {

namespace {

const Ivra::Logger::UnitLog s_log{L"Ivra_RDPConnection"};

// The connection whose thread body runs on this thread (a destructor never waits for its own thread).
thread_local const Ivra_RDPConnection* t_runningConnection = nullptr;
thread_local const Ivra::Utility::Ivra_Thread* t_runningThread = nullptr;
// Set while this thread sends the closing message: the one send that still waits a little once stopped.
thread_local bool t_sendingClosingMessage = false;

struct RunningScope {
    RunningScope(const Ivra_RDPConnection* c, const Ivra::Utility::Ivra_Thread* t) {
        t_runningConnection = c;
        t_runningThread = t;
    }
    ~RunningScope() {
        t_runningConnection = nullptr;
        t_runningThread = nullptr;
    }
};

constexpr int kSendPollSliceMs = 100;
constexpr int64_t kCloseDrainMs = 250;

void LogFeature(const char* name, uint32_t id, uint32_t value) {
    s_log.Normal("  %s (%u) %u", name, id, value);
}

}  // namespace

Ivra_RDPConnection::Ivra_RDPConnection() { m_PacketQueue.SetStopEvent(&m_StopEvent); }

Ivra_RDPConnection::~Ivra_RDPConnection() { StopAndWaitForThreads(); }

std::string Ivra_RDPConnection::NameText() const { return WideToUtf8(m_ConnectionName); }

const Ivra_RDPPublicKeyCrypto& Ivra_RDPConnection::PublicKeyObject() const { return GetRDPPublicKeyCrypto(); }

void Ivra_RDPConnection::StopAndWaitForThreads() {
    if (m_ThreadsStopped.exchange(true)) return;
    m_ClosingLatched = true;
    if (m_IsConnected) {
        s_log.Normal("Closing Connection");
        m_IsClosing = true;
        m_CloseRequested = true;
        m_StopEvent.Set();
        SendClosingMessageOnce();
        m_CrossAccount = false;
        s_log.Normal("Finished Closing Connection");
    }
    m_StopEvent.Set();
    struct {
        Ivra::Utility::Ivra_Thread* thread;
        const char* warning;
    } threads[] = {
        {&m_ReceiveThread, "WARNING - Aborted wait on TCP Receive Thread!"},
        {&m_LagCheckThread, "WARNING - Aborted wait on Lag Check Thread!"},
        {&m_ProcessingThread, "WARNING - Aborted wait on Packet Processing Thread!"},
    };
    for (auto& t : threads) {
        if (!t.thread->IsRunning()) continue;
        // A thread that deletes its own connection (an owner that deletes it in ConnectionEnded, on the
        // receive thread) does not wait for itself: that thread touches nothing of the connection after
        // the call that deletes it.
        if (t_runningConnection == this && t_runningThread == t.thread) continue;
        if (t.thread->WaitForFinish(kThreadWaitMs) == Platform::sync::kWaitObject0) continue;
        s_log.Normal("%s", t.warning);
        RdsTrace("%s", t.warning);
        // The thread still uses this object: it is not freed before the thread has ended, however long
        // that takes (a closing connection handles nothing but connection control, so the wait is short
        // unless a delegate call blocks).
        uint32_t waited = kThreadWaitMs;
        while (t.thread->WaitForFinish(kThreadWaitReportMs) != Platform::sync::kWaitObject0) {
            waited += kThreadWaitReportMs;
            s_log.Normal("Still waiting for the %s to end (%u ms)", WideToUtf8(t.thread->m_name).c_str(), waited);
        }
    }
}

void Ivra_RDPConnection::ResetPeerState() {
    // A connection started again serves a new peer: nothing it was told or granted before carries over.
    m_ClientVerified = false;
    m_KeyExchangeReported = false;
    m_PeerUsesShortToken = false;
    m_FeatureListSent = false;
    m_PeerFeaturesReceived = false;
    m_AwaitingAuthorization = false;
    m_PeerVersion = 0;
    {
        std::lock_guard<std::mutex> lock(m_TextMutex);
        m_PeerVersionText.clear();
    }
    m_PeerClientType = 0;
    for (auto* flag :
         {&m_PeerSupportsHEVC, &m_PeerSupportsHEVCAnnexB, &m_PeerSupports60FPS, &m_PeerSeparateNALs,
          &m_PeerRequiresFakePortrait, &m_PeerRequiresInstantaneousCapsLock, &m_PeerSupportsIntelH264,
          &m_PeerSupportsCursorPackets, &m_PeerSupportsVirtualDisplayMirroring, &m_PeerSupportsMirroredScreenSwitching,
          &m_PeerSupportsFileTransfer, &m_PeerSupportsFileTransferCWC, &m_PeerSupportsKeyUpEvents,
          &m_PeerSupportsCtrlAltDel, &m_PeerSupportsIndependentSpecialKeys, &m_PeerSupportsKMS,
          &m_PeerSupportsClipboardSync, &m_PeerSupportsUnicodeKeys, &m_PeerSupportsFitScreen})
        *flag = false;
}

void Ivra_RDPConnection::SendClosingMessageOnce() {
    if (m_HandedOver || m_ClosingMessageSent.exchange(true)) return;
    t_sendingClosingMessage = true;
    sendRDPPacket(IvraRDSConnectionControlType, IvraRDSConnectionControlClosingSubtype, 0);
    t_sendingClosingMessage = false;
}

void Ivra_RDPConnection::LogRefusalOnce(uint32_t type, uint32_t subtype, const char* reason) {
    bool first;
    {
        std::lock_guard<std::mutex> lock(m_RefusedMutex);
        first = m_Refused.insert({type, subtype, reason}).second;
    }
    if (first) s_log.Normal("Dropping %s packets: %s", FourCCPairText(type, subtype).c_str(), reason);
}

// Delegates and settings ------------------------------------------------------------------------------

void Ivra_RDPConnection::SetDelegate(Ivra_PKIServiceDelegate* pki, Ivra_RDPConnectionDelegate* delegate) {
    if (pki) Ivra_RDPEncryptionSettings::LoadOrGenerateDeviceKeyPair(pki);
    m_Delegate = delegate;
}

void Ivra_RDPConnection::SetScreenSize(int32_t width, int32_t height) {
    if (width <= 0 || height <= 0) {
        s_log.Normal("Invalid width or height provided.");
        return;
    }
    m_ScreenWidth = width;
    m_ScreenHeight = height;
}

void Ivra_RDPConnection::ResetCrossAccountState() {
    m_CrossAccount = false;
    m_ViewOnly = false;
    m_AccessGranted = false;
    std::lock_guard<std::mutex> lock(m_TextMutex);
    m_CwcAccessCode.clear();
    m_CwcEmail.clear();
}

void Ivra_RDPConnection::SetConnectWithCodeInfo(const std::string& accessCode, const std::string& email,
                                                bool fileTransferOnly) {
    {
        std::lock_guard<std::mutex> lock(m_TextMutex);
        if (!accessCode.empty()) m_CwcAccessCode = accessCode;
        if (!email.empty()) m_CwcEmail = email;
    }
    m_FileTransferOnly = fileTransferOnly;
}

void Ivra_RDPConnection::SetKMSStateCallback(std::function<void(uint8_t)> callback) {
    std::lock_guard<std::mutex> lock(m_KMSMutex);
    m_KMSStateCallback = std::move(callback);
}

void Ivra_RDPConnection::SetKMSState(uint8_t state) {
    m_KMSState = state;
    std::function<void(uint8_t)> callback;
    {
        std::lock_guard<std::mutex> lock(m_KMSMutex);
        callback = m_KMSStateCallback;
    }
    if (callback) callback(state);
}

void Ivra_RDPConnection::ResendKMSStartResponse() {}

void Ivra_RDPConnection::SaveRemoteApplicationVersion(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    m_PeerVersion = a * 10000 + b * 100 + c * 10 + d;
    char text[64];
    snprintf(text, sizeof(text), "%d.%d.%d.%d", int(a), int(b), int(c), int(d));
    {
        std::lock_guard<std::mutex> lock(m_TextMutex);
        m_PeerVersionText = Utf8ToWide(text);
    }
    s_log.Normal("Remote Application Version Reported is %s (%d)", text, int(m_PeerVersion.load()));
}

bool Ivra_RDPConnection::VerifyRemoteToken(const uint8_t* token, int32_t length) {
    if (!m_Delegate || length < 0) return false;
    const std::string expected = m_Delegate->GetPublicToken();
    // A host without a token of its own accepts none: the empty token is anybody's.
    if (expected.empty()) return false;
    return ConstantTimeEquals(token, size_t(length), expected.data(), expected.size());
}

// Starting -----------------------------------------------------------------------------------------------

bool Ivra_RDPConnection::InitConnection(int socket, const sockaddr_in* peerAddress) {
    s_log.Normal("InitConnection %d", socket);
    m_TCPCommunicationSocket = socket;
    timeval tv{};
    tv.tv_sec = m_SocketTimeoutMs / 1000;
    tv.tv_usec = (m_SocketTimeoutMs % 1000) * 1000;
    setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    const int flags = fcntl(socket, F_GETFL, 0);
    if (flags >= 0) fcntl(socket, F_SETFL, flags | O_NONBLOCK);
    const int one = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (!peerAddress) return true;
    m_PeerAddress = *peerAddress;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &m_PeerAddress.sin_addr, text, sizeof(text));
    m_PeerAddressText = text;
    s_log.Normal(L"Initializing Connection %ls", SockAddrToString(m_PeerAddress).c_str());
    return true;
}

void Ivra_RDPConnection::StartConnectionMonitor() {
    if (m_Delegate) m_Delegate->StartConnectionMonitor();
    m_PeerSeparateNALs = false;
}

void Ivra_RDPConnection::startRDPConnectionTcp() {
    s_log.Normal("startRDPConnectionTcp");
    StartConnectionMonitor();
    if (!m_EncryptionSettings.GenerateAESKeyData()) {
        s_log.Normal("Unable to generate AES key");
        return;
    }
    // The peer's account decides its admission before any of its packets can be handled.
    Ivra_PKIServiceDelegate* pki = Ivra_RDPEncryptionSettings::PKIDelegate();
    const uint64_t localUser = pki ? pki->GetUserID() : 0;
    const uint64_t peerUser = m_EncryptionSettings.PeerUserId();
    m_CrossAccount = peerUser != 0 && peerUser != localUser;
    m_AccessGranted = false;
    StartConnectionThreads();
    std::vector<uint8_t> message = m_EncryptionSettings.OutgoingMessage();
    if (m_EncryptionSettings.IsPKIInUse()) {
        uint8_t pre[kPKIPreHeaderSize];
        Ivra_RDPEncryptionSettings::BuildPKIPreHeader(pre, uint32_t(message.size() + kPKIPreHeaderSize),
                                                      Ivra_RDPEncryptionSettings::LocalDeviceId());
        message.insert(message.begin(), pre, pre + kPKIPreHeaderSize);
    }
    s_log.Normal("Sending AES key.");
    SendTCPData(message.data(), int32_t(message.size()));
    OPENSSL_cleanse(message.data(), message.size());
}

void Ivra_RDPConnection::ContinueRDPConnectionTCP() {
    s_log.Normal("ContinueRDPConnectionTCP");
    // The peer's reader goes on: so do the message numbers sent under these keys.
    const uint32_t next = m_EncryptionSettings.NextMessageNumber();
    if (m_FrameCounter < next) m_FrameCounter = next;
    StartConnectionMonitor();
    StartConnectionThreads();
}

void Ivra_RDPConnection::StartConnectionThreads() {
    s_log.Normal("Starting TCP Receiver Thread");
    m_IsConnected = true;
    m_ThreadsStopped = false;
    m_ClosingLatched = false;
    m_CloseRequested = false;
    m_ClosingMessageSent = false;
    ResetPeerState();
    m_ThreadsStartMs = GetMonotonicTimeMs();
    {
        std::lock_guard<std::mutex> lock(m_RefusedMutex);
        m_Refused.clear();
    }
    m_StopEvent.Reset();
    m_PacketQueue.SetStopEvent(&m_StopEvent);
    m_PacketQueue.WithItemsLocked([](auto& items) { items.clear(); });
    if (!m_ReceiveThread.IsRunning())
        m_ReceiveThread.CreateThread([this] {
            RunningScope scope(this, &m_ReceiveThread);
            ReceiveTCPThread();
        });
    s_log.Normal("Starting Lag Check Thread");
    if (!m_LagCheckThread.IsRunning())
        m_LagCheckThread.CreateThread([this] {
            RunningScope scope(this, &m_LagCheckThread);
            LagCheckThread();
        });
    s_log.Normal("Starting Packet Processing Thread");
    if (!m_ProcessingThread.IsRunning())
        m_ProcessingThread.CreateThread([this] {
            RunningScope scope(this, &m_ProcessingThread);
            PacketProcessingThread();
        });
}

// Threads ------------------------------------------------------------------------------------------------

void Ivra_RDPConnection::ReceiveTCPThread() {
    if (!m_Delegate) {
        s_log.Normal("Connection Status Delegate has not been set, exiting thread...");
        // Nothing will be read: let the other two threads end too.
        m_IsConnected = false;
        m_StopEvent.Set();
        return;
    }
    m_IsConnected = true;
    m_ReceiveLoopRunning.exchange(1);
    m_TCPReader.SetName(NameText());
    m_TCPReader.Initialize(m_TCPCommunicationSocket, &m_EncryptionSettings.Crypto(), &PublicKeyObject(), &m_StopEvent,
                           m_EncryptionSettings.IsPKIInUse(), m_EncryptionSettings.PeerDeviceKey(),
                           m_EncryptionSettings.PeerSessionKey());
    m_IsClosing = false;
    m_FeatureListSent = false;
    for (auto* flag : {&m_PeerSupportsHEVC, &m_PeerSupportsHEVCAnnexB, &m_PeerSupports60FPS, &m_PeerSeparateNALs,
                       &m_PeerRequiresFakePortrait, &m_PeerRequiresInstantaneousCapsLock, &m_PeerSupportsIntelH264,
                       &m_PeerSupportsCursorPackets, &m_PeerSupportsVirtualDisplayMirroring, &m_PeerSupportsCtrlAltDel,
                       &m_PeerSupportsIndependentSpecialKeys, &m_PeerSupportsUnicodeKeys})
        *flag = false;

    const std::string name = NameText();
    for (;;) {
        if (IsHost() && !m_Delegate->IsRDPAllowedByPolicy()) break;
        if (m_IsClosing) break;
        if (m_TCPCommunicationSocket < 0) {
            if (m_StopEvent.Wait(1) == Platform::sync::kWaitObject0) break;
            continue;
        }
        IvraRDPPacket packet;
        if (!m_TCPReader.ReadPacket(packet)) break;
        if (!m_KeyExchangeReported && m_EncryptionSettings.Crypto().KeyExchangeState() == 2) {
            m_Delegate->ReportGenericAnalyticEvent(L"RDP TCP AES Key Received");
            m_Delegate->KeyExchangeCompleted();
            RdsTrace("[%s] AES Key good!", name.c_str());
            m_KeyExchangeReported = true;
            if (IsHost())
                m_ClientVerified = false;
            else
                sendRDPPacket(IvraRDSClientTokenType, IvraRDSClientTokenVerificationSubtype, 0);
        }
        if (packet.messageLength != 0) {
            m_Delegate->RecordBytesReceived(packet.messageLength);
            // A full queue holds the reader back (and with it the peer) until the processing thread
            // catches up; nothing is dropped.
            while (!m_PacketQueue.Push(packet)) {
                if (m_StopEvent.Wait(2) == Platform::sync::kWaitObject0 || m_IsClosing) break;
            }
        }
    }
    // Whatever is still queued is not handled (connection control aside): the connection has ended.
    m_ClosingLatched = true;
    m_Delegate->ReportGenericAnalyticEvent(L"RDP TCP Connection Ended");
    m_ReceiveLoopRunning.exchange(0);
    m_IsConnected = false;
    s_log.Normal("ReceiveTCPThread Exiting");
    // The clean-up ends in the delegate's ConnectionEnded, which may delete this connection: nothing
    // of it is touched after that call.
    CleanupAfterReceiveLoop();
}

void Ivra_RDPConnection::PacketProcessingThread() {
    s_log.Normal("Starting Packet Processing Thread");
    // The packets still queued when the connection ended are taken too, but only connection control
    // among them is handled (processPacket), so the work after a close is short. The queue reports 2
    // once the stop event is set and nothing is left.
    for (;;) {
        IvraRDPPacket packet;
        if (m_PacketQueue.WaitAndPop(packet) != 1) break;
        processPacket(packet);
    }
    s_log.Normal("Packet Processing Thread  Done, exiting thread.");
}

void Ivra_RDPConnection::CleanupAfterReceiveLoop() {
    if (m_HandedOver) return;
    s_log.Normal("Cleaning up TCP Connection");
    // The stop event first, so that a sender waiting for the socket gives up and the close below does
    // not wait behind it; a closing message that was asked for goes out before the socket closes.
    m_StopEvent.Set();
    if (m_CloseRequested) SendClosingMessageOnce();
    {
        std::lock_guard<std::mutex> lock(m_SendMutex);
        const int socket = m_TCPCommunicationSocket.exchange(kInvalidSocket);
        if (socket >= 0) {
            RdsTrace("[%s] Closing Existing Socket", NameText().c_str());
            // Closing with the peer's bytes still unread would reset the connection and could destroy
            // our last packets (the closing message) in the peer's receive queue: end our direction
            // first and take what the peer still sends until it closes too (bounded).
            shutdown(socket, SHUT_WR);
            const int64_t deadline = GetMonotonicTimeMs() + kCloseDrainMs;
            uint8_t scratch[4096];
            for (;;) {
                const ssize_t n = recv(socket, scratch, sizeof(scratch), MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
                const int64_t left = deadline - GetMonotonicTimeMs();
                if (left <= 0) break;
                if (n < 0) {
                    pollfd p{socket, POLLIN, 0};
                    poll(&p, 1, int(left));
                }
            }
            close(socket);
        }
    }
    Ivra_RDPConnectionDelegate* delegate = m_Delegate;
    if (delegate) {
        delegate->StopConnectionMonitor();
        delegate->StopCursorThread();
        if (!IsHost() && !m_IsStarting) delegate->DesktopConnectionClosed();
    }
    shutDownTheDisplay(true);
    {
        std::lock_guard<std::mutex> lock(m_SendMutex);
        m_EncryptionSettings.Crypto().Reset();
        m_EncryptionSettings.Clear();
    }
    // The last call of a connection: its owner may delete it here.
    if (delegate) delegate->ConnectionEnded();
}

void Ivra_RDPConnection::shutDownTheDisplay(bool reportStopped) {
    s_log.Normal("IvraRDP::shutDownTheDisplay");
    if (m_Delegate) {
        m_Delegate->StopAudioCapture();
        m_Delegate->StopAudioPlayback();
        m_Delegate->StopDesktopDuplication(0);
        m_Delegate->DisconnectInstance();
        if (reportStopped && !m_IsStarting) m_Delegate->StreamStopped();
    }
    m_ExtendedDisplayActive = false;
}

void Ivra_RDPConnection::CloseConnection() {
    if (!m_IsConnected) {
        s_log.Normal("Ignoring call to CloseConnection because we are not connected!");
        return;
    }
    s_log.Normal("Closing Connection");
    // From here nothing the peer sent is handled but connection control, and the threads are told to
    // stop before the closing message is tried: it waits for the socket only briefly (kStoppedSendMs),
    // so a peer that stopped reading cannot hold this call.
    m_ClosingLatched = true;
    m_IsClosing = true;
    m_CloseRequested = true;
    // Also for a handed-over connection: its reader must stop reading the socket that now belongs to
    // the other connection (the socket itself stays open; the clean-up skips it).
    m_StopEvent.Set();
    m_CrossAccount = false;
    SendClosingMessageOnce();
    s_log.Normal("Finished Closing Connection");
}

// Dispatch ---------------------------------------------------------------------------------------------

void Ivra_RDPConnection::processPacket(const IvraRDPPacket& packet) {
    IvraRDSPacketHeader h;
    if (!ParsePacketHeader(packet.bytes.data(), packet.bytes.size(), h)) return;
    if (m_ClosingLatched && h.type != IvraRDSConnectionControlType) {
        LogRefusalOnce(h.type, h.subtype, "the connection is closing");
        return;
    }
    const uint8_t* body = packet.bytes.data() + kRDSPacketHeaderSize;
    // The body never reaches past what was received, whatever the header claims.
    const size_t length = std::min<uint64_t>(packet.bytes.size() - kRDSPacketHeaderSize, h.bodyLength);
    switch (h.type) {
    case IvraRDSAudioStreamType: ProcessAudioStreamPacket(h, body, length); break;
    case IvraRDSCrossAccountType: ProcessCrossAcountPacket(h, body, length); break;
    case IvraRDSConnectionControlType: ProcessConnectionControlPacket(h, body, length); break;
    case IvraRDSClipboardType: ProcessClipboardPacket(h, body, length); break;
    case IvraRDSClientTokenType: ProcessClientTokenVerificationPacket(h, body, length); break;
    case IvraRDSDisplayExtendType: ProcessDisplayExtendPacket(h, body, length); break;
    case IvraRDSDisplayMirrorType: ProcessDisplayMirrorPacket(h, body, length); break;
    case IvraRDSFeatureListType:
        ProcessFeatureListPacket(h, body, length);
        // A host asks an unverified peer for nothing: the request follows the token (host role).
        if (IsPeerVerified()) SendSupportedClipboardDataTypesRequest();
        break;
    case IvraRDSFrameStatsType: ProcessFrameStatsPacket(h, body, length); break;
    case IvraRDSProtectedContentType: ProcessProtectedContentPacket(h, body, length); break;
    case IvraRDSRemoteEventType: ProcessRemoteEventPacket(h, body, length); break;
    case IvraRDSSecureDesktopType: ProcessSecureDesktopPacket(h, body, length); break;
    case IvraRDSDisplayStreamType: ProcessDisplayStreamPacket(h, body, length); break;
    case IvraRDSSettingsType: ProcessSettingsPacket(h, body, length); break;
    case IvraRDSKMSType: ProcessKMSStartPacket(h, body, length); break;
    case IvraRDSDisplayListType: ProcessDisplayListPacket(h, body, length); break;
    case IvraRDSTimingType: ProcessTimingPacket(h, body, length); break;
    case IvraRDSUDPNegotiationType: ProcessUDPNegotiationPacket(h, body, length); break;
    default: HandleUnrecognizedPacket("processPacket", h.type, h.subtype); break;
    }
}

void Ivra_RDPConnection::HandleUnrecognizedPacket(const char* name, uint32_t type, uint32_t subtype) {
    const std::string pair = FourCCPairText(type, subtype);
    const std::string connection = NameText();
    RdsTrace("[%s] Unrecognized or improperly handled packet: [%s]  %s", connection.c_str(), name, pair.c_str());
    s_log.Normal("[%s] Unrecognized packet: [%s] %s", connection.c_str(), name, pair.c_str());
}

void Ivra_RDPConnection::buildRDPPacketHeader(uint32_t type, uint32_t subtype, uint32_t parameter,
                                              IvraRDSPacketParts& p) {
    s_log.Detailed("sendRDPPacket %s", FourCCPairText(type, subtype).c_str());
    p.prefix.fill(0);
    p.frame = IvraRDSFrameBlock{};
    p.frame.messageNumber = m_FrameCounter.fetch_add(1);
    m_EncryptionSettings.NoteMessageNumberSent(p.frame.messageNumber);
    p.frame.extensionFlag = 0;
    BuildPacketHeader(p.header, parameter, type, subtype);
}

void Ivra_RDPConnection::sendRDPPacket(uint32_t type, uint32_t subtype, uint32_t parameter) {
    IvraRDSPacketParts p;
    buildRDPPacketHeader(type, subtype, parameter, p);
    switch (type) {
    case IvraRDSAudioStreamType: SendAudioStreamPacket(p); break;
    case IvraRDSCrossAccountType: SendCrossAccountTypePacket(p); break;
    case IvraRDSConnectionControlType: SendConnectionControlPacket(p); break;
    case IvraRDSClipboardType: SendClipboardPacket(p); break;
    case IvraRDSClientTokenType: SendClientTokenVerificationPacket(p); break;
    case IvraRDSDisplayExtendType: SendDisplayExtendPacket(p); break;
    case IvraRDSDisplayMirrorType: SendDisplayMirrorPacket(p); break;
    case IvraRDSFeatureListType: SendFeatureListPacket(p); break;
    case IvraRDSProtectedContentType: SendProtectedContentPacket(p); break;
    case IvraRDSRemoteEventType: SendRemoteEventPacket(p); break;
    case IvraRDSSecureDesktopType: SendSecureDesktopPacket(p); break;
    case IvraRDSDisplayStreamType: SendDisplayStreamPacket(p); break;
    case IvraRDSSettingsType: SendSettingsPacket(p); break;
    case IvraRDSFileTransferType: SendFileTransferPacket(p); break;
    case IvraRDSKMSType: SendKMSStart(p); break;
    case IvraRDSDisplayListType: SendDisplayListPacket(p); break;
    case IvraRDSTimingType: SendTimingPacket(p); break;
    case IvraRDSUDPNegotiationType: SendUDPNegotiationPacket(p); break;
    default: HandleUnrecognizedPacket("sendRDPPacket", type, subtype); break;
    }
}

void Ivra_RDPConnection::sendRDPProtoPacket(uint32_t type, uint32_t subtype,
                                            const google::protobuf::MessageLite& message) {
    IvraRDSPacketParts p;
    buildRDPPacketHeader(type, subtype, 0, p);
    std::vector<uint8_t> bytes(message.ByteSizeLong());
    if (!bytes.empty() && !message.SerializeToArray(bytes.data(), int(bytes.size()))) return;
    SendPacketData(BuildBytesPacket(p.prefix, p.frame, p.header, bytes));
}

// Sending ------------------------------------------------------------------------------------------------

void Ivra_RDPConnection::SendPacketData(RDSBuffer&& packet) {
    if (packet.empty()) return;
    std::vector<uint8_t> data = std::move(packet);
    {
        std::lock_guard<std::mutex> lock(m_SendMutex);
        // Only an envelope goes on the wire: without this side's session key nothing is sent.
        if (m_EncryptionSettings.Crypto().Encrypt(data) == 0) {
            s_log.Normal("[%s] Packet not sent: no session key", NameText().c_str());
            return;
        }
    }
    SendTCPData(data.data(), int32_t(std::min<size_t>(data.size(), INT32_MAX)));
}

int Ivra_RDPConnection::SendTCPData(const uint8_t* buffer, int32_t length) {
    if (!buffer || length <= 0) return 0;
    std::lock_guard<std::mutex> lock(m_SendMutex);
    const int socket = m_TCPCommunicationSocket;
    size_t sent = 0;
    int error = 0;
    int64_t lastProgress = GetMonotonicTimeMs();
    int64_t stoppedAt = 0;
    bool timedOut = false;
    // The whole buffer goes out under the mutex, so no other packet lands between its pieces.
    while (sent < size_t(length)) {
        if (socket < 0) {
            error = EBADF;
            break;
        }
        const ssize_t n = send(socket, buffer + sent, size_t(length) - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += size_t(n);
            if (m_Delegate) m_Delegate->RecordBytesSent(uint64_t(n));
            lastProgress = GetMonotonicTimeMs();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (GetMonotonicTimeMs() - lastProgress > kSendGiveUpMs) {
                timedOut = true;
                break;
            }
            if (m_StopEvent.IsSet()) {
                // Stopping: only the closing message gets a short while more, and no sender holds the
                // mutex against a peer that stopped reading.
                if (stoppedAt == 0) stoppedAt = GetMonotonicTimeMs();
                if (!t_sendingClosingMessage || GetMonotonicTimeMs() - stoppedAt > kStoppedSendMs) {
                    error = errno;
                    break;
                }
            }
            // Wait until the socket takes more (or the slice ends, to look at the stop event again).
            pollfd p{socket, POLLOUT, 0};
            poll(&p, 1, kSendPollSliceMs);
            continue;
        }
        error = n < 0 ? errno : 0;
        break;
    }
    s_log.Detailed("SendTCPData sent %d bytes to m_TCPCommunicationSocket %d", int(sent), socket);
    if (timedOut) {
        s_log.Normal("WARNING:  TCP send taking too long.");
        RdsTrace("WARNING:  TCP send taking too long.");
        if (sent == 0) return -1;
        error = -1;
    }
    if (sent == size_t(length)) return length;
    s_log.Normal("[%s] Incomplete Packet Send Detected! Sent %d out of %d bytes.  WSA Error = %d", NameText().c_str(),
                 int(sent), int(length), error);
    RdsTrace("[%s] Incomplete Packet Send Detected! Sent %d out of %d bytes.  WSA Error = %d", NameText().c_str(),
             int(sent), int(length), error);
    return int(sent);
}

// Send families ------------------------------------------------------------------------------------------

void Ivra_RDPConnection::SendClientTokenVerificationPacket(IvraRDSPacketParts& p) {
    switch (p.header.subtype) {
    case IvraRDSClientTokenVerificationSubtype: SendClientTokenVerificationRequest(p); break;
    case IvraRDSClientTokenVerificationSuccessSubtype: SendClientTokenVerificationSuccess(p); break;
    default: HandleUnrecognizedPacket("SendClientTokenVerificationPacket", p.header.type, p.header.subtype);
    }
}

void Ivra_RDPConnection::SendUDPNegotiationPacket(IvraRDSPacketParts& p) {
    if (p.header.subtype == IvraRDSUDPInformationSubtype)
        SendUDPInfo(p);
    else
        HandleUnrecognizedPacket("SendUDPNegotiationPacket", p.header.type, p.header.subtype);
}

void Ivra_RDPConnection::SendDisplayStreamPacket(IvraRDSPacketParts& p) {
    switch (p.header.subtype) {
    case IvraRDSDisplayStartStreamSubtype: SendDisplayStartStream(p); break;
    case IvraRDSDisplayStartStreamSuccessSubtype: SendDisplayStartStreamSuccess(p); break;
    case IvraRDSDisplayStopStreamSubtype:
    case IvraRDSDisplayStopStreamSuccessSubtype: SendDisplayStopStreamSuccess(p); break;
    case IvraRDSCursorLocationSubtype: SendCursorLocation(p); break;
    case IvraRDSCursorImageSubtype: SendCursorImage(p); break;
    case IvraRDSDisplayStartStreamFailureSubtype:
        RdsTrace("!!!!!! IvraRDSDisplayStartStreamFailureSubtype not handled yet!!!!!!");
        break;
    default: HandleUnrecognizedPacket("SendDisplayStreamPacket", p.header.type, p.header.subtype);
    }
}

void Ivra_RDPConnection::SendDisplayListPacket(IvraRDSPacketParts& p) {
    switch (p.header.subtype) {
    case IvraRDSDisplayListRequestSubtype: SendNamedPacket("IvraRDSDisplayListRequestSubtype", p); break;
    case IvraRDSDisplayListResponseSubtype: SendDisplayListResponse(p); break;
    default: HandleUnrecognizedPacket("SendDisplayListPacket", p.header.type, p.header.subtype);
    }
}

void Ivra_RDPConnection::SendAudioStreamPacket(IvraRDSPacketParts& p) {
    switch (p.header.subtype) {
    case IvraRDSAudioStartStreamSubtype: SendAudioStartStream(p); break;
    case IvraRDSAudioStartStreamSuccessSubtype: SendAudioStartStreamSuccess(p); break;
    case IvraRDSAudioStopStreamSubtype: SendAudioStopStream(p); break;
    case IvraRDSAudioStopStreamSuccessSubtype: SendNamedPacket("IvraRDSAudioStopStreamSuccessSubtype", p); break;
    case IvraRDSAudioStartStreamFailureSubtype: SendNamedPacket("IvraRDSAudioStartStreamFailureSubtype", p); break;
    case IvraRDSAudioStreamDataSubtype:
        RdsTrace("Unexpected IvraRDSAudioStreamDataSubtype packet sub type received in sendRDPPacket, use "
                 "sendAudioStreamData instead!");
        s_log.Normal("Unexpected IvraRDSAudioStreamDataSubtype packet sub type received");
        break;
    default: HandleUnrecognizedPacket("SendAudioStreamPacket", p.header.type, p.header.subtype);
    }
}

void Ivra_RDPConnection::SendRemoteEventPacket(IvraRDSPacketParts& p) {
    const uint32_t s = p.header.subtype;
    if (s == IvraRDSRemoteEventKeySubtype || s == IvraRDSRemoteEventTouchSubtype || s == IvraRDSRemoteEventWrappedSubtype)
        RdsTrace("[%s] Incorrect method used to send input data.  Please use sendSingle***Event method",
                 NameText().c_str());
    HandleUnrecognizedPacket("SendRemoteEventPacket", p.header.type, s);
}

void Ivra_RDPConnection::SendTimingPacket(IvraRDSPacketParts& p) {
    switch (p.header.subtype) {
    case IvraRDSTimingRequestSubtype: SendTimingRequest(p); break;
    case IvraRDSTimingResponseSubtype: SendTimingResponse(p); break;
    default: HandleUnrecognizedPacket("SendTimingPacket", p.header.type, p.header.subtype);
    }
}

void Ivra_RDPConnection::SendFeatureListPacket(IvraRDSPacketParts& p) {
    s_log.Normal("Sending IvraRDSFeatureListSubtype");
    m_FeatureListSent = true;
    std::vector<uint8_t> list;
    buildFeatureList(list);
    SendPacketData(BuildBytesPacket(p.prefix, p.frame, p.header, list));
}

void Ivra_RDPConnection::SendDisplayExtendPacket(IvraRDSPacketParts& p) {
    switch (p.header.subtype) {
    case IvraRDSDisplayExtendAddSubtype: SendDisplayExtendAdd(p); break;
    case IvraRDSDisplayExtendModifySubtype: SendDisplayExtendModify(p); break;
    case IvraRDSDisplayExtendSuccessSubtype: SendDisplayExtendSuccess(p); break;
    default: HandleUnrecognizedPacket("SendDisplayExtendPacket", p.header.type, p.header.subtype);
    }
}

void Ivra_RDPConnection::SendConnectionControlPacket(IvraRDSPacketParts& p) {
    if (p.header.subtype == IvraRDSConnectionControlClosingSubtype)
        SendConnectionControlClosing(p);
    else
        HandleUnrecognizedPacket("SendConnectionControlPacket", p.header.type, p.header.subtype);
}

void Ivra_RDPConnection::SendSettingsPacket(IvraRDSPacketParts& p) {
    switch (p.header.subtype) {
    case IvraRDSChangeMirrorDisplaySuccessSubtype: SendChangeMirrorDisplaySuccess(p); break;
    case IvraRDSSettingsChangeProtoSubtype: SendSettingsChangeProto(p); break;
    case IvraRDSSettingsChangeRequestSubtype: SendSettingsChangeRequest(p); break;
    case IvraRDSSettingsRequestSubtype: SendSettingsRequest(p); break;
    default: HandleUnrecognizedPacket("SendSettingsPacket", p.header.type, p.header.subtype);
    }
}

void Ivra_RDPConnection::SendKMSStart(IvraRDSPacketParts& p) {
    switch (p.header.subtype) {
    case IvraRDSKMSStartRequestSubtype: SendKMSStartRequest(p); break;
    case IvraRDSKMSStartResponseSubtype: SendKMSStartResponse(p); break;
    default: HandleUnrecognizedPacket("SendKMSStart", p.header.type, p.header.subtype);
    }
}

void Ivra_RDPConnection::SendClipboardPacket(IvraRDSPacketParts& p) {
    HandleUnrecognizedPacket("SendClipboardPacket", p.header.type, p.header.subtype);
}

void Ivra_RDPConnection::SendSecureDesktopPacket(IvraRDSPacketParts& p) {
    if (p.header.subtype == IvraRDSSecureDesktopShownSubtype)
        SendSecureDesktopShown(p);
    else
        HandleUnrecognizedPacket("SendSecureDesktopPacket", p.header.type, p.header.subtype);
}

void Ivra_RDPConnection::SendCrossAccountTypePacket(IvraRDSPacketParts& p) {
    switch (p.header.subtype) {
    case IvraRDSCrossAccountPromptSubtype: SendCrossAccountPrompt(p); break;
    case IvraRDSCrossAccountAccessCodeSubtype: SendCrossAccountAccessCode(p); break;
    case IvraRDSCrossAccountAccessCodeSubtypeV2: SendCrossAccountAccessCodeV2(p); break;
    case IvraRDSCrossAccountAccessResponseSubtype: SendCrossAccountAccessResponse(p); break;
    case IvraRDSCrossAccountAwaitingAuthorization: SendCrossAccountAwaitingAuthorization(p); break;
    default: HandleUnrecognizedPacket("SendCrossAccountTypePacket", p.header.type, p.header.subtype);
    }
}

void Ivra_RDPConnection::SendFileTransferPacket(IvraRDSPacketParts& p) {
    HandleUnrecognizedPacket("SendFileTransferPacket", p.header.type, p.header.subtype);
}

void Ivra_RDPConnection::SendDisplayMirrorPacket(IvraRDSPacketParts& p) {
    HandleUnrecognizedPacket("SendDisplayMirrorPacket", p.header.type, p.header.subtype);
}

void Ivra_RDPConnection::SendProtectedContentPacket(IvraRDSPacketParts& p) {
    HandleUnrecognizedPacket("SendProtectedContentPacket", p.header.type, p.header.subtype);
}

void Ivra_RDPConnection::SendMirrorMatchingResizeRequest() {
    HandleUnrecognizedPacket("SendMirrorMatchingResizeRequest", IvraRDSDisplayMirrorType,
                             IvraRDSDisplayMirrorMirrorMatchingResizeSubtype);
}

// Single senders -----------------------------------------------------------------------------------------

void Ivra_RDPConnection::SendClientTokenVerificationRequest(IvraRDSPacketParts& p) {
    s_log.Normal("Sending IvraRDSClientTokenVerificationSubtype");
    RdsTrace("[%s] Sending verification.", NameText().c_str());
    const uint32_t version = m_Delegate ? m_Delegate->GetApplicationVersion() : 0;
    SendPacketData(BuildTokenRequestPacket(p.prefix, p.frame, p.header, m_Token, version));
}

void Ivra_RDPConnection::SendClientTokenVerificationSuccess(IvraRDSPacketParts& p) {
    s_log.Normal("Sending IvraRDSClientTokenVerificationSuccessSubtype");
    if (m_PeerUsesShortToken) {
        SendPacketData(BuildTokenSuccessShortPacket(p.prefix, p.frame, p.header));
        return;
    }
    const uint32_t version = m_Delegate ? m_Delegate->GetApplicationVersion() : 0;
    SendPacketData(BuildTokenSuccessPacket(p.prefix, p.frame, p.header, version));
}

void Ivra_RDPConnection::SendUDPInfo(IvraRDSPacketParts&) {
    s_log.Normal("Not Sending UDP Info because we no longer currently support UDP!");
}

void Ivra_RDPConnection::SendNamedPacket(const char* name, IvraRDSPacketParts& p) {
    s_log.Normal("Sending %s", name);
    SendPacketData(BuildEmptyPacket(p.prefix, p.frame, p.header));
}

void Ivra_RDPConnection::SendDisplayListResponse(IvraRDSPacketParts& p) {
    s_log.Normal("Sending IvraRDSDisplayListResponseSubtype");
    if (!m_Delegate || !m_Delegate->GenerateThumbnails()) return;
    const std::vector<IvraRDSDisplayListItem> items = m_Delegate->GetThumbnails();
    if (items.empty()) return;
    SendPacketData(BuildDisplayListPacket(p.prefix, p.frame, p.header, items.data(), items.size()));
}

void Ivra_RDPConnection::SendDisplayStartStream(IvraRDSPacketParts& p) {
    s_log.Normal("Sending IvraRDSDisplayStartStreamSubtype");
    SendPacketData(BuildStreamStartPacket(p.prefix, p.frame, p.header, m_RequestedDisplayId));
}

void Ivra_RDPConnection::SendDisplayStartStreamSuccess(IvraRDSPacketParts& p) {
    s_log.Normal("Sending IvraRDSDisplayStartStreamSuccessSubtype");
    SendPacketData(BuildStreamStartSuccessPacket(p.prefix, p.frame, p.header, m_StreamDisplayId));
}

void Ivra_RDPConnection::SendDisplayStopStreamSuccess(IvraRDSPacketParts& p) {
    s_log.Normal("Sending IvraRDSDisplayStopStreamSuccessSubtype");
    SendPacketData(BuildStreamIdPacket(p.prefix, p.frame, p.header, m_StreamId));
}

void Ivra_RDPConnection::SendCursorLocation(IvraRDSPacketParts& p) {
    s_log.Detailed("Sending IvraRDSCursorLocationSubtype");
    float x = 0, y = 0;
    uint8_t hidden = 1;
    if (m_Delegate) m_Delegate->GetCursorLocation(x, y, hidden);
    SendPacketData(BuildCursorLocationPacket(p.prefix, p.frame, p.header, m_StreamId, x, y, hidden != 0));
}

void Ivra_RDPConnection::SendCursorImage(IvraRDSPacketParts& p) {
    uint32_t hx = 0, hy = 0, w = 0, h = 0;
    std::vector<uint8_t> png;
    if (m_Delegate) m_Delegate->GetCursorImage(hx, hy, w, h, png);
    SendPacketData(BuildCursorImagePacket(p.prefix, p.frame, p.header, m_StreamId, hx, hy, w, h, png.data(), png.size()));
}

void Ivra_RDPConnection::SendAudioStartStream(IvraRDSPacketParts& p) {
    s_log.Detailed("Sending IvraRDSAudioStartStreamSubtype");
    uint8_t format = 0;
    uint32_t channels = 0, rate = 0;
    if (m_Delegate) m_Delegate->GetAudioPlaybackOptions(format, channels, rate);
    SendPacketData(BuildAudioStartRequestPacket(p.prefix, p.frame, p.header, format, channels, rate));
}

void Ivra_RDPConnection::SendAudioStartStreamSuccess(IvraRDSPacketParts& p) {
    s_log.Detailed("Sending IvraRDSAudioStartStreamSuccessSubtype");
    uint32_t channels = 0, rate = 0, bits = 0;
    if (m_Delegate) m_Delegate->GetAudioCaptureOptions(channels, rate, bits);
    SendPacketData(BuildAudioStartReplyPacket(p.prefix, p.frame, p.header, AudioSampleFormatFromBits(int(bits)),
                                              channels, rate));
}

void Ivra_RDPConnection::SendAudioStopStream(IvraRDSPacketParts& p) {
    s_log.Detailed("Sending IvraRDSAudioStopStreamSubtype");
    SendPacketData(BuildStreamIdPacket(p.prefix, p.frame, p.header, m_StreamId));
}

void Ivra_RDPConnection::SendTimingRequest(IvraRDSPacketParts& p) {
    int32_t average;
    {
        std::lock_guard<std::mutex> lock(m_LatencyMutex);
        average = m_WindowAverage;
    }
    SendPacketData(BuildTimingPacket(p.prefix, p.frame, p.header, uint64_t(RdpWallClockMs()), uint64_t(int64_t(average))));
}

void Ivra_RDPConnection::SendTimingResponse(IvraRDSPacketParts& p) {
    int32_t average;
    {
        std::lock_guard<std::mutex> lock(m_LatencyMutex);
        average = m_WindowAverage;
    }
    SendPacketData(BuildTimingPacket(p.prefix, p.frame, p.header, m_LastTimingRequestClock, uint64_t(int64_t(average))));
}

void Ivra_RDPConnection::SendDisplayExtendSuccess(IvraRDSPacketParts& p) {
    s_log.Normal("Sending IvraRDSDisplayExtendSuccessSubtype");
    const int w = m_Delegate ? m_Delegate->GetVirtualDisplayWidth() : 0;
    const int h = m_Delegate ? m_Delegate->GetVirtualDisplayHeight() : 0;
    SendPacketData(BuildExtendSuccessPacket(p.prefix, p.frame, p.header, IvraRDSDisplayExtendAddSubtype, uint32_t(w),
                                            uint32_t(h)));
}

void Ivra_RDPConnection::SendDisplayExtendAdd(IvraRDSPacketParts& p) {
    s_log.Normal("Sending IvraRDSDisplayExtendAddSubtype");
    SendPacketData(BuildExtendAddPacket(p.prefix, p.frame, p.header, m_ScreenWidth, m_ScreenHeight));
}

void Ivra_RDPConnection::SendDisplayExtendModify(IvraRDSPacketParts& p) {
    SendPacketData(BuildExtendModifyPacket(p.prefix, p.frame, p.header, kRDSVirtualDisplayId, m_ScreenWidth,
                                           m_ScreenHeight));
}

void Ivra_RDPConnection::SendConnectionControlClosing(IvraRDSPacketParts& p) {
    s_log.Normal("Sending IvraRDSConnectionControlClosingSubtype");
    SendPacketData(BuildEmptyPacket(p.prefix, p.frame, p.header));
}

void Ivra_RDPConnection::SendSettingsChangeRequest(IvraRDSPacketParts& p) {
    s_log.Normal("Sending IvraRDSSettingsChangeRequestSubtype");
    std::vector<uint8_t> list;
    BuildSettingsList(list);
    SendPacketData(BuildBytesPacket(p.prefix, p.frame, p.header, list));
}

void Ivra_RDPConnection::SendSettingsChangeProto(IvraRDSPacketParts& p) {
    s_log.Normal("Sending IvraRDSSettingsChangeProtoSubtype");
    std::vector<uint8_t> bytes;
    buildSettingsProto(bytes);
    SendPacketData(BuildBytesPacket(p.prefix, p.frame, p.header, bytes));
}

void Ivra_RDPConnection::SendKMSStartRequest(IvraRDSPacketParts& p) {
    s_log.Normal("Sending IvraRDSKMSStartRequestSubtype");
    std::vector<uint8_t> bytes;
    buildKMSStartProto(bytes);
    SendPacketData(BuildBytesPacket(p.prefix, p.frame, p.header, bytes));
}

void Ivra_RDPConnection::SendKMSStartResponse(IvraRDSPacketParts& p) {
    s_log.Normal("Sending IvraRDSKMSStartResponseSubtype");
    std::vector<uint8_t> bytes;
    buildKMSStartResponseProto(bytes);
    SendPacketData(BuildBytesPacket(p.prefix, p.frame, p.header, bytes));
}

void Ivra_RDPConnection::SendSecureDesktopShown(IvraRDSPacketParts& p) {
    s_log.Normal("Sending IvraRDSSecureDesktopShownSubtype");
    SendPacketData(BuildEmptyPacket(p.prefix, p.frame, p.header));
}

void Ivra_RDPConnection::SendCrossAccountPrompt(IvraRDSPacketParts& p) {
    s_log.Normal("Sending IvraRDSCrossAccountPromptSubtype");
    RDSBuffer packet = BuildPromptPacket(p.prefix, p.frame, p.header);
    if (IsHost() && m_Delegate) m_Delegate->ReportCrossAccountPrompt(L"host");
    SendPacketData(std::move(packet));
}

void Ivra_RDPConnection::SendCrossAccountAccessCode(IvraRDSPacketParts& p) {
    s_log.Normal("Sending IvraRDSCrossAccountAccessCodeSubtype");
    const bool mask = m_Delegate && m_Delegate->GetObfuscateCwCEmail();
    std::string code, email;
    {
        std::lock_guard<std::mutex> lock(m_TextMutex);
        code = m_CwcAccessCode;
        email = m_CwcEmail;
    }
    SendPacketData(BuildAccessCodePacket(p.prefix, p.frame, p.header, code, email, mask));
    if (IsHost() && !m_AccessGranted && m_Delegate)
        m_Delegate->ReportConnectionRequest(L"host", L"No access codes matched", L"", L"", 0, 0);
}

void Ivra_RDPConnection::SendCrossAccountAccessCodeV2(IvraRDSPacketParts& p) {
    s_log.Normal("Sending IvraRDSCrossAccountAccessCodeSubtypeV2");
    const bool mask = m_Delegate && m_Delegate->GetObfuscateCwCEmail();
    std::string code, email;
    {
        std::lock_guard<std::mutex> lock(m_TextMutex);
        code = m_CwcAccessCode;
        email = m_CwcEmail;
    }
    SendPacketData(BuildAccessCodeV2Packet(p.prefix, p.frame, p.header, code, email, mask, m_FileTransferOnly));
    if (IsHost() && !m_AccessGranted && m_Delegate)
        m_Delegate->ReportConnectionRequest(L"host", L"No access codes matched", L"", L"", 0, 0);
}

void Ivra_RDPConnection::SendCrossAccountAccessResponse(IvraRDSPacketParts& p) {
    s_log.Normal("Sending IvraRDSCrossAccountAccessResponseSubtype");
    SendPacketData(BuildAccessResponsePacket(p.prefix, p.frame, p.header, m_AccessGranted, m_ViewOnly));
    if (!IsHost()) return;
    if (m_AccessGranted)
        ReportAttendedState(L"host");
    else if (m_Delegate)
        m_Delegate->ReportConnectionRequest(L"host", L"Access denied", L"", L"", 0, 0);
}

void Ivra_RDPConnection::SendCrossAccountAwaitingAuthorization(IvraRDSPacketParts& p) {
    s_log.Normal("Sending IvraRDSCrossAccountAwaitingAuthorization");
    SendPacketData(BuildEmptyPacket(p.prefix, p.frame, p.header));
}

void Ivra_RDPConnection::SendSettingsRequest(IvraRDSPacketParts& p) {
    s_log.Normal("Sending IvraRDSSettingsRequestSubtype");
    SendPacketData(BuildEmptyPacket(p.prefix, p.frame, p.header));
}

void Ivra_RDPConnection::SendChangeMirrorDisplaySuccess(IvraRDSPacketParts& p) {
    s_log.Normal("Sending SendIvraRDSChangeMirrorDisplaySuccessSubtype");
    SendPacketData(BuildEmptyPacket(p.prefix, p.frame, p.header));
}

void Ivra_RDPConnection::ReportAttendedState(const std::wstring& peer) {
    const int mode = !m_AccessGranted ? 0 : (m_ViewOnly ? 2 : 1);
    if (m_Delegate) m_Delegate->ReportAccessType(peer, mode, m_AwaitingAuthorization ? L"Attended" : L"Unattended");
}

// Receive handlers -------------------------------------------------------------------------------------

void Ivra_RDPConnection::ProcessClientTokenVerificationPacket(const Header& h, const uint8_t* body, size_t length) {
    switch (h.subtype) {
    case IvraRDSClientTokenVerificationSubtype: ProcessClientTokenVerificationRequest(h, body, length); break;
    case IvraRDSClientTokenVerificationSuccessSubtype: ProcessClientTokenVerificationResponse(h, body, length); break;
    default: HandleUnrecognizedPacket("ProcessClientTokenVerificationPacket", h.type, h.subtype);
    }
}

#define IVRA_REPORTING_HANDLER(Name)                                                         \
    void Ivra_RDPConnection::Name(const Header& h, const uint8_t*, size_t) {                 \
        HandleUnrecognizedPacket(#Name, h.type, h.subtype);                                  \
    }
IVRA_REPORTING_HANDLER(ProcessDisplayStreamPacket)
IVRA_REPORTING_HANDLER(ProcessDisplayListPacket)
IVRA_REPORTING_HANDLER(ProcessAudioStreamPacket)
IVRA_REPORTING_HANDLER(ProcessCrossAcountPacket)
IVRA_REPORTING_HANDLER(ProcessRemoteEventPacket)
IVRA_REPORTING_HANDLER(ProcessDisplayExtendPacket)
IVRA_REPORTING_HANDLER(ProcessSettingsPacket)
IVRA_REPORTING_HANDLER(ProcessSecureDesktopPacket)
IVRA_REPORTING_HANDLER(ProcessProtectedContentPacket)
IVRA_REPORTING_HANDLER(ProcessDisplayMirrorPacket)
IVRA_REPORTING_HANDLER(ProcessKMSStartPacket)
#undef IVRA_REPORTING_HANDLER

void Ivra_RDPConnection::ProcessUDPNegotiationPacket(const Header& h, const uint8_t*, size_t) {
    if (h.subtype == IvraRDSUDPNegotiationSubtype)
        s_log.Normal("Warning - Not processing UDP negotiation packet because we no longer support UDP!");
    else
        HandleUnrecognizedPacket("ProcessUDPNegotiationPacket", h.type, h.subtype);
}

void Ivra_RDPConnection::ProcessConnectionControlPacket(const Header& h, const uint8_t*, size_t) {
    if (h.subtype != IvraRDSConnectionControlClosingSubtype) {
        HandleUnrecognizedPacket("ProcessConnectionControlPacket", h.type, h.subtype);
        return;
    }
    CloseConnection();
    if (m_Delegate) m_Delegate->DesktopConnectionClosed();
}

void Ivra_RDPConnection::ProcessClientTokenVerificationRequest(const Header& h, const uint8_t* body, size_t length) {
    // Only a host checks tokens.
    if (!IsHost()) return HandleUnrecognizedPacket("ProcessClientTokenVerificationRequest", h.type, h.subtype);
    s_log.Normal("  IvraRDSClientTokenVerificationSubType");
    IvraRDSTokenRequest request{};
    ParseTokenRequest(body, length, request);
    m_PeerUsesShortToken = length < 56;
    if (request.format > 2)
        SaveRemoteApplicationVersion(request.version[0], request.version[1], request.version[2], request.version[3]);
    const std::string name = NameText();
    const bool good = VerifyRemoteToken(request.token.data(), int32_t(request.tokenLength));
    OPENSSL_cleanse(request.token.data(), request.token.size());
    if (good) {
        if (m_Delegate) m_Delegate->ReportGenericAnalyticEvent(L"RDP Token Verification Success");
        RdsTrace("[%s] Verify good.", name.c_str());
        s_log.Normal("[%s] Token appears to be good.", name.c_str());
        m_ClientVerified = true;
        sendRDPPacket(IvraRDSClientTokenType, IvraRDSClientTokenVerificationSuccessSubtype, 0);
        if (m_Delegate) m_Delegate->ClientVerificationCompleted();
        return;
    }
    if (m_Delegate) m_Delegate->ReportGenericAnalyticEvent(L"RDP Token Verification Failed");
    RdsTrace("[%s] Verify bad.", name.c_str());
    s_log.Normal("[%s] Token is bad!", name.c_str());
    CloseConnection();
}

void Ivra_RDPConnection::ProcessClientTokenVerificationResponse(const Header& h, const uint8_t* body, size_t length) {
    // The host's confirmation of our token: a host never takes one from its viewer.
    if (IsHost()) return HandleUnrecognizedPacket("ProcessClientTokenVerificationResponse", h.type, h.subtype);
    m_ClientVerified = true;
    s_log.Normal("  IvraRDSClientTokenVerificationSuccessSubType");
    RdsTrace("[%s] Verify success received.", NameText().c_str());
    IvraRDSTokenSuccess success{};
    if (length >= 12 && ParseTokenSuccess(body, length, success))
        SaveRemoteApplicationVersion(success.version[0], success.version[1], success.version[2], success.version[3]);
    if (!m_FeatureListSent) sendRDPPacket(IvraRDSFeatureListType, IvraRDSFeatureListSubtype, 0);
    if (m_Delegate) m_Delegate->ClientVerificationCompleted();
}

// Features and settings ----------------------------------------------------------------------------------

void Ivra_RDPConnection::AppendTrailerBlock(uint32_t a, uint32_t b, std::vector<uint8_t>& out) {
    uint8_t block[16];
    PutBE32(block, 1);
    PutBE32(block + 4, 16);
    PutBE32(block + 8, a);
    PutBE32(block + 12, b);
    out.insert(out.end(), block, block + 16);
}

std::vector<uint8_t>& Ivra_RDPConnection::buildFeatureList(std::vector<uint8_t>& out) {
    s_log.Detailed("buildFeatureList");
    out.assign(12, 0);
    PutBE32(out.data(), 1);
    PutBE32(out.data() + 4, 12);
    auto add = [&](const char* name, uint32_t id, uint32_t value) {
        AppendTrailerBlock(id, value, out);
        LogFeature(name, id, value);
    };
    auto flag = [&](const char* name, bool defaultValue) {
        return m_Delegate ? m_Delegate->GetBooleanFeatureFlag(name, defaultValue) : defaultValue;
    };
    const int32_t clientType = m_PeerClientType;
    add("IvraFeatureSupportsExtend", 8, 1);
    add("IvraFeatureRequiresFakePortrait", 10, (clientType == 3 || clientType == 5) ? 1 : 0);
    add("IvraFeatureSupportsCursorPackets", 23, Ivra::Utility::IsEnvFlagSet("IVRA_NO_CURSOR_PACKETS") ? 0 : 1);
    if (IsHost()) {
        add("IvraFeatureH264AnnexBSupport", 0, 1);
        add("IvraFeatureSupportsVirtualDisplayMirroring", 24, IsVirtualDisplayMirroringEnabled() ? 1 : 0);
        add("IvraFeatureSupportsMirroredScreenSwitching", 27, 1);
    } else {
        add("IvraFeatureHEVCAnnexBSupport", 3, 1);
        add("IvraFeatureH264AnnexBSupport", 0, 1);
        add("IvraFeatureSupports60FPS", 5, 1);
        add("IvraFeatureSupportsVirtualDisplayMirroring", 24, 0);
    }
    add("IvraFeatureHEVCSupport", 2, 1);
    add("IvraFeatureSupportsUDP", 13, 0);
    add("IvraFeatureClientType", 17, 4);
    add("IvraFeatureSupportsIntelH264Encoder", 21, 1);
    add("IvraFeatureSupportsClientSettingsScreen", 22, 1);
    add("IvraFeatureSupportsHiDPI", 7, m_HiDPIEnabled ? 1 : 0);
    add("IvraFeatureSupportsBitRateQualities", 4, 1);
    add("IvraFeatureSupportsConnectWithCode", 28, 1);
    add("IvraFeatureSupportsRawMultiTouch", 25, flag("pc-raw-multitouch-enabled", true) ? 1 : 0);
    add("IvraFeatureSupportsFrameSmoothing", 26, 1);
    add("IvraFeatureSupportsFileTransfer", 29, 0);
    add("IvraFeatureSupportsFileTransferCWC", 30, 0);
    add("IvraFeatureSupportsKeyUpEvents", 31, flag("pc-keyboard-key-up-support", false) ? 1 : 0);
    if (RdsIsUserSystem()) add("IvraFeatureSupportsCtrlAltDel", 32, 1);
    add("IvraFeatureSupportsIndepedentSpecialKeys", 33, 1);
    add("IvraFeatureSupportsKMS", 34, flag("pc-enable-kms", true) ? 1 : 0);
    add("IvraFeatureSupportsClipboardSharing", 35, flag("pc-enable-clipboard-sync", false) ? 1 : 0);
    add("IvraFeatureSupportsUnicodeKeys", 36, 1);
    add("IvraFeatureSupportsFitScreen", 37, RdpActiveMonitorCount() == 1 ? 1 : 0);
    const uint32_t count = uint32_t((out.size() - 12) / 16);
    PutBE32(out.data() + 8, count);
    s_log.Normal("  Feature list contains %d features.", int(count));
    return out;
}

void Ivra_RDPConnection::ProcessFeatureListPacket(const Header& h, const uint8_t* body, size_t length) {
    s_log.Normal("processPacket: IvraRDSFeatureListType");
    if (h.subtype != IvraRDSFeatureListSubtype) {
        HandleUnrecognizedPacket("ProcessFeatureListPacket", h.type, h.subtype);
        return;
    }
    RdsTrace("Received features");
    ProcessFeatures(body, length);
    if (!m_FeatureListSent) {
        s_log.Normal("Sending IvraRDSFeatureListType");
        sendRDPPacket(IvraRDSFeatureListType, IvraRDSFeatureListSubtype, 0);
    }
    m_PeerFeaturesReceived = true;
    // The list may come before the viewer's token; a host then reports the device and prompts for a
    // code only once the token was verified (FeatureListFollowUp).
    if (IsPeerVerified()) FeatureListFollowUp();
}

bool Ivra_RDPConnection::IsPeerVerified() { return !IsHost() || m_ClientVerified; }

void Ivra_RDPConnection::FeatureListFollowUp() {
    if (IsHost() && m_CrossAccount) sendRDPPacket(IvraRDSCrossAccountType, IvraRDSCrossAccountPromptSubtype, 0);
    if (m_Delegate) m_Delegate->DeviceConnected();
}

void Ivra_RDPConnection::ProcessFeatures(const uint8_t* body, size_t length) {
    s_log.Normal("processFeatures");
    m_PeerClientType = 0;
    m_PeerSupportsMirroredScreenSwitching = false;
    m_PeerSupportsFileTransfer = false;
    m_PeerSupportsFileTransferCWC = false;
    m_PeerSupportsKeyUpEvents = false;
    m_PeerSupportsFitScreen = false;
    std::vector<IvraRDSFeatureEntry> entries;
    ParseFeatureList(entries, body, length);
    for (const IvraRDSFeatureEntry& e : entries) {
        const std::string name = WideToUtf8(GetFeatureName(e));
        s_log.Normal("Processing RDP Feature: %s", name.c_str());
        RdsTrace("Processing RDP Feature: %s", name.c_str());
        const bool one = e.value == 1;
        const bool nonZero = e.value != 0;
        switch (e.id) {
        case IvraFeatureHEVCSupport:
            if (one) m_PeerSupportsHEVC = true, s_log.Normal("  remote supports IvraFeatureHEVCSupport");
            break;
        case IvraFeatureHEVCAnnexBSupport:
            if (one) m_PeerSupportsHEVCAnnexB = true, s_log.Normal("  remote supports IvraFeatureHEVCAnnexBSupport");
            break;
        case IvraFeatureSupports60FPS:
            if (one) m_PeerSupports60FPS = true;
            break;
        case IvraFeatureSeparateNALS:
            if (one) m_PeerSeparateNALs = true, s_log.Normal("  remote supports IvraFeatureSeparateNALs");
            break;
        case IvraFeatureRequiresFakePortrait:
            if (one) m_PeerRequiresFakePortrait = true;
            break;
        case IvraFeatureSupportsUDP: s_log.Normal("WARNING - UDP No Longer Supported!  Ignore UDP Feature"); break;
        case IvraFeatureClientType: m_PeerClientType = int32_t(e.value); break;
        case IvraFeatureRequiresInstantaneousCapsLock: m_PeerRequiresInstantaneousCapsLock = true; break;
        case IvraFeatureSupportsIntelH264Encoder:
            if (one) m_PeerSupportsIntelH264 = true;
            break;
        case IvraFeatureSupportsCursorPackets:
            if (one) m_PeerSupportsCursorPackets = true;
            break;
        case IvraFeatureSupportsVirtualDisplayMirroring:
            if (one) m_PeerSupportsVirtualDisplayMirroring = true;
            break;
        case IvraFeatureSupportsMirroredScreenSwitching:
            if (nonZero) m_PeerSupportsMirroredScreenSwitching = true;
            break;
        case IvraFeatureSupportsFileTransfer:
            if (nonZero) m_PeerSupportsFileTransfer = true;
            break;
        case IvraFeatureSupportsFileTransferCWC:
            if (nonZero) m_PeerSupportsFileTransferCWC = true;
            break;
        case IvraFeatureSupportsKeyUpEvents:
            if (nonZero) m_PeerSupportsKeyUpEvents = true;
            break;
        case IvraFeatureSupportsCtrlAltDel:
            if (nonZero) m_PeerSupportsCtrlAltDel = true;
            break;
        case IvraFeatureSupportsIndepedentSpecialKeys:
            if (nonZero) m_PeerSupportsIndependentSpecialKeys = true;
            break;
        case IvraFeatureSupportsKMS:
            if (nonZero) m_PeerSupportsKMS = true;
            break;
        case IvraFeatureSupportsClipboardSync:
            if (nonZero) m_PeerSupportsClipboardSync = true;
            break;
        case IvraFeatureSupportsUnicodeKeys:
            if (nonZero) m_PeerSupportsUnicodeKeys = true;
            break;
        case IvraFeatureSupportsFitScreen:
            if (nonZero) m_PeerSupportsFitScreen = true;
            break;
        default:
            s_log.Normal("    feature name %d isn't something we recognize or care about", int32_t(e.id));
            break;
        }
    }
}

std::vector<uint8_t>& Ivra_RDPConnection::BuildSettingsList(std::vector<uint8_t>& out) {
    s_log.Detailed("BuildSettingsList");
    std::vector<std::pair<uint16_t, uint32_t>> entries;
    if (IsHost()) {
        entries.emplace_back(1, m_StreamDisplayId < 1000 ? 1 : 0);
        entries.emplace_back(3, m_FitScreenSetting.load());
    } else {
        entries.emplace_back(6, m_RequestedDisplayId.load());
        if (m_PeerSupportsFitScreen) entries.emplace_back(1, m_MirrorMode ? 1 : 0);
        entries.emplace_back(3, m_FitScreenSetting.load());
    }
    out.assign(8 + 8 * entries.size(), 0);
    PutBE32(out.data(), 2);
    PutBE32(out.data() + 4, uint32_t(entries.size()));
    for (size_t k = 0; k < entries.size(); ++k) {
        uint8_t* p = out.data() + 8 + 8 * k;
        p[0] = uint8_t(entries[k].first >> 8);
        p[1] = uint8_t(entries[k].first);
        PutBE32(p + 4, entries[k].second);
    }
    return out;
}

// Timing and latency -------------------------------------------------------------------------------------

void Ivra_RDPConnection::LagCheckThread() {
    s_log.Normal("Enter Lag Check Thread");
    if (m_Delegate) {
        m_Delegate->ResetBitRateSteps();
        if (m_IsRelayed) m_Delegate->StepDownBitRate();
    }
    {
        std::lock_guard<std::mutex> lock(m_LatencyMutex);
        m_LatencyWindow.clear();
        m_LagConditionStart = 0;
        m_HighestAverage = 0;
        m_SampleCount = 0;
        m_SampleSum = 0;
        m_SampleSquareSum = 0;
    }
    // The key exchange and the token have a deadline: a peer that says nothing, or stops half-way, is
    // not given a thread and the key material for longer.
    const uint32_t deadlineMs = m_HandshakeDeadlineMs;
    const int64_t deadline = deadlineMs ? m_ThreadsStartMs + int64_t(deadlineMs) : 0;
    int64_t nextTiming = GetMonotonicTimeMs() + 1000;
    bool handshakeWatched = deadline != 0;
    while (m_IsConnected) {
        const int64_t now = GetMonotonicTimeMs();
        int64_t wake = nextTiming;
        if (handshakeWatched) wake = std::min(wake, deadline);
        const uint32_t wait = uint32_t(std::clamp<int64_t>(wake - now, 0, 1000));
        // The stop event ends the thread at once: the connection is ending.
        if (m_StopEvent.Wait(wait) != Platform::sync::kWaitTimeout) break;
        if (!m_IsConnected) break;
        if (handshakeWatched) {
            if (m_ClientVerified) {
                handshakeWatched = false;
            } else if (GetMonotonicTimeMs() >= deadline) {
                s_log.Normal("[%s] %s not completed within %u ms; closing the connection", NameText().c_str(),
                             m_KeyExchangeReported ? "Token verification" : "Key exchange", deadlineMs);
                CloseConnection();
                break;
            }
        }
        if (GetMonotonicTimeMs() >= nextTiming) {
            nextTiming += 1000;
            sendRDPPacket(IvraRDSTimingType, IvraRDSTimingRequestSubtype, 0);
        }
    }
    s_log.Normal("Exit Lag Check Thread");
}

void Ivra_RDPConnection::ProcessTimingPacket(const Header& h, const uint8_t* body, size_t length) {
    switch (h.subtype) {
    case IvraRDSTimingResponseSubtype: ProcessTimingResponse(body, length); break;
    case IvraRDSTimingRequestSubtype: ProcessTimingRequest(body, h.parameter, length); break;
    case IvraRDSTimingFrameSubtype: break;
    default: HandleUnrecognizedPacket("ProcessTimingPacket", h.type, h.subtype);
    }
}

void Ivra_RDPConnection::ProcessTimingRequest(const uint8_t* body, uint32_t parameter, size_t length) {
    s_log.Detailed("  IvraRDSTimingRequestSubtype");
    if (!body || length < 12) {
        s_log.Normal("[%s] Timing request of %zu bytes is too short", NameText().c_str(), length);
        return;
    }
    const uint64_t clock = GetBE64(body + 4);
    m_LastTimingRequestClock = clock;
    if (length >= 20) RecordClockOffsetSample(GetBE64(body + 12), clock);
    sendRDPPacket(IvraRDSTimingType, IvraRDSTimingResponseSubtype, parameter);
    SendFrameStatsResponse();
}

void Ivra_RDPConnection::ProcessTimingResponse(const uint8_t* body, size_t length) {
    s_log.Detailed("  IvraRDSTimingResponseSubtype");
    RecordLatencyFromTimestamp(body, length);
}

void Ivra_RDPConnection::RecordLatencyFromTimestamp(const uint8_t* body, size_t length) {
    if (!body || length < 12) return;
    // The echoed clock is the peer's word: a clock ahead of ours gives 0, never a wrapped difference.
    const uint64_t now = uint64_t(std::max<int64_t>(RdpWallClockMs(), 0));
    const uint64_t echoed = GetBE64(body + 4);
    const uint64_t roundTrip = echoed < now ? now - echoed : 0;
    recordLatency(uint32_t(std::min<uint64_t>(roundTrip, INT32_MAX)));
}

void Ivra_RDPConnection::recordLatency(uint32_t sample) {
    s_log.Detailed("recordLatency %u", sample);
    if (m_Delegate) m_Delegate->RecordLatency(sample);
    int32_t average = 0;
    {
        std::lock_guard<std::mutex> lock(m_LatencyMutex);
        m_LatencyWindow.push_back(sample);
        if (m_LatencyWindow.size() > 10) m_LatencyWindow.pop_front();
        m_LastLatency = sample;
        m_SampleCount += 1;
        m_SampleSum += double(sample);
        m_SampleSquareSum += double(sample) * double(sample);
        if (m_LatencyWindow.size() < 10) return;
        int64_t sum = 0;
        for (uint32_t v : m_LatencyWindow) sum += v;
        average = int32_t(sum / 10);
        m_WindowAverage = average;
        m_HighestAverage = std::max(m_HighestAverage, average);
        s_log.Detailed("  average latency %d,  highest latency %d", average, m_HighestAverage);
    }
    if (!IsHost()) return;
    const int32_t high = m_IsRelayed ? 200 : 80;
    const int32_t low = m_IsRelayed ? 80 : 30;
    int direction = 0;  // -1 step down, +1 step up
    if (average > high && m_Delegate && !m_Delegate->IsAtLowestBitRate())
        direction = -1;
    else if (average < low && m_Delegate && !m_Delegate->IsAtHighestBitRate())
        direction = 1;
    {
        std::lock_guard<std::mutex> lock(m_LatencyMutex);
        if (direction == 0) {
            m_LagConditionStart = 0;
            return;
        }
        const int64_t now = RdpMonotonicClockMs();
        if (m_LagConditionStart <= 0) {
            m_LagConditionStart = now;
            return;
        }
        if (now - m_LagConditionStart <= 10000) return;
        m_LatencyWindow.clear();
        m_LagConditionStart = 0;
    }
    if (direction < 0)
        m_Delegate->StepDownBitRate();
    else
        m_Delegate->StepUpBitRate();
}

uint32_t Ivra_RDPConnection::GetLastLatency() {
    std::lock_guard<std::mutex> lock(m_LatencyMutex);
    return m_LastLatency;
}

uint32_t Ivra_RDPConnection::GetLatencyAverage() {
    std::lock_guard<std::mutex> lock(m_LatencyMutex);
    return m_SampleCount ? uint32_t(m_SampleSum / m_SampleCount) : 0;
}

int32_t Ivra_RDPConnection::GetLatencyMaximum() {
    std::lock_guard<std::mutex> lock(m_LatencyMutex);
    return m_HighestAverage;
}

double Ivra_RDPConnection::GetLatencyStdDev() {
    std::lock_guard<std::mutex> lock(m_LatencyMutex);
    if (m_SampleCount == 0 || m_SampleSquareSum <= 0) return 0;
    const double n = m_SampleCount;
    const double variance = (m_SampleSquareSum - m_SampleSum * m_SampleSum / n) / n;
    return variance > 0 ? std::sqrt(variance) : 0;
}

uint32_t Ivra_RDPConnection::GetAverageFrameTime() { return m_AverageFrameTime; }
uint32_t Ivra_RDPConnection::GetMedianFrameTime() { return m_MedianFrameTime; }

void Ivra_RDPConnection::SendFrameStatsResponse() {
    int64_t average = 0, median = 0;
    GetFrameLatencyStats(average, median);
    if (average == 0 && median == 0) return;
    IvraFrameStatsProto::FrameStatsResponse response;
    response.set_averageframetime(average);
    response.set_medianframetime(median);
    sendRDPProtoPacket(IvraRDSFrameStatsType, IvraRDSFrameStatsSubtype, response);
}

void Ivra_RDPConnection::ProcessFrameStatsPacket(const Header& h, const uint8_t* body, size_t length) {
    if (h.subtype == IvraRDSFrameStatsSubtype)
        ProcessFrameStats(body, length);
    else
        HandleUnrecognizedPacket("ProcessFrameStatsPacket", h.type, h.subtype);
}

void Ivra_RDPConnection::ProcessFrameStats(const uint8_t* body, size_t length) {
    s_log.Detailed("  IvraRDSFrameStatsSubtype");
    IvraFrameStatsProto::FrameStatsResponse response;
    response.ParseFromArray(body, int(length));
    m_AverageFrameTime = uint32_t(uint64_t(response.averageframetime()));
    m_MedianFrameTime = uint32_t(uint64_t(response.medianframetime()));
}

// Clipboard ----------------------------------------------------------------------------------------------

bool Ivra_RDPConnection::ClipboardSharingAllowed() const {
    return m_ClipboardSharingEnabled && !IsClipboardSyncDisabledByPolicy();
}

void Ivra_RDPConnection::SendSupportedClipboardDataTypesRequest() {
    if (m_PeerSupportsClipboardSync && ClipboardSharingAllowed()) {
        IvraClipboardProto::IvraSupportedClipboardDataTypesRequest request;
        request.add_data_type(IvraClipboardProto::TEXT);
        sendRDPProtoPacket(IvraRDSClipboardType, IvraRDSClipboardRequestClipboardDataTypesSubtype, request);
        s_log.Normal("Send IvraSupportedClipboardDataTypesRequest. Type: %d", int(IvraClipboardProto::TEXT));
        return;
    }
    s_log.Normal("Clipboard feature is not enabled: %d, %d", int(m_PeerSupportsClipboardSync.load()),
                 int(m_ClipboardSharingEnabled.load()));
}

void Ivra_RDPConnection::SetClipboardSharingEnabled(bool on) {
    m_ClipboardSharingEnabled = on;
    if (!m_Delegate) return;
    if (on) {
        SendSupportedClipboardDataTypesRequest();
        IvraClipboardProto::IvraSupportedClipboardReinitlaizeTypesRequest reinitialize;
        sendRDPProtoPacket(IvraRDSClipboardType, IvraRDPClipboardReinitalizeSubtype, reinitialize);
        return;
    }
    IvraClipboardProto::IvraDisableClipboardData disable;
    sendRDPProtoPacket(IvraRDSClipboardType, IvraRDSClipboardClipboardDisableDisableDataTypesSubtype, disable);
    m_Delegate->DisableClipboardSharing(disable);
}

void Ivra_RDPConnection::ProcessClipboardPacket(const Header& h, const uint8_t* body, size_t length) {
    const int n = int(std::min<size_t>(length, INT32_MAX));
    switch (h.subtype) {
    case IvraRDSClipboardRequestClipboardDataTypesSubtype: {
        s_log.Normal("  IvraRDSClipboardRequestClipboardDataTypesSubtype");
        IvraClipboardProto::IvraSupportedClipboardDataTypesRequest request;
        request.ParseFromArray(body, n);
        IvraClipboardProto::IvraSupportedClipboardDataTypesResponse response;
        if (ClipboardSharingAllowed())
            for (int i = 0; i < request.data_type_size(); ++i)
                if (request.data_type(i) == IvraClipboardProto::TEXT) response.add_data_type(IvraClipboardProto::TEXT);
        if (response.data_type_size() == 0)
            s_log.Normal("  IvraRDSClipboardRequestClipboardDataTypesSubtype no clipboard supported types. Number of "
                         "types: %d",
                         request.data_type_size());
        if (m_Delegate) m_Delegate->SendClipboardDataTypesResponse(response);
        break;
    }
    case IvraRDSClipboardResponseClipboardDataTypesSubtype: {
        s_log.Normal("  IvraRDSClipboardResponseClipboardDataTypesSubtype");
        IvraClipboardProto::IvraSupportedClipboardDataTypesResponse response;
        response.ParseFromArray(body, n);
        if (m_Delegate) m_Delegate->ClipboardDataTypesReceived(response);
        break;
    }
    case IvraRDSClipboardClipboardDisableDisableDataTypesSubtype: {
        s_log.Normal("  IvraRDSClipboardClipboardDisableDisableDataTypesSubtype");
        IvraClipboardProto::IvraDisableClipboardData message;
        message.ParseFromArray(body, n);
        if (m_Delegate) m_Delegate->DisableClipboardSharing(message);
        break;
    }
    case IvraRDSClipboardResponseClipboardDataSubtype: {
        s_log.Normal("  IvraRDSClipboardResponseClipboardDataSubtype");
        // The peer's clipboard reaches ours only while sharing is on here and the policy allows it.
        if (!ClipboardSharingAllowed()) {
            LogRefusalOnce(h.type, h.subtype, "clipboard sharing is off");
            break;
        }
        IvraClipboardProto::IvraClipboardData data;
        data.ParseFromArray(body, n);
        if (m_Delegate) m_Delegate->ClipboardDataReceived(data);
        break;
    }
    case IvraRDPClipboardReinitalizeSubtype:
        s_log.Normal("  IvraRDPClipboardReinitalizeSubtype");
        if (m_Delegate && !m_Delegate->IsClipboardHandlerRegistered() && ClipboardSharingAllowed())
            SendSupportedClipboardDataTypesRequest();
        break;
    default: HandleUnrecognizedPacket("ProcessClipboardPacket", h.type, h.subtype);
    }
}

// Protobuf builders --------------------------------------------------------------------------------------

void Ivra_RDPConnection::buildSettingsProto(std::vector<uint8_t>& out) {
    s_log.Detailed("buildSettingsProto");
    IvraClientSettingsProto settings;
    IvraRDSDisplayScale scale;
    const uint32_t target = m_Delegate ? m_Delegate->GetVirtualDisplayTargetId() : 0;
    if (RdpDisplayConfigInfo(target, scale)) {
        static constexpr int32_t kScales[] = {100, 125, 150, 175, 200, 225, 250, 300, 350, 400, 450, 500};
        for (int32_t value : kScales) {
            if (value < scale.minimum || value > scale.maximum) continue;
            auto* option = settings.add_scaling_options();
            option->set_scale_value(value);
            option->set_is_selected(value == scale.current);
            option->set_is_recommended(value == scale.recommended);
        }
    }
    const int orientation = m_Delegate ? RdpDisplayOrientation(m_Delegate->GetMirroredDisplayDeviceName()) : 0;
    settings.set_screen_orientation(IvraClientSettingsProto::ScreenOrientation_IsValid(orientation)
                                        ? IvraClientSettingsProto::ScreenOrientation(orientation)
                                        : IvraClientSettingsProto::LANDSCAPE);
    out.resize(settings.ByteSizeLong());
    if (!out.empty()) settings.SerializeToArray(out.data(), int(out.size()));
}

void Ivra_RDPConnection::buildKMSStartProto(std::vector<uint8_t>& out) {
    s_log.Detailed("buildKMSStartProto");
    IvraKMSProto::StartKMSSession start;
    start.set_connectionid(1);
    out.resize(start.ByteSizeLong());
    if (!out.empty()) start.SerializeToArray(out.data(), int(out.size()));
}

void Ivra_RDPConnection::buildKMSStartResponseProto(std::vector<uint8_t>& out) {
    s_log.Detailed("buildKMSStartResponseProto");
    IvraKMSProto::StartKMSSessionResponse response;
    for (const IvraRDSMonitorRect& m : RdpMonitorRects()) {
        response.add_monitorid(m.index);
        response.add_left(m.left);
        response.add_top(m.top);
        response.add_right(m.right);
        response.add_bottom(m.bottom);
    }
    out.resize(response.ByteSizeLong());
    if (!out.empty()) response.SerializeToArray(out.data(), int(out.size()));
}

}  // namespace Ivra::Protocol::RDS
