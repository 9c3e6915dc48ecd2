#include "Subsystems/sessions/direct/IvraInstanceVideoSession.h"

#include "Subsystems/sessions/direct/IvraDirect.h"
#include "Subsystems/sessions/direct/IvraInstance.h"

bool IvraInstanceVideoSession::isActiveWithDisplay() { return IvraInstance::isActiveWithDisplay(&m_instance); }
bool IvraInstanceVideoSession::isActiveDirectSession() { return IvraInstance::isActiveDirectSession(&m_instance); }
bool IvraInstanceVideoSession::isActiveRDPSession() { return IvraInstance::isActiveRDPSession(&m_instance); }
bool IvraInstanceVideoSession::isPaused() { return m_instance.isOutputPaused(); }

int32_t IvraInstanceVideoSession::sendDirectFrame(uint8_t* packet, int32_t length) {
    if (!IvraInstance::isActiveDirectSession(&m_instance) || !m_instance.link()) return -1;
    return m_instance.link()->sendFrame(packet, length);
}

