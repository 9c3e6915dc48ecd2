#include "Subsystems/sessions/direct/IvraDirectSessions.h"

IvraDirectSessions::IvraDirectSessions(const IvraInstanceServices& services, Platform::usb::Backend* usbBackend)
    : m_usb(usbBackend), m_services(services) {
    m_services.usb = &m_usb;
}

void IvraDirectSessions::supply(IvraManagerServices& listener) {
    listener.createUSB = [this]() -> IvraUSBInterface* { return &m_usb; };
    listener.createInstance = [this](int socket, const uint8_t* key) { return createInstance(socket, key); };
    listener.createAndroidInstance = [this]() { return createAndroidInstance(); };
}

IvraSessionInstance* IvraDirectSessions::createInstance(int socket, const uint8_t* sessionKey) {
    return sessionKey ? new IvraInstance(m_services, socket, sessionKey) : new IvraInstance(m_services, socket);
}

// Socket 0 marks the accessory link: the session's link reads and writes through the USB object.
IvraSessionInstance* IvraDirectSessions::createAndroidInstance() { return new IvraInstance(m_services, 0); }
