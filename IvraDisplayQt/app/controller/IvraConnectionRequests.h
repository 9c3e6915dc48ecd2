// The interface's connection requests: start a connection in one of five kinds (wireless direct mode,
// mirror, extend, file transfer, keyboard-and-mouse sharing), switch a viewer connection between mirror and
// extend, the display choice of a mirror, the per-connection settings (resolution, frame rate, keyboard-
// and-mouse direction, display performance, DPI scaling, orientation cue), close and cancel.
//
// Outgoing connections start one at a time on the "Start Client Connection" thread; a request while one
// starts is refused and changes nothing. A request that names a connection that does not exist does
// nothing (the direct-mode connection has the empty id).
#pragma once

#include "IvraDisplayQt/app/controller/IvraControllerPorts.h"
#include "Subsystems/IvraUI/UiSignals.h"
#include "Subsystems/utility/Ivra_Thread.h"

#include <QObject>
#include <QString>

class IvraSettingsStore;

namespace IvraController {

class ConnectedControls;
class ViewerGlue;

class ConnectionRequests : public QObject {
public:
    ConnectionRequests(UiSignals& ui, IvraSettingsStore& settings, EnginePort& engine, SharedState& state,
                       ConnectedControls& controls, ViewerGlue& viewer, Ivra::Utility::Ivra_Thread& startClientThread,
                       QObject* parent = nullptr);

    // Connects the requests of the interface to this object (GUI thread).
    void connectRequests();

    // Starts. False when the request was refused (worker busy, no device, policy).
    bool startMorvaConnection(const UiSignals::DeviceDetails& device);
    bool startClientConnection(const UiSignals::DeviceDetails& device, RequestKind kind);
    void modifyToMirror();
    void modifyToExtend();

    // Display choice of a mirror and the questions about it.
    void selectDisplayToMirror(int displayId);
    void mirroredDisplayChange(int displayId);
    void mirroredDisplayQuery();
    void requestDisplayList();
    void queryMirroredSwitchingScreensEnabled();

    // Per-connection settings.
    void resolutionChanged(int index, const QString& text, const QString& connectionId);
    void frameRateChanged(int index, const QString& connectionId);
    void kmsDirectionChanged(int index, const QString& connectionId);
    void displayPerformanceChanged(int index, const QString& connectionId);
    void dpiScalingChanged(int value, int index, const QString& connectionId);
    void showMonitorOrientationAnimation(const QString& connectionId);

    // Close and cancel.
    void closeConnection(const QString& connectionId);
    void cancelConnectionStart(const QString& connectionId);
    void closeDesktopConnectionClicked(const QString& connectionId);
    void disconnectClicked(const QString& connectionId);

    // The encoder quality of a display-performance index (0 67, 1 33, 2 100; any other 0).
    static int qualityToEncoderQuality(int index);

    // The name shown while the connection starts (the device's nickname, else its name).
    QString connectingDeviceName() const { return m_connectingDeviceName; }

private:
    // A connection the id names: the direct-mode one (empty id) or one the engine knows.
    bool known(const QString& connectionId, ConnectionState& c);
    bool sessionManagerAlive();
    void endStartingState(const QString& connectionId);

    UiSignals& m_ui;
    IvraSettingsStore& m_settings;
    EnginePort& m_engine;
    SharedState& m_state;
    ConnectedControls& m_controls;
    ViewerGlue& m_viewer;
    Ivra::Utility::Ivra_Thread& m_thread;
    QString m_connectingDeviceName;
};

}  // namespace IvraController
