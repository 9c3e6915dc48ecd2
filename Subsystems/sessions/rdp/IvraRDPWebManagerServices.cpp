#include "Subsystems/sessions/rdp/IvraRDPWebManagerServices.h"

#include "Subsystems/web/IvraWebManager.h"


void IvraRDPWebManagerServices::SetUserCredentials(const std::wstring& e, const std::wstring& p) {
    m_web.SetUserCredentials(e, p);
}
void IvraRDPWebManagerServices::SetThisDeviceName(const std::wstring& name) { m_web.SetThisDeviceName(name); }
void IvraRDPWebManagerServices::SetThisDeviceUUID(const std::wstring& uuid) { m_web.SetThisDeviceUUID(uuid); }
IvraWebResult IvraRDPWebManagerServices::SignIn() { return m_web.SignIn(); }
std::string IvraRDPWebManagerServices::GetAuthToken() { return m_web.GetAuthToken(); }
std::string IvraRDPWebManagerServices::GetPublicToken() { return m_web.GetPublicToken(); }
bool IvraRDPWebManagerServices::IsEmailVerified() { return m_web.IsEmailVerified(); }
void IvraRDPWebManagerServices::SetAuthToken(const std::string& token) { m_web.SetAuthToken(token); }
IvraWebResult IvraRDPWebManagerServices::CheckAuthToken() { return m_web.CheckAuthToken(); }
void IvraRDPWebManagerServices::SignOut() { m_web.SignOut(); }
IvraWebResult IvraRDPWebManagerServices::Deauthorize() { return m_web.Deauthorize(); }
IvraWebResult IvraRDPWebManagerServices::CreateAccount(const std::string& e, const std::string& p, const std::string& v) {
    return m_web.CreateAccount(e, p, v);
}
bool IvraRDPWebManagerServices::GetBoolFeatureFlagById(IvraFeatureFlagId id, bool defaultValue) {
    return m_web.GetBoolFeatureFlagById(id, defaultValue);
}

// The manager's switch (its environment overrides, read once per process, and their log lines) and its
// relay request (refused without a sign-in, logged).
bool IvraRDPWebManagerServices::IsPkiEnabled() { return m_web.IsPkiEnabled(); }

IvraWebResult IvraRDPWebManagerServices::GetProxyRouteInfo(const std::string& uuid, uint64_t id, IvraProxyRouteInfo& route) {
    return m_web.GetProxyRouteInfo(uuid, id, route);
}

IvraWebResult IvraRDPWebManagerServices::GetPreferences(bool preferences[3]) {
    IvraUserPreferences p;
    const IvraWebResult result = m_web.GetPreferences(p);
    if (result == IWR_OK && preferences) {
        preferences[0] = p.m_mailOnAuthDevice;
        preferences[1] = p.m_emailOnAcceptance;
        preferences[2] = p.m_emailOnAuthenticated;
    }
    return result;
}
IvraWebResult IvraRDPWebManagerServices::FetchDeviceID() { return m_web.FetchDeviceID(); }
uint64_t IvraRDPWebManagerServices::GetThisDeviceID() { return m_web.GetThisDeviceID(); }
uint64_t IvraRDPWebManagerServices::GetThisUserID() {
    const int64_t id = m_web.GetThisUserID();
    return id > 0 ? static_cast<uint64_t>(id) : 0;
}
void IvraRDPWebManagerServices::SetThisDeviceID(uint64_t id) { m_web.SetThisDeviceID(id); }
IvraWebResult IvraRDPWebManagerServices::UnpublishCurrentDevice() { return m_web.UnpublishCurrentDevice(); }
IvraWebResult IvraRDPWebManagerServices::PublishCertificate(int kind, uint64_t deviceId, const std::string& key) {
    return m_web.PublishCertificate(kind, deviceId, key);
}
IvraWebResult IvraRDPWebManagerServices::FetchCertificate(int kind, uint64_t deviceId, std::string& key, uint64_t& owner) {
    std::string fetched;
    int64_t fetchedOwner = 0;
    const IvraWebResult result = m_web.FetchCertificate(kind, deviceId, &fetched, &fetchedOwner);
    if (result == IWR_OK) {
        key = std::move(fetched);
        // An owner the service does not name (or names as nobody) is 0: no account matches it.
        owner = fetchedOwner > 0 ? static_cast<uint64_t>(fetchedOwner) : 0;
    }
    return result;
}
IvraWebResult IvraRDPWebManagerServices::DeleteCertificate(int kind, uint64_t deviceId) {
    return m_web.DeleteCertificate(kind, deviceId);
}
IvraWebResult IvraRDPWebManagerServices::PublishCurrentDevice(const IvraDevicePublishData& data) {
    return m_web.PublishCurrentDevice(data, false);
}
void IvraRDPWebManagerServices::ResetProxy() { m_web.ResetProxy(); }
void IvraRDPWebManagerServices::SetDevicePushDelegate(Ivra::Web::Ivra_IDevicePushDelegate* delegate) {
    m_web.SetDevicePushDelegate(delegate);
}
