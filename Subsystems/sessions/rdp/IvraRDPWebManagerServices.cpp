#include "Subsystems/sessions/rdp/IvraRDPWebManagerServices.h"

#include "Subsystems/utility/Ivra_Env.h"
#include "Subsystems/web/IvraWebManager.h"

#include <mutex>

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

bool IvraRDPWebManagerServices::IsPkiEnabled() {
    static std::once_flag once;
    static bool forceOn = false, forceOff = false;
    std::call_once(once, [] {
        forceOn = Ivra::Utility::IsEnvFlagSet("IVRA_PKI_FORCE_ENABLE");
        forceOff = Ivra::Utility::IsEnvFlagSet("IVRA_PKI_FORCE_DISABLE");
    });
    if (forceOn) return true;
    if (forceOff) return false;
    return m_web.GetBoolFeatureFlagById(IFF_PKI_V1_ENABLED, false);
}

IvraWebResult IvraRDPWebManagerServices::GetProxyRouteInfo(const std::string& uuid, uint64_t id, IvraProxyRouteInfo& route) {
    Ivra::Web::Ivra_IDeviceWebSocket* socket = m_web.DeviceWebSocket();
    if (!socket) return IWR_NET_ERROR;
    return socket->GetProxyRouteInfo(uuid, id, route);
}

IvraWebResult IvraRDPWebManagerServices::GetPreferences(bool*) { return IWR_OTHER_ERROR; }
IvraWebResult IvraRDPWebManagerServices::FetchDeviceID() { return IWR_OTHER_ERROR; }
uint64_t IvraRDPWebManagerServices::GetThisDeviceID() { return 0; }
uint64_t IvraRDPWebManagerServices::GetThisUserID() { return 0; }
void IvraRDPWebManagerServices::SetThisDeviceID(uint64_t) {}
IvraWebResult IvraRDPWebManagerServices::UnpublishCurrentDevice() { return IWR_OTHER_ERROR; }
IvraWebResult IvraRDPWebManagerServices::PublishCertificate(int, uint64_t, const std::string&) { return IWR_OTHER_ERROR; }
IvraWebResult IvraRDPWebManagerServices::FetchCertificate(int, uint64_t, std::string&, uint64_t&) { return IWR_OTHER_ERROR; }
IvraWebResult IvraRDPWebManagerServices::DeleteCertificate(int, uint64_t) { return IWR_OTHER_ERROR; }
