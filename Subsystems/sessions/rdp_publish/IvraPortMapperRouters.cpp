// The router back ends: UPnP through miniupnpc and NAT-PMP through libnatpmp (the DNS-SD compatibility
// library of this system has no port-mapping entry point).
#include "Subsystems/sessions/rdp_publish/IvraPortMapper.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
#include <natpmp.h>

#include <arpa/inet.h>
#include <poll.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace Ivra::Sessions {

bool IsPlainIPv4(const std::string& text) {
    in_addr a{};
    if (text.empty() || text.size() > 15 || inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    const uint32_t h = ntohl(a.s_addr);
    return h != 0 && h != 0xFFFFFFFFu;
}

namespace {

static_assert(MINIUPNPC_API_VERSION == 17, "the gateway test codes below are those of miniupnpc API 17");

class MiniUpnpRouter final : public Ivra_IUpnpRouter {
public:
    ~MiniUpnpRouter() override {
        ReleaseGateway();
        if (m_list) freeUPNPDevlist(m_list);
    }
    bool Discover(int delayMs, unsigned char ttl, int& error) override {
        ReleaseGateway();
        if (m_list) freeUPNPDevlist(m_list);
        static const char* const kTypes[] = {"urn:schemas-upnp-org:device:InternetGatewayDevice:1", nullptr};
        error = 0;
        m_list = upnpDiscoverDevices(kTypes, delayMs, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, ttl, &error, 1);
        m_current = m_list;
        return m_list != nullptr && error < 1;
    }
    int SelectGateway(std::string& lanAddress) override {
        ReleaseGateway();
        if (!m_current) return 0;
        // The test runs on the current device alone, so that the caller walks the list.
        UPNPDev* next = m_current->pNext;
        m_current->pNext = nullptr;
        char lan[64] = {0};
        const int r = UPNP_GetValidIGD(m_current, &m_urls, &m_data, lan, sizeof lan);
        m_current->pNext = next;
        m_haveUrls = r != 0;
        lanAddress.assign(lan, strnlen(lan, sizeof lan));
        if (r != 1) ReleaseGateway();
        return r;
    }
    bool NextDevice() override {
        if (m_current) m_current = m_current->pNext;
        return m_current != nullptr;
    }
    void ReleaseGateway() override {
        if (m_haveUrls) FreeUPNPUrls(&m_urls);
        m_haveUrls = false;
    }
    std::string ExternalAddress() override {
        if (!m_haveUrls) return {};
        char ip[40] = {0};
        if (UPNP_GetExternalIPAddress(m_urls.controlURL, m_data.first.servicetype, ip) != 0) return {};
        return std::string(ip, strnlen(ip, sizeof ip));
    }
    int AddPortMapping(uint16_t externalPort, uint16_t internalPort, const std::string& client,
                       const std::string& description, const std::string& protocol, uint32_t leaseSeconds) override {
        if (!m_haveUrls) return -1;
        const std::string ext = std::to_string(externalPort), in = std::to_string(internalPort),
                          lease = std::to_string(leaseSeconds);
        return UPNP_AddPortMapping(m_urls.controlURL, m_data.first.servicetype, ext.c_str(), in.c_str(), client.c_str(),
                                   description.c_str(), protocol.c_str(), nullptr, lease.c_str());
    }
    int GetMappingEntry(uint32_t index, IvraRouterMapping& entry) override {
        if (!m_haveUrls) return -1;
        char ext[6] = {0}, client[16] = {0}, in[6] = {0}, proto[4] = {0}, desc[80] = {0}, enabled[6] = {0},
             host[64] = {0}, duration[16] = {0};
        const std::string i = std::to_string(index);
        const int r = UPNP_GetGenericPortMappingEntry(m_urls.controlURL, m_data.first.servicetype, i.c_str(), ext, client,
                                                      in, proto, desc, enabled, host, duration);
        if (r != 0) return r;
        auto number = [](const char* text, size_t size, uint32_t max, uint32_t& out) {
            const std::string t(text, strnlen(text, size));
            if (t.empty() || t.size() > 10 || t.find_first_not_of("0123456789") != std::string::npos) return false;
            const unsigned long long v = std::strtoull(t.c_str(), nullptr, 10);
            if (v > max) return false;
            out = uint32_t(v);
            return true;
        };
        uint32_t e = 0, p = 0, d = 0;
        if (!number(ext, sizeof ext, 65535, e) || !number(in, sizeof in, 65535, p)) return -2;
        if (duration[0] != 0 && !number(duration, sizeof duration, 0xFFFFFFFFu, d)) return -2;
        entry.externalPort = uint16_t(e);
        entry.internalPort = uint16_t(p);
        entry.protocol.assign(proto, strnlen(proto, sizeof proto));
        entry.internalClient.assign(client, strnlen(client, sizeof client));
        entry.description.assign(desc, strnlen(desc, sizeof desc));
        entry.leaseSeconds = d;
        return 0;
    }
    int DeletePortMapping(uint16_t externalPort, const std::string& protocol) override {
        if (!m_haveUrls) return -1;
        const std::string ext = std::to_string(externalPort);
        return UPNP_DeletePortMapping(m_urls.controlURL, m_data.first.servicetype, ext.c_str(), protocol.c_str(), nullptr);
    }

private:
    UPNPDev* m_list = nullptr;
    UPNPDev* m_current = nullptr;
    UPNPUrls m_urls{};
    IGDdatas m_data{};
    bool m_haveUrls = false;
};

class NatPmpRouter final : public Ivra_INatPmpRouter {
public:
    explicit NatPmpRouter(const std::string& gateway) {
        in_addr a{};
        if (!gateway.empty() && inet_pton(AF_INET, gateway.c_str(), &a) == 1) {
            m_forceGateway = true;
            m_gateway = a.s_addr;
        }
    }
    int Map(bool tcp, uint16_t internalPort, uint16_t externalPort, uint32_t lifetime, int passes,
            uint16_t& publicPort, uint32_t& grantedLifetime) override {
        publicPort = 0;
        grantedLifetime = 0;
        natpmp_t n;
        int r = initnatpmp(&n, m_forceGateway ? 1 : 0, m_gateway);
        if (r < 0) return r;
        r = sendnewportmappingrequest(&n, tcp ? NATPMP_PROTOCOL_TCP : NATPMP_PROTOCOL_UDP, internalPort, externalPort,
                                      lifetime);
        if (r < 0) {
            closenatpmp(&n);
            return r;
        }
        natpmpresp_t response{};
        r = NATPMP_TRYAGAIN;
        for (int pass = 0; pass < passes && r == NATPMP_TRYAGAIN; ++pass) {
            // poll, not select: the socket's number may lie beyond what an fd_set can hold.
            pollfd pfd{n.s, POLLIN, 0};
            while (poll(&pfd, 1, 1000) < 0 && errno == EINTR) {
            }
            r = readnatpmpresponseorretry(&n, &response);
        }
        closenatpmp(&n);
        if (r < 0) return r;
        const bool expected = response.type == (tcp ? NATPMP_RESPTYPE_TCPPORTMAPPING : NATPMP_RESPTYPE_UDPPORTMAPPING);
        if (!expected) return -1000;
        if (response.resultcode != 0) return int(response.resultcode);
        publicPort = response.pnu.newportmapping.mappedpublicport;
        grantedLifetime = response.pnu.newportmapping.lifetime;
        return 0;
    }

private:
    bool m_forceGateway = false;
    in_addr_t m_gateway = 0;
};

}  // namespace

std::unique_ptr<Ivra_IUpnpRouter> MakeMiniUpnpRouter() { return std::make_unique<MiniUpnpRouter>(); }
std::unique_ptr<Ivra_INatPmpRouter> MakeNatPmpRouter(const std::string& gateway) {
    return std::make_unique<NatPmpRouter>(gateway);
}

}  // namespace Ivra::Sessions
