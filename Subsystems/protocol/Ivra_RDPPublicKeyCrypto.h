// This PC's elliptic-curve keys for the public-key key exchange: a long-lived device key pair kept in two
// PEM files ("ivra.pem", private, 0600; "ivra.pub", public) in the settings folder, and an in-memory
// session key pair made anew at each publication. ECDH on prime256v1; ECDSA signatures with SHA-512.
//
// One instance serves every connection. The keys are held behind a lock and replaced as a whole, so a
// derivation or a signature always works on one consistent key, and the ECDH secret is handed to the
// caller (each connection keeps its own) instead of living in the shared object.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

namespace Ivra::Protocol::RDS {

class Ivra_RDSPlatformPort;

class Ivra_RDPPublicKeyCrypto {
public:
    Ivra_RDPPublicKeyCrypto();
    Ivra_RDPPublicKeyCrypto(const Ivra_RDPPublicKeyCrypto&) = delete;
    Ivra_RDPPublicKeyCrypto& operator=(const Ivra_RDPPublicKeyCrypto&) = delete;
    virtual ~Ivra_RDPPublicKeyCrypto();

    // Forgets every key and sets the file paths: the roaming application-data folder (the program-data
    // folder when the platform says the process runs as SYSTEM) + "ivra/" + "ivra.pem" / "ivra.pub".
    bool InitKeyFilePaths(Ivra_RDSPlatformPort& platform);
    // Loads the device key pair, repairing or replacing a missing or broken pair.
    bool LoadOrGenerateDeviceKeyPair();
    bool LoadExistingDeviceKeys();
    // The file's content without trailing line feeds and then trailing carriage returns; false when the
    // file cannot be read.
    bool LoadExistingDeviceKey(const std::string& path, std::string& out);
    // Deletes the public and then the private key file (each when present) and forgets the device key.
    bool DestroyKeyPair();

    // Replaces the session key pair (atomically for every user of the instance).
    bool GenerateSessionKeyPair();
    // The ECDH secret (32 bytes on P-256) of the session private key and the peer's public key PEM.
    bool DeriveSharedSecret(const std::string& peerPublicKeyPem, std::vector<uint8_t>& secret) const;
    // ECDSA-SHA-512 over the data with the device key, DER encoded (at most 72 bytes); empty on failure.
    std::vector<uint8_t> Sign(const uint8_t* data, size_t length) const;
    // True only when the signature is valid for the data under the PEM public key.
    bool Verify(const uint8_t* signature, size_t signatureLength, const uint8_t* data, size_t length,
                const std::string& publicKeyPem) const;

    std::string DevicePublicKeyPem() const;
    std::string SessionPublicKeyPem() const;  // m_SessionPublicKeyStr
    std::string KeyFolder() const;
    std::string PrivateKeyPath() const;
    std::string PublicKeyPath() const;

private:
    bool GenerateDeviceKeyFiles();
    bool WritePublicKeyFromPrivateFile();
    void ForgetDeviceKeys();

    mutable std::mutex m_mutex;
    std::shared_ptr<EVP_PKEY> m_deviceKey;
    std::string m_devicePrivatePem;
    std::string m_devicePublicPem;
    std::shared_ptr<EVP_PKEY> m_sessionKey;
    std::string m_SessionPublicKeyStr;
    std::string m_keyFolder;
    std::string m_privateKeyPath;
    std::string m_publicKeyPath;
};

// The process's one instance.
Ivra_RDPPublicKeyCrypto& GetRDPPublicKeyCrypto();

}  // namespace Ivra::Protocol::RDS
