// The per-connection record of the key exchange: whether it runs in the public-key mode (wrapping key
// from an ECDH secret of the two PCs' session keys, key block signed with the device key) or in the
// password mode (wrapping key from the account's stored password hash), this side's outgoing message,
// the peer's certificates, and the 20-byte pre-header with which a public-key peer opens a connection.
//
// Wire compatibility: the pre-header's integers are little-endian (unlike the rest of the protocol), and
// the public-key message is u32 S (little-endian), the S-byte DER signature and the 256-byte key block.
// Peers depend on these bytes; keep them.
#pragma once

#include "Subsystems/protocol/Ivra_RDPCrypto.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace Ivra::Protocol::RDS {

class Ivra_PKIServiceDelegate;
class Ivra_RDPPublicKeyCrypto;
class Ivra_RDSPlatformPort;

constexpr size_t kPKIPreHeaderSize = 20;
constexpr uint32_t kPKIVersion = 2;

class Ivra_RDPEncryptionSettings {
public:
    // The platform unprotects the account's stored password in the password mode; it outlives the record.
    explicit Ivra_RDPEncryptionSettings(Ivra_RDSPlatformPort& platform);
    Ivra_RDPEncryptionSettings(const Ivra_RDPEncryptionSettings&) = delete;
    Ivra_RDPEncryptionSettings& operator=(const Ivra_RDPEncryptionSettings&) = delete;
    virtual ~Ivra_RDPEncryptionSettings();

    // Host side: detects and consumes a pre-header, learns the remote device id, and in the public-key
    // mode reads the viewer's whole key-exchange message. The socket may be blocking or not.
    virtual bool ReadPKIHeader(int socket);
    // Fetches the peer's certificates and decides the mode. False only on a real failure; a peer
    // without certificates gives the password mode and true.
    virtual bool InitEncryption(uint64_t remoteDeviceId);
    // Empties the peer key texts and the outgoing message and sets the peer user id to 0.
    virtual void Clear();

    // Copies every field, the crypto included.
    Ivra_RDPEncryptionSettings& Assign(const Ivra_RDPEncryptionSettings& other);

    // Reads one key-exchange message with a temporary reader named "aes key loader".
    bool ReadPeerKeyBlock(int socket);
    // Builds this side's outgoing message (without the pre-header, which the sender puts in front).
    bool GenerateAESKeyData();
    static void BuildPKIPreHeader(uint8_t out[kPKIPreHeaderSize], uint32_t totalSize, uint64_t localDeviceId);

    // Process-wide key material and publication. The platform tells where the key files live.
    static bool LoadOrGenerateDeviceKeyPair(Ivra_PKIServiceDelegate* delegate, Ivra_RDSPlatformPort& platform);
    static bool PublishPKIKeys();
    static Ivra_PKIServiceDelegate* PKIDelegate();
    static uint64_t LocalDeviceId();
    // True while the last decision of any connection was the public-key mode (for display).
    static bool PKIInUse();
    static bool KeysPublished();

    // This connection's decision; the connection gives it to its reader and uses it when sending.
    bool IsPKIInUse() const { return m_pkiInUse; }
    uint64_t RemoteDeviceId() const { return m_remoteDeviceId; }
    uint64_t PeerUserId() const { return m_peerUserId; }
    const std::string& PeerDeviceKey() const { return m_peerDeviceKey; }
    const std::string& PeerSessionKey() const { return m_peerSessionKey; }
    const std::vector<uint8_t>& OutgoingMessage() const { return m_outgoingMessage; }
    // The message number after the last one sent under these keys: a connection that continues on
    // them (Assign) goes on from there, since the peer's reader refuses numbers it has seen.
    void NoteMessageNumberSent(uint32_t number) {
        uint32_t next = m_nextMessageNumber.load();
        while (next < number + 1 && !m_nextMessageNumber.compare_exchange_weak(next, number + 1)) {
        }
    }
    uint32_t NextMessageNumber() const { return m_nextMessageNumber.load(); }
    Ivra_RDPCrypto& Crypto() { return m_crypto; }
    const Ivra_RDPCrypto& Crypto() const { return m_crypto; }

private:
    friend struct RDPEncryptionSettingsTestAccess;
    // Forgets the delegate and the process-wide flags.
    static void ForgetProcessState();
    Ivra_RDPPublicKeyCrypto& Keys() const;
    void SetPKIInUse(bool on);

    uint64_t m_remoteDeviceId = 0;
    uint64_t m_peerUserId = 0;
    std::string m_peerDeviceKey;
    std::string m_peerSessionKey;
    std::vector<uint8_t> m_outgoingMessage;
    Ivra_RDPCrypto m_crypto;
    bool m_pkiInUse = false;
    // The key object used by this record; null: the process's one.
    Ivra_RDPPublicKeyCrypto* m_keys = nullptr;
    Ivra_RDSPlatformPort& m_platform;
    std::atomic<uint32_t> m_nextMessageNumber{0};
};

}  // namespace Ivra::Protocol::RDS
