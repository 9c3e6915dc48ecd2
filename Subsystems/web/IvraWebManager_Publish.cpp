// This PC in the account's device list, and the state reports of its sessions: both go out through
// the device web socket.
#include "Subsystems/web/IvraWebHttp.h"

#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Network.h"
#include "Subsystems/utility/Ivra_Text.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cinttypes>

namespace json = web::json;

namespace {
const Ivra::Logger::UnitLog kLog(L"IWA_PublishDevice");

bool IsIPv4(const std::wstring& text) {
    in_addr a{};
    return inet_pton(AF_INET, WideToUtf8(text).c_str(), &a) == 1;
}
bool IsIPv6(const std::wstring& text) {
    in6_addr a{};
    return inet_pton(AF_INET6, WideToUtf8(text).c_str(), &a) == 1;
}
const wchar_t* TF(bool b) { return b ? L"true" : L"false"; }
}  // namespace

void IvraWebManager::SetDefaultRouteProbe(const std::string& probeAddress) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_routeProbe = probeAddress;
}

IvraWebResult IvraWebManager::PublishCurrentDevice(const IvraDevicePublishData& data, bool force) {
    const int64_t now = NowMs();
    kLog.Normal(L"IvraWebManager::PublishCurrentDevice  tick=%" PRIu64, uint64_t(now));
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_signedIn) return IWR_NOT_SIGNED_IN;
        if (!force && uint64_t(now) - m_lastPublishTimeMs < uint64_t(m_minPublishIntervalSeconds) * 1000 &&
            data.m_publicKey == m_lastPublished.m_publicKey && data.m_internalPort == m_lastPublished.m_internalPort &&
            data.m_publicPort == m_lastPublished.m_publicPort) {
            return IWR_OK;
        }
    }
    const IvraWebResult result = PushDevicePublishData(data);
    if (result != IWR_OK) return result;
    std::lock_guard<std::mutex> lock(m_lock);
    m_lastPublishTimeMs = uint64_t(NowMs());
    m_lastPublished = data;
    return IWR_OK;
}

IvraWebResult IvraWebManager::PushDevicePublishData(const IvraDevicePublishData& data) {
    if (data.m_internalPort == 0) {
        kLog.Normal(L"Publish Device:  TCP and/or UDP local port(s) are zero, aborting publish!");
        return IWR_BAD_PARAMETER;
    }
    const IvraWebResult connected = ReportRDPConnectionStateData();
    if (connected != IWR_OK) {
        kLog.Normal(L"Could not make connection to web socket when reporting state data.  Error = %d", int(connected));
        return connected;
    }
    const std::string text = GenerateDevicePublishText(data, GetHostFeatures());
    if (!m_webSocket) return IWR_NET_ERROR;
    m_webSocket->PublishDevice(text);
    return IWR_OK;
}

std::string IvraWebManager::GenerateDevicePublishText(const IvraDevicePublishData& data, uint32_t hostFeatures) {
    kLog.Detailed(L"  GenerateDevicePublishData");
    // Members keep the order they are set in, so one record always gives one text.
    json::value o = json::value::object(true);
    o["internal_port"] = json::value::number(data.m_internalPort);
    o["public_port"] = json::value::number(data.m_publicPort);
    o["public_key"] = json::value::string(data.m_publicKey);
    const bool proxies = (hostFeatures & IWA_FEATURE_LISTEN_FOR_PROXY) != 0;
    o["supports_proxies"] = json::value::boolean(proxies);
    kLog.Detailed(L"    > internalRDPPort %d", int(data.m_internalPort));
    kLog.Detailed(L"    > externalRDPPort %d", int(data.m_publicPort));
    kLog.Detailed(L"    > supports_proxies %ls", TF(proxies));
    json::value features = json::value::object(true);
    features["extend"] = json::value::boolean(true);
    kLog.Detailed(L"    > extend true");
    const bool udpRaw = (hostFeatures & IWA_FEATURE_SUPPORTS_UDP) != 0;
    const bool relay = (hostFeatures & IWA_FEATURE_LISTEN_FOR_RELAY) != 0;
    if (data.m_cast) features["cast"] = json::value::boolean(true);
    if (udpRaw) features["udpraw"] = json::value::boolean(true);
    if (relay) features["udprelaynotcp"] = json::value::boolean(true);
    if (data.m_noScreen) features["noscreen"] = json::value::boolean(true);
    if (data.m_files) features["files"] = json::value::boolean(true);
    if (data.m_filesCwc) features["filescwc"] = json::value::boolean(true);
    if (data.m_kms) features["kms"] = json::value::boolean(true);
    kLog.Detailed(L"    > udpraw %ls", TF(udpRaw));
    kLog.Detailed(L"    > udprelaynotcp %ls", TF(relay));
    kLog.Detailed(L"    > noscreen %ls", TF(data.m_noScreen));
    kLog.Detailed(L"    > files %ls", TF(data.m_files));
    kLog.Detailed(L"    > filescwc %ls", TF(data.m_filesCwc));
    kLog.Detailed(L"    > ksm %ls", TF(data.m_kms));
    o["features"] = features;

    bool placed = false;
    std::vector<json::value> addresses;
    for (const std::wstring& a : data.m_thunderboltAddresses) {
        if (placed) {
            addresses.push_back(json::value::string(WideToUtf8(a)));
            kLog.Detailed(L"    > addresses = %ls (Thunderbolt)", a.c_str());
        } else if (IsIPv4(a)) {
            o["ipv4"] = json::value::string(WideToUtf8(a));
            placed = true;
            kLog.Detailed(L"    > ipv4 = %ls (Thunderbolt)", a.c_str());
            kLog.Detailed(L"    > ipv6 = %ls", L"");
        } else if (IsIPv6(a)) {
            o["ipv6"] = json::value::string(WideToUtf8(a));
            placed = true;
            kLog.Detailed(L"    > ipv4 = %ls", L"");
            kLog.Detailed(L"    > ipv6 = %ls (Thunderbolt)", a.c_str());
        } else {
            kLog.Normal(L"Warning:  GetMyLocalIP could not determine ipv4 or ipv6 for thunderbolt IP %ls.", a.c_str());
        }
    }
    std::string probe;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        probe = m_routeProbe;
    }
    char buffer[100] = {};
    int family = 0;
    if (!GetDefaultRouteLocalAddress(buffer, sizeof(buffer), &family,
                                     probe.empty() ? kDefaultRouteProbeAddress : probe.c_str())) {
        kLog.Normal(L"Warning:  GetMyLocalIP did not succeed.");
    } else {
        const std::wstring a = Utf8ToWide(buffer);
        if (placed) {
            addresses.push_back(json::value::string(WideToUtf8(a)));
            kLog.Detailed(L"    > addresses = %ls", a.c_str());
        } else {
            const bool v4 = family == AF_INET;
            o["ipv4"] = json::value::string(v4 ? WideToUtf8(a) : std::string());
            o["ipv6"] = json::value::string(v4 ? std::string() : WideToUtf8(a));
            kLog.Detailed(L"    > ipv4 = %ls", v4 ? a.c_str() : L"");
            kLog.Detailed(L"    > ipv6 = %ls", v4 ? L"" : a.c_str());
        }
    }
    for (const std::wstring& a : data.m_localAddresses) {
        addresses.push_back(json::value::string(WideToUtf8(a)));
        kLog.Detailed(L"    > addresses = %ls", a.c_str());
    }
    if (!addresses.empty()) o["addresses"] = json::value::array(addresses);
    return o.serialize();
}

