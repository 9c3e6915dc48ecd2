// The remote-desktop delegates' device sessions, made by the engine over the direct-mode room's sessions:
// a network stream's session (no display of its own: the delegate's pipeline streams) and a viewer's
// virtual monitor beside this desktop (its display the engine's display services'). The engine hands it to
// each delegate at construction; it outlives every delegate.
#pragma once

#include "Subsystems/sessions/delegate/Ivra_DeviceSessionFactory.h"
#include "Subsystems/sessions/direct/IvraInstance.h"

#include <mutex>
#include <set>

class IvraDisplayServices;
class IvraSessionDisplayObserver;

class IvraEngineDeviceSessions final : public Ivra_DeviceSessionFactory {
public:
    // ladder: the engine's bit-rate ladder; notices: the controller's notices of every session (may be
    // null); observer: what the virtual monitors' displays go through (may be null).
    IvraEngineDeviceSessions(IvraDisplayServices& displayServices, Ivra_BitRateSteps& ladder,
                             IvraSessionNotices* notices, IvraSessionDisplayObserver* observer);
    IvraEngineDeviceSessions(const IvraEngineDeviceSessions&) = delete;
    IvraEngineDeviceSessions& operator=(const IvraEngineDeviceSessions&) = delete;

    IvraInstance* createNetworkInstance(void* delegate) override;
    IvraInstance* createExtendInstance(IvraRemoteDesktopLink* delegate) override;
    void destroyInstance(IvraInstance* instance) override;

private:
    IvraInstanceServices m_sessionServices;
    IvraInstanceServices m_extendServices;  // the viewers' virtual monitors
    std::mutex m_extendLock;
    std::set<IvraInstance*> m_extendSessions;
};
