#include "Subsystems/protocol/Ivra_RDPEncryptionSettings.h"

#include "Subsystems/protocol/Ivra_PKIServiceDelegate.h"
#include "Subsystems/protocol/Ivra_RDPPublicKeyCrypto.h"
#include "Subsystems/protocol/Ivra_RDPTCPReader.h"
#include "Subsystems/protocol/Ivra_RDSPorts.h"
#include "Subsystems/protocol/Ivra_RDSBytes.h"
#include "Subsystems/utility/Ivra_Env.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Time.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>

namespace Ivra::Protocol::RDS {

namespace {

const Ivra::Logger::UnitLog s_log{L"Ivra_RDPEncryptionSettings"};

// Process-wide state of the key exchange.
std::mutex g_initMutex;
bool g_initialized = false;
std::atomic<Ivra_PKIServiceDelegate*> g_delegate{nullptr};
std::atomic<uint64_t> g_localDeviceId{0};
std::atomic<bool> g_pkiInUse{false};
std::atomic<bool> g_keysPublished{false};

// Peek schedule of the pre-header: waits of 0, 100, ..., 1300 ms between empty peeks (9.1 s in all).
constexpr int kPeekStepMs = 100;
constexpr int kPeekEndMs = 1500;
constexpr int kPeekLastMs = 1400;
// Receiving the 20 pre-header bytes that a peek has already seen never takes long.
constexpr int kPreHeaderReceiveMs = 5000;

bool ReceiveExactly(int socket, uint8_t* out, size_t count, int timeoutMs) {
    const int64_t deadline = GetMonotonicTimeMs() + timeoutMs;
    while (count > 0) {
        const ssize_t n = recv(socket, out, count, MSG_DONTWAIT);
        if (n > 0) {
            out += n;
            count -= size_t(n);
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        const int64_t left = deadline - GetMonotonicTimeMs();
        if (left <= 0) return false;
        pollfd p{socket, POLLIN, 0};
        poll(&p, 1, int(left));
    }
    return true;
}

}  // namespace

Ivra_RDPEncryptionSettings::Ivra_RDPEncryptionSettings(Ivra_RDSPlatformPort& platform) : m_platform(platform) {}

Ivra_RDPEncryptionSettings::~Ivra_RDPEncryptionSettings() {
    if (!m_outgoingMessage.empty()) OPENSSL_cleanse(m_outgoingMessage.data(), m_outgoingMessage.size());
}

Ivra_RDPPublicKeyCrypto& Ivra_RDPEncryptionSettings::Keys() const {
    return m_keys ? *m_keys : GetRDPPublicKeyCrypto();
}

void Ivra_RDPEncryptionSettings::SetPKIInUse(bool on) {
    m_pkiInUse = on;
    g_pkiInUse = on;
}

void Ivra_RDPEncryptionSettings::Clear() {
    m_peerDeviceKey.clear();
    m_peerSessionKey.clear();
    m_outgoingMessage.clear();
    m_peerUserId = 0;
    m_nextMessageNumber = 0;
}

Ivra_RDPEncryptionSettings& Ivra_RDPEncryptionSettings::Assign(const Ivra_RDPEncryptionSettings& other) {
    if (this == &other) return *this;
    m_remoteDeviceId = other.m_remoteDeviceId;
    m_peerUserId = other.m_peerUserId;
    m_peerDeviceKey = other.m_peerDeviceKey;
    m_peerSessionKey = other.m_peerSessionKey;
    m_outgoingMessage = other.m_outgoingMessage;
    m_crypto = other.m_crypto;
    m_pkiInUse = other.m_pkiInUse;
    m_keys = other.m_keys;
    m_nextMessageNumber = other.m_nextMessageNumber.load();
    return *this;
}

Ivra_PKIServiceDelegate* Ivra_RDPEncryptionSettings::PKIDelegate() { return g_delegate.load(); }
uint64_t Ivra_RDPEncryptionSettings::LocalDeviceId() { return g_localDeviceId.load(); }
bool Ivra_RDPEncryptionSettings::PKIInUse() { return g_pkiInUse.load(); }
bool Ivra_RDPEncryptionSettings::KeysPublished() { return g_keysPublished.load(); }

void Ivra_RDPEncryptionSettings::ForgetProcessState() {
    std::lock_guard<std::mutex> lock(g_initMutex);
    g_initialized = false;
    g_delegate = nullptr;
    g_localDeviceId = 0;
    g_pkiInUse = false;
    g_keysPublished = false;
}

bool Ivra_RDPEncryptionSettings::LoadOrGenerateDeviceKeyPair(Ivra_PKIServiceDelegate* delegate,
                                                             Ivra_RDSPlatformPort& platform) {
    std::lock_guard<std::mutex> lock(g_initMutex);
    if (g_initialized) {
        s_log.Normal("Skipping initialization because we have already been initialized");
        return true;
    }
    g_initialized = true;
    g_delegate = delegate;
    Ivra_RDPPublicKeyCrypto& keys = GetRDPPublicKeyCrypto();
    if (!keys.InitKeyFilePaths(platform)) s_log.Normal("Unable to initialize Ivra_RDPPublicKeyCrypto");
    const bool ok = keys.LoadOrGenerateDeviceKeyPair();
    if (!ok) s_log.Normal("Failure in LoadOrGenerateDeviceKeyPair");
    return ok;
}

bool Ivra_RDPEncryptionSettings::PublishPKIKeys() {
    s_log.Normal("Attempting to publish PKI keys");
    Ivra_PKIServiceDelegate* delegate = g_delegate.load();
    if (!delegate) {
        s_log.Normal("PKI Service Delegate yet set");
        return false;
    }
    if (!delegate->FetchDeviceID()) {
        s_log.Normal("Unable to fetch device ID when attempting to publish public keys!");
        return false;
    }
    const uint64_t localId = delegate->GetDeviceID();
    g_localDeviceId = localId;
    if (!delegate->IsPkiEnabled()) {
        s_log.Normal("Deleting existing certificates because PKI Encryption is disabled.");
        delegate->DeleteCertificates(localId);
        g_pkiInUse = false;
        return false;
    }
    Ivra_RDPPublicKeyCrypto& keys = GetRDPPublicKeyCrypto();
    if (!delegate->PublishDeviceCertificate(localId, keys.DevicePublicKeyPem())) {
        s_log.Normal("Unable to publish device public key");
        g_keysPublished = false;
        return false;
    }
    if (!keys.GenerateSessionKeyPair()) {
        s_log.Normal("Unable to generate session key pair");
        g_keysPublished = false;
        return false;
    }
    if (!delegate->PublishSessionCertificate(localId, keys.SessionPublicKeyPem())) {
        s_log.Normal("Unable to publish session public key");
        g_keysPublished = false;
        return false;
    }
    g_keysPublished = true;
    return true;
}

bool Ivra_RDPEncryptionSettings::InitEncryption(uint64_t remoteDeviceId) {
    SetPKIInUse(false);
    Ivra_PKIServiceDelegate* delegate = g_delegate.load();
    if (!delegate) {
        s_log.Normal("Unable to initialize encryption information because we have no PKI service connection");
        g_localDeviceId = 0;
        m_remoteDeviceId = 0;
        Clear();
        return false;
    }
    const uint64_t localId = delegate->GetDeviceID();
    g_localDeviceId = localId;
    m_remoteDeviceId = remoteDeviceId;
    s_log.Normal("Initializing Encryption Info:  Local ID = %llu Remote ID = %llu",
                 static_cast<unsigned long long>(localId), static_cast<unsigned long long>(remoteDeviceId));
    if (localId == 0 || remoteDeviceId == 0) {
        s_log.Normal("Disabling PKI because either local ID was not set.");
        Clear();
        return true;
    }
    if (!g_keysPublished) {
        s_log.Normal("Disabling PKI because we could not publish our certificates to services.");
        Clear();
        return true;
    }
    s_log.Normal("Attempting to fetch remote device certificate.");
    if (!delegate->FetchDeviceCertificate(remoteDeviceId, m_peerDeviceKey, m_peerUserId)) {
        s_log.Normal("Unable to fetch remote device certificate");
        Clear();
        return true;
    }
    s_log.Normal("Device Certificate indicates that PKI is supported.  Attempting to fetch session certificate.");
    if (!delegate->FetchSessionCertificate(remoteDeviceId, m_peerSessionKey, m_peerUserId)) {
        s_log.Normal("Unable to fetch remote device session key");
        Clear();
        return false;
    }
    s_log.Normal("Successfully fetched session certificate, now using PKI encryption.");
    SetPKIInUse(true);
    return true;
}

bool Ivra_RDPEncryptionSettings::ReadPKIHeader(int socket) {
    SetPKIInUse(false);
    s_log.Normal("Attempting to read Device ID for PKI from TCP socket");
    uint8_t peek[kPKIPreHeaderSize];
    ssize_t lastCount = 0;
    bool sawAll = false;
    for (int counter = 0; counter < kPeekEndMs; counter += kPeekStepMs) {
        const ssize_t n = recv(socket, peek, sizeof(peek), MSG_PEEK | MSG_DONTWAIT);
        if (n == ssize_t(sizeof(peek))) {
            sawAll = true;
            lastCount = n;
            break;
        }
        if (n < 0) {
            const int error = errno;
            if ((error == EAGAIN || error == EWOULDBLOCK || error == EINTR) && counter != kPeekLastMs) {
                // Wait for the peer's first bytes, at most counter ms.
                pollfd p{socket, POLLIN, 0};
                poll(&p, 1, counter);
                lastCount = 0;
                continue;
            }
            s_log.Normal("Unable to read remote device ID. WSA Error = %d", error);
            return false;
        }
        lastCount = n;
    }
    if (!sawAll && lastCount == 0) {
        s_log.Normal("Unable to read initial 20-byte payload for remote device ID");
        return false;
    }
    s_log.Normal("Finished reading initial bytes for PKI.  Checking for PKI support. Bytes Read = %d vs %d expected",
                 int(lastCount), int(kPKIPreHeaderSize));

    const bool preHeader = sawAll && memcmp(peek, "ivra", 4) == 0;
    if (!preHeader) {
        s_log.Normal("Remote client does not appear to support PKI based on first 4 bytes.");
        return true;
    }
    const uint32_t version = GetLE32(peek + 4);
    const uint32_t totalSize = GetLE32(peek + 8);
    const uint64_t remoteId = GetLE64(peek + 12);
    s_log.Normal("Device appears to support PKI.  Reading remote Device ID and fetching certificates.");
    s_log.Normal("Remote PKI Version is %d", int(version));
    s_log.Normal("Remote PKI Total Header size is %d", int(totalSize));
    s_log.Normal("Remote Device ID is %llu", static_cast<unsigned long long>(remoteId));
    if (!InitEncryption(remoteId)) {
        s_log.Normal("Unable to read encryption info from remote device");
        return false;
    }
    // The pre-header is consumed whatever mode was decided, so that the next read starts at the message.
    uint8_t consumed[kPKIPreHeaderSize];
    if (!ReceiveExactly(socket, consumed, sizeof(consumed), kPreHeaderReceiveMs)) {
        s_log.Normal("Unable to read remote device ID. WSA Error = %d", errno);
        return false;
    }
    if (!m_pkiInUse) return true;
    return ReadPeerKeyBlock(socket);
}

bool Ivra_RDPEncryptionSettings::ReadPeerKeyBlock(int socket) {
    Ivra_RDPTCPReader reader;
    reader.SetName("aes key loader");
    reader.Initialize(socket, &m_crypto, &Keys(), nullptr, m_pkiInUse, m_peerDeviceKey, m_peerSessionKey);
    IvraRDPPacket packet;
    return reader.ReadPacket(packet) && m_crypto.KeyExchangeState() == 2;
}

bool Ivra_RDPEncryptionSettings::GenerateAESKeyData() {
    s_log.Normal("Generating AES key.");
    Ivra_PKIServiceDelegate* delegate = g_delegate.load();
    if (!delegate) {
        s_log.Normal("Service Delegate not set");
        return false;
    }
    std::array<uint8_t, kRDPKeyBlockSize> block{};
    if (m_pkiInUse) {
        std::vector<uint8_t> secret;
        if (!Keys().DeriveSharedSecret(m_peerSessionKey, secret)) {
            s_log.Normal("Failed to derive shared secret");
            return false;
        }
        m_crypto.SetPasswordHash(secret.data(), secret.size());
        OPENSSL_cleanse(secret.data(), secret.size());
        if (!m_crypto.GenerateAESEncryptKey(block)) {
            s_log.Normal("Failed to generate AES Key Data");
            return false;
        }
        const std::vector<uint8_t> signature = Keys().Sign(block.data(), block.size());
        if (signature.empty()) {
            s_log.Normal("Failed to generate signature for encrypted payload");
            return false;
        }
        m_outgoingMessage.assign(4, 0);
        PutLE32(m_outgoingMessage.data(), uint32_t(signature.size()));
        m_outgoingMessage.insert(m_outgoingMessage.end(), signature.begin(), signature.end());
        m_outgoingMessage.insert(m_outgoingMessage.end(), block.begin(), block.end());
        return true;
    }
    s_log.Normal("Using Legacy Encryption Method");
    std::string password;
    std::vector<uint8_t> hash;
    delegate->GetRDPPassword(password, hash);
    m_crypto.SetStoredPassword(password, m_platform);
    m_crypto.SetPasswordHash(hash.empty() ? nullptr : hash.data(), hash.size());
    if (!password.empty()) OPENSSL_cleanse(password.data(), password.size());
    if (!hash.empty()) OPENSSL_cleanse(hash.data(), hash.size());
    if (!m_crypto.GenerateAESEncryptKey(block)) {
        s_log.Normal("Failed to generate AES Key Data!");
        return false;
    }
    m_outgoingMessage.assign(block.begin(), block.end());
    return true;
}

void Ivra_RDPEncryptionSettings::BuildPKIPreHeader(uint8_t out[kPKIPreHeaderSize], uint32_t totalSize,
                                                   uint64_t localDeviceId) {
    memcpy(out, "ivra", 4);
    const uint32_t version = Ivra::Utility::ToLittleEndian32(kPKIVersion);
    const uint32_t size = Ivra::Utility::ToLittleEndian32(totalSize);
    const uint64_t id = Ivra::Utility::ToLittleEndian64(localDeviceId);
    memcpy(out + 4, &version, 4);
    memcpy(out + 8, &size, 4);
    memcpy(out + 12, &id, 8);
}

}  // namespace Ivra::Protocol::RDS
