#include "IvraDisplayQt/app/IvraViewerPorts.h"

#include <QImage>
#include <QQuickWindow>

#include "Subsystems/IvraUI/UiSignals.h"
#include "Subsystems/IvraVideo/Viewer/Ivra_DesktopViewer.h"
#include "Subsystems/IvraVideo/Viewer/Ivra_QtDesktopViewerQML.h"
#include "Subsystems/IvraVideo/Viewer/Ivra_VideoDecodePipeline.h"
#include "Subsystems/sessions/delegate/Ivra_MainAppConnectionDelegate.h"
#include "Subsystems/sessions/delegate/Ivra_MainAppConnectionDelegate_rdp.h"
#include "Subsystems/sessions/rdp/IvraRDP.h"
#include "Subsystems/utility/IvraSettingsStore.h"
#include "Subsystems/utility/Ivra_Log.h"

namespace {
const Ivra::Logger::UnitLog s_log{L"ivqt"};

Ivra_MainAppRDPSession* Primary(IvraRDP* rdp) {
    return rdp ? dynamic_cast<Ivra_MainAppRDPSession*>(rdp->primaryDelegate()) : nullptr;
}
}  // namespace

IvraViewerPorts::IvraViewerPorts(IvraSettingsStore& settings, std::function<IvraRDP*()> sessionManager)
    : m_settings(settings), m_sessionManager(std::move(sessionManager)) {
    m_factory = std::make_unique<IvraQtViewerFactory>(*this, *this, *this);
}

IvraViewerPorts::~IvraViewerPorts() = default;

void IvraViewerPorts::getDesktopViewerSize(int32_t& width, int32_t& height) {
    width = height = 0;
    m_factory->withCurrentWindow([&](IvraQtViewerWindow* w) {
        if (!w) return;
        width = w->viewer().GetWidth();
        height = w->viewer().GetHeight();
    });
}

void IvraViewerPorts::presentDesktopViewerFrame(QImage* image) {
    bool presented = false;
    m_factory->withCurrentWindow([&](IvraQtViewerWindow* w) {
        if (!w) return;
        w->viewer().PresentImage(image);
        presented = true;
    });
    if (!presented) delete image;
}

bool IvraViewerPorts::isFitScreenEnabled() {
    return m_settings.value(IvraSettingsStore::MainStore, QStringLiteral("IvraFitToScreen"), 0).toInt() != 0;
}

void IvraViewerPorts::ReportGenericAnalyticEvent(const std::string& event) { s_log.Detailed("analytic event: %s", event.c_str()); }

std::string IvraViewerPorts::settingValue(const std::string& key) {
    return m_settings.value(IvraSettingsStore::MainStore, QString::fromStdString(key), QString()).toString().toStdString();
}

void IvraViewerPorts::setSettingValue(const std::string& key, const std::string& value) {
    m_settings.setValue(IvraSettingsStore::MainStore, QString::fromStdString(key), QString::fromStdString(value));
}

void IvraViewerPorts::sendPointerEvent(uint32_t touchType, uint32_t buttonType, double x, double y, uint32_t,
                                       uint32_t tapCount) {
    if (IvraRDP* rdp = m_sessionManager()) rdp->sendPointerEvent(touchType, buttonType, x, y, tapCount, 0);
}

void IvraViewerPorts::sendKeyEvent(uint8_t specialKey, const std::string& text, uint8_t flags) {
    if (IvraRDP* rdp = m_sessionManager()) rdp->sendKeyEvent(specialKey, text, flags);
}

void IvraViewerPorts::sendStylusEvent(uint32_t phase, uint32_t buttons, double x, double y, double pressure,
                                      double azimuth, double altitude) {
    if (IvraRDP* rdp = m_sessionManager()) rdp->sendStylusEvent(phase, buttons, x, y, pressure, azimuth, altitude);
}

void IvraViewerPorts::closeConnection() {
    if (IvraRDP* rdp = m_sessionManager()) rdp->closeConnection();
}

void IvraViewerPorts::sendExtendModifyRequest(int32_t width, int32_t height) {
    if (IvraRDP* rdp = m_sessionManager()) rdp->sendExtendModifyRequest(width, height);
}

bool IvraViewerPorts::isViewerConnectedOrConnecting() {
    IvraRDP* rdp = m_sessionManager();
    return rdp && rdp->isViewerConnectionActive();
}

int32_t IvraViewerPorts::viewerMode() {
    IvraRDP* rdp = m_sessionManager();
    if (!rdp || !rdp->isViewerConnectionActive()) return 0;
    return rdp->isViewerMirroring() ? 1 : 2;
}

bool IvraViewerPorts::isViewerClosing() {
    Ivra_MainAppRDPSession* s = Primary(m_sessionManager());
    return s && s->delegate().isStopping();
}

bool IvraViewerPorts::isRelayed() {
    IvraRDP* rdp = m_sessionManager();
    return rdp && rdp->isProxyConnection();
}

bool IvraViewerPorts::viewerOrientation(int32_t& orientation) {
    orientation = 0;
    return false;
}

bool IvraViewerPorts::remoteSupports(uint32_t feature) {
    Ivra_MainAppRDPSession* s = Primary(m_sessionManager());
    if (!s) return false;
    switch (feature) {
    case Ivra::Video::Viewer::kFeatureSupportsCursorPackets: return s->remoteSupportsCursorPackets();
    case Ivra::Video::Viewer::kFeatureSupportsKeyUpEvents: return s->remoteSupportsKeyUpEvents();
    case Ivra::Video::Viewer::kFeatureSupportsIndependentSpecialKeys: return s->remoteSupportsIndependentSpecialKeys();
    case Ivra::Video::Viewer::kFeatureSupportsMirroredScreenSwitching: return s->remoteSupportsMirroredScreenSwitching();
    default: return false;
    }
}

bool IvraViewerPorts::streamSize(int32_t& width, int32_t& height) {
    bool known = false;
    m_factory->withCurrentWindow([&](IvraQtViewerWindow* w) {
        auto* p = w ? w->pipeline() : nullptr;
        if (!p) return;
        width = p->GetWidth();
        height = p->GetHeight();
        known = width > 0;
    });
    return known;
}

void IvraViewerPorts::toUI_showProtectedContentDialog(int32_t screenIndex) {
    emit UiSignals::instance()->toUI_showProtectedContentDialog(screenIndex);
}
void IvraViewerPorts::queryMirroredDisplay() { emit UiSignals::instance()->queryMirroredDisplay(); }
void IvraViewerPorts::requestDisplayList() { emit UiSignals::instance()->requestDisplayList(); }
void IvraViewerPorts::toUI_showMirrorDisplaySelectionDialog() {
    emit UiSignals::instance()->toUI_showMirrorDisplaySelectionDialog();
}