IvraWebResult IvraWebManager::UnpublishCurrentDevice() {
    kLog.Normal(L"IvraWebManager::UnpublishCurrentDevice  tick=%" PRIu64, uint64_t(NowMs()));
    bool signedIn;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_lastPublished.m_internalPort = 0;
        if (m_authToken.empty()) {
            kLog.Normal(L"  authToken is empty, skipping.");
            return IWR_BAD_PARAMETER;
        }
        signedIn = m_signedIn;
    }
    IvraWebResult result = IWR_NET_ERROR;
    const bool published = m_webSocket && m_webSocket->IsPublished();
    if (m_webSocket && signedIn && published) {
        m_webSocket->GoOffline();
        result = IWR_OK;
    } else {
        if (!m_webSocket) kLog.Normal(L"  failed to unpublish device from backend: DeviceWebSocket is null");
        if (!signedIn) kLog.Normal(L"  failed to unpublish device from backend: User not signed in");
        if (m_webSocket && !published) kLog.Normal(L"  failed to unpublish device from backend: Already in an unpublished state");
    }
    kLog.Normal(L"Returning %d", int(result));
    return result;
}

IvraWebResult IvraWebManager::ReportRDPConnectionStateData() {
    std::string token;
    bool signedIn;
    std::wstring version;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        token = m_authToken;
        signedIn = m_signedIn;
        version = m_appVersion;
    }
    if (token.empty()) {
        kLog.Normal(L"ReportRDPConnectionStateData:  authToken is empty, aborting state reporting!");
        return IWR_BAD_PARAMETER;
    }
    if (!signedIn) {
        kLog.Normal(L"ReportRDPConnectionStateData:  not currently signed in, aborting state reporting!");
        return IWR_BAD_PARAMETER;
    }
    // Without a socket nothing can be sent: a failure, never a success that callers would act on.
    if (!m_webSocket) return IWR_NET_ERROR;
    if (m_webSocket->IsConnected()) return IWR_OK;
    kLog.Normal(L"Web Socket was disconnected when reporting state data, attempting to reconnect...");
    const std::wstring base = GenerateWebSocketBaseURL();
    bool ok = false;
    if (!IsTrustedServiceUrl(base)) {
        kLog.Normal(L"Refusing the device web socket at '%ls': not an https address of the account service.", base.c_str());
    } else {
        ok = m_webSocket->Connect(base, BuildWebSocketPath(), Utf8ToWide(token), GetUserAgent(version));
    }
    if (ok) {
        kLog.Normal(L"Successfully Connected to Device Web Socket.");
        return IWR_OK;
    }
    kLog.Normal(L"ERROR: Unable to connect to the Device Web Socket.");
    return IWR_NET_ERROR;
}

IvraWebResult IvraWebManager::ReportRDPConnectionState(const IvraConnectionStateData& state) {
    kLog.Detailed(L"Reporting RDP Connection State Data");
    const IvraWebResult result = ReportRDPConnectionStateData();
    if (result == IWR_OK) {
        m_webSocket->ReportState(state);
        return IWR_OK;
    }
    kLog.Normal(L"Could not make connection to web socket when reporting state data.  Error = %d", int(result));
    return result;
}
