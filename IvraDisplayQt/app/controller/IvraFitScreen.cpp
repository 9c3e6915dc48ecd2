#include "IvraDisplayQt/app/controller/IvraFitScreen.h"

#include "IvraDisplayQt/app/controller/IvraControllerValues.h"
#include "Subsystems/IvraVideo/Viewer/Ivra_DesktopViewer.h"
#include "Subsystems/protocol/Ivra_RDSProtocol.h"
#include "Subsystems/utility/IvraSettingsStore.h"
#include "Subsystems/utility/Ivra_Log.h"

#include <QMetaObject>
#include <QThread>

namespace IvraController {
namespace {
const Ivra::Logger::UnitLog s_log{L"ivqt"};
const QString kFitKey = QStringLiteral("IvraFitScreen");
using namespace Ivra::Protocol::RDS;
}  // namespace

FitScreen::FitScreen(IvraSettingsStore& settings, EnginePort& engine, ViewerGlue& viewer, OverlayPort& overlay,
                     ClockPort& clock, QObject* parent)
    : QObject(parent), m_settings(settings), m_engine(engine), m_viewer(viewer), m_overlay(overlay), m_clock(clock) {}

bool FitScreen::fitSetting() { return ReadBool(m_settings, kFitKey, false); }

void FitScreen::fitToScreen(bool enabled, const QString& connectionId) {
    s_log.Normal("handleFitToScreen");
    if (!m_engine.sessionManagerExists()) {
        s_log.Normal("IvraRDP is nullptr");
        return;
    }
    if (!m_engine.connection(connectionId).session) {
        s_log.Normal("IvraDisplayQt::handleFitToScreen: Cannot fit to screen, rdpConnection is nullptr");
        return;
    }
    m_settings.setValue(IvraSettingsStore::MainStore, kFitKey, enabled);
    if (enabled) {
        overlayVisible(true);
        m_following = true;
        requestChangeToFitScreen();
    } else {
        m_following = false;
        m_waitingForWindow = false;
        m_engine.sendFitScreenChange(false);
    }
}

void FitScreen::requestChangeToFitScreen() {
    s_log.Normal("requestChangeToFitScreen");
    if (!m_engine.sessionManagerExists()) {
        s_log.Detailed("IvraRDP is nullptr");
        return;
    }
    if (!m_engine.primarySessionExists()) {
        s_log.Detailed("IvraDisplayQt::requestChangeToFitScreen: Cannot fit to screen, rdpConnection is nullptr");
        return;
    }
    int w = 0, h = 0;
    m_viewer.viewerSize(w, h);
    if (w > 0 && h > 0) {
        m_waitingForWindow = false;
        m_engine.setConnectionScreenSize(w, h);
        m_engine.sendPrimaryPacket(IvraRDSDisplayExtendType, IvraRDSDisplayExtendAddSubtype);
        m_engine.sendFitScreenChange(true);
        overlayVisible(false);
        return;
    }
    // The window has no size yet: once it starts (at most once per request).
    m_waitingForWindow = true;
}

void FitScreen::viewWindowStarted() {
    if (!m_waitingForWindow) return;
    m_waitingForWindow = false;
    setMirrorMatchingSize();
    if (m_engine.primarySessionExists()) {
        m_engine.sendPrimaryPacket(IvraRDSDisplayExtendType, IvraRDSDisplayExtendAddSubtype);
        m_engine.sendFitScreenChange(true);
    }
    overlayVisible(false);
}

void FitScreen::userResizeFinished() {
    s_log.Normal("Update mirror matching width and height");
    if (!m_following || !m_engine.sessionManagerExists() || !m_engine.primarySessionExists() || !fitSetting()) return;
    setMirrorMatchingSize();
    overlayVisible(true);
    m_engine.sendPrimaryPacket(IvraRDSDisplayMirrorType, IvraRDSDisplayMirrorMirrorMatchingResizeSubtype);
    overlayVisible(false);
}

void FitScreen::fullscreenChanged() {
    s_log.Normal("updateMirrorMatchingFullScreen");
    bool haveViewer = m_viewer.withViewer([](Ivra::Video::Viewer::Ivra_DesktopViewer&) {});
    if (!m_following || !haveViewer || !m_engine.sessionManagerExists() || !m_engine.primarySessionExists() ||
        !fitSetting())
        return;
    overlayVisible(true);
    userResizeFinished();
}

void FitScreen::setMirrorMatchingSize() {
    s_log.Normal("setMirrorMatchingSize");
    if (!m_engine.sessionManagerExists()) {
        s_log.Normal("setMirrorMatchingSize exit. IvraRDP is nullptr");
        return;
    }
    if (!m_engine.primarySessionExists()) {
        s_log.Normal("setMirrorMatchingSize exit. Ivra_MainAppConnectionDelegate is nullptr");
        return;
    }
    int w = 0, h = 0;
    m_viewer.viewerSize(w, h);
    m_engine.setConnectionScreenSize(w, h);
}

void FitScreen::overlayVisible(bool visible) {
    s_log.Normal("setFitScreenOverlayVisible");
    if (QThread::currentThread() == thread()) {
        setOverlay(visible);
        return;
    }
    QMetaObject::invokeMethod(this, [this, visible] { setOverlay(visible); }, Qt::QueuedConnection);
}

void FitScreen::setOverlay(bool visible) {
    s_log.Normal("setOverlayVisible");
    const bool haveViewer = m_viewer.withViewer([](Ivra::Video::Viewer::Ivra_DesktopViewer&) {});
    if (!haveViewer) return;
    // Each change restarts the hide delay: the overlay goes kOverlayHideMs after the last one.
    const uint64_t generation = ++m_hideGeneration;
    if (visible) {
        m_overlay.setFitScreenOverlay(true);
        return;
    }
    m_clock.after(kOverlayHideMs, [this, generation] {
        if (generation != m_hideGeneration) return;
        if (m_viewer.withViewer([](Ivra::Video::Viewer::Ivra_DesktopViewer&) {})) m_overlay.setFitScreenOverlay(false);
    });
}

bool FitScreen::isFitScreenEnabled() { return m_engine.sessionManagerExists() && fitSetting() && m_engine.viewerMirroring(); }

}  // namespace IvraController
