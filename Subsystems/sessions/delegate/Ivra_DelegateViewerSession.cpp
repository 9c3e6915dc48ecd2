#include "Subsystems/sessions/delegate/Ivra_DelegateViewerSession.h"

#include "Subsystems/protocol/Ivra_RDPClientConnection.h"
#include "Subsystems/sessions/delegate/Ivra_MainAppConnectionDelegate.h"

using namespace Ivra::Video::Viewer;

Ivra_DelegateViewerSession::Ivra_DelegateViewerSession(Ivra_MainAppConnectionDelegate& delegate)
    : m_delegate(delegate), m_pen(delegate) {}

void Ivra_DelegateViewerSession::sendPointerEvent(uint32_t touchType, uint32_t buttonType, double x, double y,
                                                  uint32_t, uint32_t tapCount) {
    m_delegate.sendPointerEvent(touchType, buttonType, x, y, tapCount, 0);
}

void Ivra_DelegateViewerSession::sendKeyEvent(uint8_t specialKey, const std::string& text, uint8_t flags) {
    m_delegate.sendKeyEvent(specialKey, text, flags);
}

void Ivra_DelegateViewerSession::handlePenEvent(uint32_t action, bool barrel, double x, double y, uint32_t pressure,
                                                int32_t tiltX, int32_t tiltY, bool hover, int32_t curve) {
    m_pen.handlePointerEvent(action, barrel, x, y, double(pressure), tiltX, tiltY, hover, curve);
}

void Ivra_DelegateViewerSession::sendStylusEvent(uint32_t phase, uint32_t buttons, double x, double y,
                                                 double pressure, double azimuth, double altitude) {
    m_delegate.sendStylusEvent(phase, buttons, x, y, pressure, azimuth, altitude);
}

void Ivra_DelegateViewerSession::PenCapture::sendPen(uint32_t phase, uint32_t buttons, double x, double y,
                                                     double pressure, double azimuth, double altitude) {
    m_delegate.sendStylusEvent(phase, buttons, x, y, pressure, azimuth, altitude);
}

void Ivra_DelegateViewerSession::closeConnection() { m_delegate.closeConnectionSoon(); }

void Ivra_DelegateViewerSession::sendExtendModifyRequest(int32_t, int32_t) { m_delegate.sendExtendModifyRequest(); }

bool Ivra_DelegateViewerSession::isViewerConnectedOrConnecting() { return m_delegate.isConnectionActive(); }

int32_t Ivra_DelegateViewerSession::viewerMode() {
    const auto c = m_delegate.getClientConnection();
    if (!c || c->m_IsClosing.load()) return 0;
    const uint32_t type = c->m_ClientType.load();
    return type == 1 ? 1 : type == 2 ? 2 : 0;
}

bool Ivra_DelegateViewerSession::isViewerClosing() {
    const auto c = m_delegate.getClientConnection();
    return m_delegate.isStopping() || !c || c->m_IsClosing.load();
}

bool Ivra_DelegateViewerSession::isRelayed() {
    const auto c = m_delegate.getClientConnection();
    return c && c->m_IsRelayed;
}

bool Ivra_DelegateViewerSession::viewerOrientation(int32_t& orientation) {
    orientation = 0;
    return false;  // the connection reports none of its own
}

bool Ivra_DelegateViewerSession::remoteSupports(uint32_t feature) {
    const auto c = m_delegate.getClientConnection();
    if (!c) return false;
    switch (feature) {
    case kFeatureSupportsHiDPI: return c->m_FeatureListSent.load() && c->m_HiDPIEnabled.load();
    case kFeatureRequiresFakePortrait: return c->m_PeerRequiresFakePortrait.load();
    case kFeatureSupportsCursorPackets: return c->m_PeerSupportsCursorPackets.load();
    case kFeatureSupportsMirroredScreenSwitching: return c->m_PeerSupportsMirroredScreenSwitching.load();
    case kFeatureSupportsKeyUpEvents: return c->m_PeerSupportsKeyUpEvents.load();
    case kFeatureSupportsCtrlAltDel: return c->m_PeerSupportsCtrlAltDel.load();
    case kFeatureSupportsIndependentSpecialKeys: return c->m_PeerSupportsIndependentSpecialKeys.load();
    default: return false;
    }
}

uint32_t Ivra_DelegateViewerSession::getRemoteClientType() {
    const auto c = m_delegate.getClientConnection();
    return c ? uint32_t(c->m_PeerClientType.load()) : 0;
}

bool Ivra_DelegateViewerSession::streamSize(int32_t& width, int32_t& height) {
    return m_delegate.decodedStreamSize(width, height);
}
