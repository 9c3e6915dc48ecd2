// What the key exchange asks of the account service: this device's id, the account's user id, the
// published certificates of this device and its peers, and the stored password for the older exchange.
// One process-wide object implements it; the key exchange keeps a plain pointer to it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Ivra::Protocol::RDS {

class Ivra_PKIServiceDelegate {
public:
    virtual ~Ivra_PKIServiceDelegate() = default;
    // Asks the account service for this device's id.
    virtual bool FetchDeviceID() = 0;
    virtual uint64_t GetDeviceID() = 0;
    virtual uint64_t GetUserID() = 0;
    // Publishes the device key (certificate kind 1) and a session key (kind 2) as PEM text.
    virtual bool PublishDeviceCertificate(uint64_t deviceId, const std::string& publicKeyPem) = 0;
    virtual bool PublishSessionCertificate(uint64_t deviceId, const std::string& publicKeyPem) = 0;
    // The peer's published keys, with the account user id they belong to.
    virtual bool FetchDeviceCertificate(uint64_t peerDeviceId, std::string& publicKeyPem, uint64_t& peerUserId) = 0;
    virtual bool FetchSessionCertificate(uint64_t peerDeviceId, std::string& publicKeyPem, uint64_t& peerUserId) = 0;
    virtual bool DeleteCertificates(uint64_t deviceId) = 0;
    virtual bool IsPkiEnabled() = 0;
    // The stored password (Base64 text of protected bytes) and the stored password-hash bytes.
    virtual bool GetRDPPassword(std::string& password, std::vector<uint8_t>& passwordHash) = 0;
};

}  // namespace Ivra::Protocol::RDS
