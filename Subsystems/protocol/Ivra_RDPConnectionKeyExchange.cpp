// The connection's start: socket options and peer address, then this side's key-exchange message.
#include "Subsystems/protocol/Ivra_RDPConnection.h"

#include "Subsystems/protocol/Ivra_PKIServiceDelegate.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Network.h"

#include <openssl/crypto.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace Ivra::Protocol::RDS {

namespace {

const Ivra::Logger::UnitLog s_log{L"Ivra_RDPConnection"};

}  // namespace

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
    m_ContinuingExisting = true;
    StartConnectionMonitor();
    StartConnectionThreads();
}

}  // namespace Ivra::Protocol::RDS
