// Fit to screen: while this PC views another PC's desktop in mirror mode, the host can stream at the size
// of the viewer window ("IvraFitScreen"). This follows the window's resizes and full-screen changes while
// the choice is on, and shows the viewer's fit-screen overlay while a change is under way; the overlay goes
// 4000 ms after the last change.
//
// GUI thread only, except overlayVisible(), which moves itself there.
#pragma once

#include "IvraDisplayQt/app/controller/IvraControllerPorts.h"
#include "IvraDisplayQt/app/controller/IvraViewerGlue.h"

#include <QObject>
#include <QString>

#include <cstdint>

class IvraSettingsStore;

namespace IvraController {

// The viewer window's fit-screen overlay.
class OverlayPort {
public:
    virtual ~OverlayPort() = default;
    virtual void setFitScreenOverlay(bool visible) = 0;
};

class FitScreen : public QObject, public ViewerWindowListener {
public:
    static constexpr int kOverlayHideMs = 4000;

    FitScreen(IvraSettingsStore& settings, EnginePort& engine, ViewerGlue& viewer, OverlayPort& overlay,
              ClockPort& clock, QObject* parent = nullptr);

    // The interface's choice for a connection.
    void fitToScreen(bool enabled, const QString& connectionId);
    void requestChangeToFitScreen();
    // The viewer window's signals.
    void userResizeFinished();
    void fullscreenChanged();
    void viewWindowStarted() override;
    void viewWindowResized() override { userResizeFinished(); }
    void viewWindowFullscreenChanged() override { fullscreenChanged(); }
    // Any thread.
    void overlayVisible(bool visible);
    // The viewer asks whether to scale its frames to the window.
    bool isFitScreenEnabled();

    // Whether the window's resizes are being followed.
    bool following() const { return m_following; }

private:
    void setMirrorMatchingSize();
    void setOverlay(bool visible);
    bool fitSetting();

    IvraSettingsStore& m_settings;
    EnginePort& m_engine;
    ViewerGlue& m_viewer;
    OverlayPort& m_overlay;
    ClockPort& m_clock;
    bool m_following = false;
    bool m_waitingForWindow = false;
    uint64_t m_hideGeneration = 0;
};

}  // namespace IvraController
