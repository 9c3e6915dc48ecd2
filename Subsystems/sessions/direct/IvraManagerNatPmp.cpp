// The router port mapping of the remote-desktop listener by NAT-PMP. The DNS-SD library of this system has
// no port-mapping call, so the request goes to the default gateway through libnatpmp; the call keeps the
// DNS-SD shape: it returns at once with an error code and the answer comes to the callback later.
#include "Subsystems/sessions/direct/IvraManager.h"
#include "Subsystems/utility/Ivra_Log.h"

#include <natpmp.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {
const Ivra::Logger::UnitLog kLog(L"ivramgr");
// The library's own retries double their wait up to about two minutes; a mapping answer later than this is
// not waited for.
std::atomic<uint32_t> g_answerWaitMs{10000};
}  // namespace

namespace IvraManager {

void setNatPmpAnswerWaitMs(uint32_t ms) { g_answerWaitMs.store(ms); }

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
    const uint32_t waitMs = g_answerWaitMs.load();
    std::thread([n, reply, internalPort, waitMs]() {
        natpmpresp_t response{};
        int r = NATPMP_TRYAGAIN;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        for (auto now = std::chrono::steady_clock::now(); r == NATPMP_TRYAGAIN && now < end;
             now = std::chrono::steady_clock::now()) {
            // Until the library's next retry, but never past the end of the wait.
            timeval retry{};
            getnatpmprequesttimeout(n.get(), &retry);
            const int64_t retryMs = int64_t(retry.tv_sec) * 1000 + retry.tv_usec / 1000;
            const int64_t leftMs = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
            pollfd p{n->s, POLLIN, 0};
            poll(&p, 1, static_cast<int>(std::clamp<int64_t>(std::min(retryMs, leftMs), 0, 1000)));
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
