// The connection's life: construction and destruction, its settings, the three threads, closing and
// clean-up, and the socket send path.
#include "Subsystems/protocol/Ivra_RDPConnection.h"

#include "Subsystems/protocol/Ivra_RDPPublicKeyCrypto.h"
#include "Subsystems/protocol/Ivra_RDSBytes.h"
#include "Subsystems/protocol/Ivra_RDSTrace.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Text.h"
#include "Subsystems/utility/Ivra_Time.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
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

}  // namespace

Ivra_RDPConnection::Ivra_RDPConnection(const Ivra_RDSConnectionPorts& ports)
    : m_Display(*RequireConnectionPorts(ports, "Ivra_RDPConnection").display), m_Platform(*ports.platform) {
    m_PacketQueue.SetStopEvent(&m_StopEvent);
}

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
    // A connection that goes on under the keys of the one it took over has the same, verified peer: it
    // reports no second key exchange and sends no second token.
    const bool inherited = m_ContinuingExisting.exchange(false) && m_KeyExchangeReported.load();
    m_ClientVerified = inherited;
    m_KeyExchangeReported = inherited;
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
    if (pki) Ivra_RDPEncryptionSettings::LoadOrGenerateDeviceKeyPair(pki, m_Platform);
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

std::wstring Ivra_RDPConnection::RemoteApplicationVersionText() {
    std::lock_guard<std::mutex> lock(m_TextMutex);
    return m_PeerVersionText;
}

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

// Threads ------------------------------------------------------------------------------------------------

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
    // The counters start again only while neither the reader nor the processing thread runs, so no packet
    // can be in hand and the processing lock is not needed. It must not be taken here: the caller may hold
    // its own lock (a delegate's), which the processing thread takes while it holds the processing lock.
    if (!m_ReceiveThread.IsRunning() && !m_ProcessingThread.IsRunning()) {
        m_PacketsQueued = 0;
        m_PacketsHandled = 0;
    }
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
            if (HandleFrameOnReceiveThread(packet)) continue;
            ++m_PacketsQueued;
            // A full queue holds the reader back (and with it the peer) until the processing thread
            // catches up; nothing is dropped.
            while (!m_PacketQueue.Push(std::move(packet))) {
                if (m_StopEvent.Wait(2) == Platform::sync::kWaitObject0 || m_IsClosing) break;
            }
        }
    }
    // A host handles nothing more that its viewer sent (connection control aside): the admission gate
    // must not let queued input through once the viewer is gone. A viewer still handles, in order, what
    // its host sent before it closed (a refusal among it).
    if (IsHost()) m_ClosingLatched = true;
    m_TCPReader.Release();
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
        std::lock_guard<std::mutex> lock(m_ProcessLock);
        processPacket(packet);
        m_PacketsHandled.fetch_add(1);
    }
    s_log.Normal("Packet Processing Thread  Done, exiting thread.");
}

bool Ivra_RDPConnection::HandleFrameOnReceiveThread(const IvraRDPPacket& packet) {
    // A viewer's video frame goes to its delegate at once, without waking the processing thread, when
    // that thread has nothing in hand: the order of handling stays the order of reading.
    if (IsHost() || m_PacketsHandled.load() != m_PacketsQueued) return false;
    IvraRDSPacketHeader h;
    if (!ParsePacketHeader(packet.bytes.data(), packet.bytes.size(), h) || h.type != IvraRDSDisplayStreamType ||
        h.subtype != IvraRDSVideoFrameSubtype)
        return false;
    std::lock_guard<std::mutex> lock(m_ProcessLock);
    if (m_PacketsHandled.load() != m_PacketsQueued) return false;
    processPacket(packet);
    return true;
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
        std::lock_guard<std::mutex> lock(m_CryptoMutex);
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

// Sending ------------------------------------------------------------------------------------------------

void Ivra_RDPConnection::SendPacketData(RDSBuffer&& packet) {
    if (packet.empty()) return;
    std::vector<uint8_t> data = std::move(packet);
    {
        std::lock_guard<std::mutex> lock(m_CryptoMutex);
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

}  // namespace Ivra::Protocol::RDS
