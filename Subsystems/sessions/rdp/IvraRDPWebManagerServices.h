// The account-service operations of the remote-desktop objects over the program's IvraWebManager.
#pragma once

#include "Subsystems/sessions/rdp/Ivra_RDPServices.h"

class IvraWebManager;

class IvraRDPWebManagerServices : public Ivra_RDPWebServices {
public:
    explicit IvraRDPWebManagerServices(IvraWebManager& web) : m_web(web) {}

    void SetUserCredentials(const std::wstring& email, const std::wstring& password) override;
    void SetThisDeviceName(const std::wstring& name) override;
    void SetThisDeviceUUID(const std::wstring& uuid) override;
    IvraWebResult SignIn() override;
    std::string GetAuthToken() override;
    std::string GetPublicToken() override;
    bool IsEmailVerified() override;
    void SetAuthToken(const std::string& token) override;
    IvraWebResult CheckAuthToken() override;
    void SignOut() override;
    IvraWebResult Deauthorize() override;
    IvraWebResult CreateAccount(const std::string& email, const std::string& password,
                                const std::string& vendor) override;
    bool GetBoolFeatureFlagById(IvraFeatureFlagId id, bool defaultValue) override;
    bool IsPkiEnabled() override;
    IvraWebResult GetProxyRouteInfo(const std::string& deviceUuid, uint64_t deviceId, IvraProxyRouteInfo& route) override;
    IvraWebResult PublishCurrentDevice(const IvraDevicePublishData& data) override;
    void ResetProxy() override;
    void SetDevicePushDelegate(Ivra::Web::Ivra_IDevicePushDelegate* delegate) override;

    // Operations the web manager does not offer yet: they report a failure (IWR_OTHER_ERROR, id 0)
    // so the callers take their failure paths.
    IvraWebResult GetPreferences(bool preferences[3]) override;
    IvraWebResult FetchDeviceID() override;
    uint64_t GetThisDeviceID() override;
    uint64_t GetThisUserID() override;
    void SetThisDeviceID(uint64_t id) override;
    IvraWebResult UnpublishCurrentDevice() override;
    IvraWebResult PublishCertificate(int kind, uint64_t deviceId, const std::string& publicKeyPem) override;
    IvraWebResult FetchCertificate(int kind, uint64_t deviceId, std::string& publicKeyPem, uint64_t& owner) override;
    IvraWebResult DeleteCertificate(int kind, uint64_t deviceId) override;

private:
    IvraWebManager& m_web;
};
