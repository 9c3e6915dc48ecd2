// The device sessions of a remote-desktop delegate: the session of its network stream and the session of a
// viewer's virtual monitor, and their end. The engine implements it over the direct-mode room's sessions and
// hands it to each delegate at construction; it outlives every delegate.
#pragma once

class IvraInstance;
class IvraRemoteDesktopLink;

class Ivra_DeviceSessionFactory {
public:
    virtual ~Ivra_DeviceSessionFactory() = default;
    // The device session of a network stream for a delegate (the session layer's remote-desktop
    // constructor). Null when the session layer cannot make one.
    virtual IvraInstance* createNetworkInstance(void* delegate) = 0;
    // The device session of a viewer's virtual display: a session of the delegate whose display plugs a
    // virtual monitor in beside the desktop at startDisplay and unplugs it when the session ends (through
    // destroyInstance). Null where there is no virtual monitor: the viewer's extend request fails.
    virtual IvraInstance* createExtendInstance(IvraRemoteDesktopLink* delegate) = 0;
    // Ends a session this factory made.
    virtual void destroyInstance(IvraInstance* instance) = 0;
};
