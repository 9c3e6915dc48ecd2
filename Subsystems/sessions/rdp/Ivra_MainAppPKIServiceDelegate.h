// The program's answers to the key exchange of the stream protocol: this PC's ids, its published keys
// and its peers' keys from the account service, and the stored password for the older exchange.
//
// A peer's key is trusted only when the account service names its owner and, where the session
// manager registered whom it expects behind that device (a viewer connection to a known target), only
// when the owner is that account. Such an expectation lasts as long as the claim the session manager
// holds for its connection to the target, so the table holds only the targets of live connections.
#pragma once

#include "Subsystems/protocol/Ivra_PKIServiceDelegate.h"
#include "Subsystems/sessions/rdp/Ivra_RDPServices.h"

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

class IvraSettingsStore;

class Ivra_MainAppPKIServiceDelegate : public Ivra::Protocol::RDS::Ivra_PKIServiceDelegate {
public:
    // settings: the store of the stored password (none: no password).
    explicit Ivra_MainAppPKIServiceDelegate(Ivra_RDPWebServices* web = nullptr, IvraSettingsStore* settings = nullptr)
        : m_web(web), m_settings(settings) {}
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
    // The same for as long as the returned claim lives (the connection to that target); while several
    // claims name one device, the newest holds. A claim may outlive the delegate.
    std::shared_ptr<void> ExpectPeerOwner(uint64_t peerDeviceId, uint64_t ownerUserId);
    // How many devices have an expected owner.
    size_t ExpectedOwnerCount();

    // Hexadecimal text to bytes, two digits per byte, other characters skipped.
    static std::vector<uint8_t> DecodeHex(const std::string& text);

private:
    bool FetchChecked(int kind, uint64_t peerDeviceId, std::string& publicKeyPem, uint64_t& peerUserId);

    Ivra_RDPWebServices* m_web;
    IvraSettingsStore* m_settings;
    // Per device: its expectations by claim number (0: the one SetExpectedPeerOwner set); the highest
    // number holds. Shared with the claims, which remove their entry when they end.
    struct Owners {
        std::mutex lock;
        std::map<uint64_t, std::map<uint64_t, uint64_t>> byDevice;
        uint64_t nextClaim = 1;
    };
    std::shared_ptr<Owners> m_owners = std::make_shared<Owners>();
};
