#include "Subsystems/sessions/rdp/Ivra_MainAppPKIServiceDelegate.h"

#include "Subsystems/utility/IvraSettingsStore.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_ProtectedData.h"

namespace {
const wchar_t* const kTag = L"Ivra_MainAppPKIServiceDelegate";
}

bool Ivra_MainAppPKIServiceDelegate::FetchDeviceID() { return m_web && m_web->FetchDeviceID() == IWR_OK; }
uint64_t Ivra_MainAppPKIServiceDelegate::GetDeviceID() { return m_web ? m_web->GetThisDeviceID() : 0; }
uint64_t Ivra_MainAppPKIServiceDelegate::GetUserID() { return m_web ? m_web->GetThisUserID() : 0; }

bool Ivra_MainAppPKIServiceDelegate::PublishDeviceCertificate(uint64_t deviceId, const std::string& key) {
    return m_web && m_web->PublishCertificate(kIvraCertificateDevice, deviceId, key) == IWR_OK;
}
bool Ivra_MainAppPKIServiceDelegate::PublishSessionCertificate(uint64_t deviceId, const std::string& key) {
    return m_web && m_web->PublishCertificate(kIvraCertificateSession, deviceId, key) == IWR_OK;
}

void Ivra_MainAppPKIServiceDelegate::SetExpectedPeerOwner(uint64_t peerDeviceId, uint64_t ownerUserId) {
    std::lock_guard<std::mutex> lock(m_owners->lock);
    auto& claims = m_owners->byDevice[peerDeviceId];
    if (ownerUserId == 0)
        claims.erase(0);
    else
        claims[0] = ownerUserId;
    if (claims.empty()) m_owners->byDevice.erase(peerDeviceId);
}

std::shared_ptr<void> Ivra_MainAppPKIServiceDelegate::ExpectPeerOwner(uint64_t peerDeviceId, uint64_t ownerUserId) {
    if (ownerUserId == 0) return nullptr;
    uint64_t number = 0;
    {
        std::lock_guard<std::mutex> lock(m_owners->lock);
        number = m_owners->nextClaim++;
        m_owners->byDevice[peerDeviceId][number] = ownerUserId;
    }
    std::shared_ptr<Owners> owners = m_owners;
    // The claim points at the table only to be non-null; its end removes its entry.
    return std::shared_ptr<void>(owners.get(), [owners, peerDeviceId, number](void*) {
        std::lock_guard<std::mutex> lock(owners->lock);
        auto it = owners->byDevice.find(peerDeviceId);
        if (it == owners->byDevice.end()) return;
        it->second.erase(number);
        if (it->second.empty()) owners->byDevice.erase(it);
    });
}

size_t Ivra_MainAppPKIServiceDelegate::ExpectedOwnerCount() {
    std::lock_guard<std::mutex> lock(m_owners->lock);
    return m_owners->byDevice.size();
}

bool Ivra_MainAppPKIServiceDelegate::FetchChecked(int kind, uint64_t peerDeviceId, std::string& key,
                                                  uint64_t& peerUserId) {
    if (!m_web) return false;
    std::string fetched;
    uint64_t owner = 0;
    if (m_web->FetchCertificate(kind, peerDeviceId, fetched, owner) != IWR_OK) return false;
    uint64_t expected = 0;
    {
        std::lock_guard<std::mutex> lock(m_owners->lock);
        auto it = m_owners->byDevice.find(peerDeviceId);
        if (it != m_owners->byDevice.end() && !it->second.empty()) expected = it->second.rbegin()->second;
    }
    // A key without a named owner would pass as one of this account's own devices.
    if (owner == 0 || (expected != 0 && owner != expected)) {
        log_m_format(kTag, "Refusing the public key of device %llu: it is not owned by the expected account.",
                     static_cast<unsigned long long>(peerDeviceId));
        return false;
    }
    key = fetched;
    peerUserId = owner;
    return true;
}

bool Ivra_MainAppPKIServiceDelegate::FetchDeviceCertificate(uint64_t peerDeviceId, std::string& key, uint64_t& user) {
    return FetchChecked(kIvraCertificateDevice, peerDeviceId, key, user);
}

bool Ivra_MainAppPKIServiceDelegate::FetchSessionCertificate(uint64_t peerDeviceId, std::string& key, uint64_t& user) {
    // The session key must belong to the same account as the device key fetched before it.
    const uint64_t deviceOwner = user;
    uint64_t owner = 0;
    std::string fetched;
    if (!FetchChecked(kIvraCertificateSession, peerDeviceId, fetched, owner)) return false;
    if (deviceOwner != 0 && owner != deviceOwner) {
        log_m_format(kTag, "Refusing the session key of device %llu: its owner differs from the device key's.",
                     static_cast<unsigned long long>(peerDeviceId));
        return false;
    }
    key = fetched;
    user = owner;
    return true;
}

bool Ivra_MainAppPKIServiceDelegate::DeleteCertificates(uint64_t deviceId) {
    if (!m_web) return false;
    const bool device = m_web->DeleteCertificate(kIvraCertificateDevice, deviceId) == IWR_OK;
    const bool session = m_web->DeleteCertificate(kIvraCertificateSession, deviceId) == IWR_OK;
    return device && session;
}

bool Ivra_MainAppPKIServiceDelegate::IsPkiEnabled() { return m_web && m_web->IsPkiEnabled(); }

std::vector<uint8_t> Ivra_MainAppPKIServiceDelegate::DecodeHex(const std::string& text) {
    std::vector<uint8_t> out;
    int high = -1;
    for (char ch : text) {
        int v;
        if (ch >= '0' && ch <= '9') v = ch - '0';
        else if (ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F') v = ch - 'A' + 10;
        else continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(uint8_t(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

bool Ivra_MainAppPKIServiceDelegate::GetRDPPassword(std::string& password, std::vector<uint8_t>& passwordHash) {
    IvraSettingsStore* settings = m_settings;
    passwordHash.clear();
    if (!settings) return false;
    password = settings->value(IvraSettingsStore::MainStore, "IvraPasswordForRDP", QString()).toString().toStdString();
    const std::string stored =
        settings->value(IvraSettingsStore::MainStore, "IvraPasswordHashHexString", QString()).toString().toStdString();
    std::string hex;
    if (!stored.empty() && UnprotectString(stored, hex)) passwordHash = DecodeHex(hex);
    return true;
}
