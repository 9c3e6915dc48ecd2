#include "Subsystems/IvraVideo/Viewer/DesktopViewerController.h"

#include <QAbstractVideoSurface>
#include <QEvent>

#include <cmath>

DesktopViewerController::DesktopViewerController(QObject* parent) : QObject(parent) {}

DesktopViewerController::~DesktopViewerController() {
    if (m_videoSurface) m_videoSurface->stop();
}

void DesktopViewerController::setVideoSurface(QAbstractVideoSurface* surface) {
    if (surface == m_videoSurface) return;
    if (m_videoSurface) m_videoSurface->stop();
    m_videoSurface = surface;
    emit signalVideoSurfaceChanged();
}

#define IVRA_CONTROLLER_SETTER(name, member, signal)   \
    void DesktopViewerController::name(decltype(member) v) { \
        if (member == v) return;                        \
        member = v;                                     \
        emit signal(v);                                 \
    }

void DesktopViewerController::setCursorImage(const QString& v) {
    if (m_cursorImage == v) return;
    m_cursorImage = v;
    emit cursorImageChanged(v);
}
void DesktopViewerController::setCursorX(float v) {
    if (m_cursorX == v && !std::isnan(v)) return;
    m_cursorX = v;
    emit cursorXChanged(v);
}
void DesktopViewerController::setCursorY(float v) {
    if (m_cursorY == v && !std::isnan(v)) return;
    m_cursorY = v;
    emit cursorYChanged(v);
}
IVRA_CONTROLLER_SETTER(setDrawCursor, m_drawCursor, drawCursorChanged)
IVRA_CONTROLLER_SETTER(setLocalCursorIsOutsideImageBounds, m_localCursorIsOutsideImageBounds,
                       localCursorIsOutsideImageBoundsChanged)
IVRA_CONTROLLER_SETTER(setSecureDesktopLockVisible, m_secureDesktopLockVisible, secureDesktopLockVisibleChanged)
IVRA_CONTROLLER_SETTER(setDisplayOrientation, m_displayOrientation, displayOrientationChanged)
IVRA_CONTROLLER_SETTER(setViewerInFakePortraitOrientation, m_viewerInFakePortraitOrientation,
                       viewerInFakePortraitOrientationChanged)
IVRA_CONTROLLER_SETTER(setFitScreenOverlayVisible, m_fitScreenOverlayVisible, fitScreenOverlayVisibleChanged)
#undef IVRA_CONTROLLER_SETTER

void DesktopViewerController::setWindowMenu(bool visible, const QVariantList& items, int index) {
    if (visible == m_windowMenuVisible && items == m_windowMenuItems && index == m_windowMenuIndex) return;
    m_windowMenuVisible = visible;
    m_windowMenuItems = items;
    m_windowMenuIndex = index;
    emit windowMenuChanged();
}

bool DesktopViewerController::eventFilter(QObject* watched, QEvent* event) {
    if (m_eventCallback) m_eventCallback(watched, event);
    switch (event->type()) {
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
        return true;
    default:
        return QObject::eventFilter(watched, event);
    }
}

bool DesktopViewerController::nativeEventFilter(const QByteArray& eventType, void* message, long* result) {
    return m_nativeEventCallback ? m_nativeEventCallback(eventType, message, result) : false;
}
