#include "IvraDisplayQt/engine/IvraEngineDeviceSessions.h"

#include "Subsystems/sessions/direct/IvraDisplayServices.h"
#include "Subsystems/sessions/direct/IvraSessionDisplays.h"

IvraEngineDeviceSessions::IvraEngineDeviceSessions(IvraDisplayServices& displayServices, Ivra_BitRateSteps& ladder,
                                                   IvraSessionNotices* notices, IvraSessionDisplayObserver* observer) {
    m_sessionServices.createDisplay = [](IvraInstance*) -> IvraSessionDisplay* { return nullptr; };
    m_sessionServices.notices = notices;
    m_sessionServices.ladder = &ladder;
    m_extendServices.ladder = &ladder;
    IvraDisplayServices* services = &displayServices;
    m_extendServices.createDisplay = [services, observer](IvraInstance* i) -> IvraSessionDisplay* {
        return new IvraExtendSessionDisplay(i, *services, observer);
    };
    m_extendServices.notices = notices;
}

IvraInstance* IvraEngineDeviceSessions::createNetworkInstance(void*) { return new IvraInstance(m_sessionServices); }

void IvraEngineDeviceSessions::destroyInstance(IvraInstance* instance) {
    bool extend = false;
    {
        std::lock_guard<std::mutex> l(m_extendLock);
        extend = m_extendSessions.erase(instance) > 0;
    }
    if (extend) instance->destroyInstance(true);  // unplugs its monitor
    delete instance;
}

IvraInstance* IvraEngineDeviceSessions::createExtendInstance(IvraRemoteDesktopLink* delegate) {
    auto* instance = new IvraInstance(m_extendServices, delegate);
    std::lock_guard<std::mutex> l(m_extendLock);
    m_extendSessions.insert(instance);
    return instance;
}
