// The direct-mode room's session factories: the one Android accessory link and the services given to every
// session, and the calls through which the device listener makes a session on a socket or on that link. The
// engine constructs it before the listener (and a demo the same way); it outlives the listener and every
// session it made.
#pragma once

#include "Subsystems/sessions/direct/IvraInstance.h"
#include "Subsystems/sessions/direct/IvraManagerServices.h"
#include "Subsystems/sessions/direct/IvraUSB.h"

class IvraDirectSessions {
public:
    // The sessions' services as the caller filled them; the accessory link is added here. The link runs on the
    // machine's bus unless a back-end is given (tests give a fake bus).
    explicit IvraDirectSessions(const IvraInstanceServices& services, Platform::usb::Backend* usbBackend = nullptr);
    IvraDirectSessions(const IvraDirectSessions&) = delete;
    IvraDirectSessions& operator=(const IvraDirectSessions&) = delete;

    // Points the listener's USB object and its two session factories here.
    void supply(IvraManagerServices& listener);

    // A direct-mode session on a socket, keyed or (key null) unencrypted.
    IvraSessionInstance* createInstance(int socket, const uint8_t* sessionKey);
    // A direct-mode session on the accessory link.
    IvraSessionInstance* createAndroidInstance();

    IvraUSB& usb() { return m_usb; }
    const IvraInstanceServices& services() const { return m_services; }

private:
    IvraUSB m_usb;
    IvraInstanceServices m_services;
};
