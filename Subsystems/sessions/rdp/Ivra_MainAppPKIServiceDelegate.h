// The program's answers to the key exchange of the stream protocol: this PC's ids, its published keys
// and its peers' keys from the account service, and the stored password for the older exchange.
//
// A peer's key is trusted only when the account service names its owner and, where the session
// manager registered whom it expects behind that device (a viewer connection to a known target), only
// when the owner is that account.
#pragma once

#include "Subsystems/protocol/Ivra_PKIServiceDelegate.h"
#include "Subsystems/sessions/rdp/Ivra_RDPServices.h"

#include <map>
#include <mutex>

class Ivra_MainAppPKIServiceDelegate : public Ivra::Protocol::RDS::Ivra_PKIServiceDelegate {
public:
    explicit Ivra_MainAppPKIServiceDelegate(Ivra_RDPWebServices* web = nullptr) : m_web(web) {}
    void SetWebServices(Ivra_RDPWebServices* web) { m_web = web; }

    bool FetchDeviceID() override;
    uint64_t GetDeviceID() override;
    uint64_t GetUserID() override;
    bool PublishDeviceCertificate(uint64_t deviceId, const std::string& publicKeyPem) override;
    bool PublishSessionCertificate(uint64_t deviceId, const std::string& publicKeyPem) override;
    bool FetchDeviceCertificate(uint64_t peerDeviceId, std::string& publicKeyPem, uint64_t& peerUserId) override;
    bool FetchSessionCertificate(uint64_t peerDeviceId, std::string& publicKeyPem, uint64_t& peerUserId) override;
    bool DeleteCertificates(uint64_t deviceId) override;
    bool IsPkiEnabled() override;
    bool GetRDPPassword(std::string& password, std::vector<uint8_t>& passwordHash) override;

    // The account expected to own the keys of a peer device (0 forgets the expectation).
    void SetExpectedPeerOwner(uint64_t peerDeviceId, uint64_t ownerUserId);

    // Hexadecimal text to bytes, two digits per byte, other characters skipped.
    static std::vector<uint8_t> DecodeHex(const std::string& text);

private:
    bool FetchChecked(int kind, uint64_t peerDeviceId, std::string& publicKeyPem, uint64_t& peerUserId);

    Ivra_RDPWebServices* m_web;
    std::mutex m_lock;
    std::map<uint64_t, uint64_t> m_expectedOwners;
};
