// The router port mapping of the remote-desktop listener by NAT-PMP. The DNS-SD library of this system has
// no port-mapping call, so the request goes to the default gateway through libnatpmp; the call keeps the
// DNS-SD shape: it returns at once with an error code and the answer comes to the callback later.
#include "Subsystems/sessions/direct/IvraManager.h"
#include "Subsystems/utility/Ivra_Log.h"

#include <natpmp.h>
#include <sys/select.h>

#include <chrono>
#include <memory>
#include <thread>

namespace {
const Ivra::Logger::UnitLog kLog(L"ivramgr");
// The library's own retries double their wait up to about two minutes; a mapping answer later than this is
// not waited for.
constexpr int kAnswerWaitMs = 10000;
}  // namespace

namespace IvraManager {

int createNatPortMapping(uint32_t protocol, uint16_t internalPort, uint16_t externalPort, uint32_t ttl,
                         NatPortMappingReply reply) {
    if (!dnssdLoaded() && !loadDnssd()) return -1;
    if ((protocol != kNatProtocolUDP && protocol != kNatProtocolTCP) || internalPort == 0) return -2;
    auto n = std::make_shared<natpmp_t>();
    int error = initnatpmp(n.get(), 0, 0);
    if (error >= 0) {
        error = sendnewportmappingrequest(n.get(), protocol == kNatProtocolTCP ? NATPMP_PROTOCOL_TCP : NATPMP_PROTOCOL_UDP,
                                          internalPort, externalPort, ttl);
        if (error >= 0) error = 0;
        else closenatpmp(n.get());
    }
    if (error != 0) {
        kLog.Detailed("DNSServiceNATPortMappingCreate failed with error = %d", error);
        return error;
    }
    std::thread([n, reply, internalPort]() {
        natpmpresp_t response{};
        int r = NATPMP_TRYAGAIN;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerWaitMs);
        while (r == NATPMP_TRYAGAIN && std::chrono::steady_clock::now() < end) {
            fd_set fds;
            FD_ZERO(&fds);
            FD_SET(n->s, &fds);
            timeval timeout{};
            getnatpmprequesttimeout(n.get(), &timeout);
            if (timeout.tv_sec > 1) timeout = {1, 0};
            select(n->s + 1, &fds, nullptr, nullptr, &timeout);
            r = readnatpmpresponseorretry(n.get(), &response);
        }
        closenatpmp(n.get());
        if (!reply) return;
        if (r == 0 && response.resultcode == 0)
            reply(0, internalPort, response.pnu.newportmapping.mappedpublicport, response.pnu.newportmapping.lifetime);
        else
            reply(r != 0 ? r : -static_cast<int>(response.resultcode), internalPort, 0, 0);
    }).detach();
    return 0;
}

}  // namespace IvraManager
