// The engine's connection events on their way to the interface. Engine threads call the send methods
// (each logs its name and posts); the responses run on the GUI thread, in the order the events were sent,
// and turn them into what the interface shows. No engine thread touches the interface.
#pragma once

#include "IvraDisplayQt/app/controller/IvraControllerPorts.h"
#include "IvraDisplayQt/app/controller/IvraEventRelay.h"
#include "Subsystems/IvraUI/UiSignals.h"

#include <QString>

class IvraSettingsStore;
struct IvraConnectionStatistics;

namespace IvraController {

class ConnectedControls;
class ViewerGlue;

class ConnectionEvents {
public:
    static constexpr int kDeviceListResendMs = 3000;
    // A device list that came before the session manager was ready to send is tried again this often.
    static constexpr int kDeviceListRetryMs = 1000;
    static constexpr int kDeviceListRetries = 30;

    ConnectionEvents(UiSignals& ui, IvraSettingsStore& settings, EnginePort& engine, SharedState& state,
                     ConnectedControls& controls, ViewerGlue& viewer, MessagePort& messages, LockFlagsPort& lock,
                     ClockPort& clock, EventRelay& relay);

    // Send methods: any thread; each logs and posts its response.
    void sendDisplayStarted(int orientation, const QString& connectionId);
    void sendDisplayDisconnected(const QString& connectionId, bool connectionEnding);
    void sendDeviceConnected(const QString& connectionId);
    void sendDeviceDisconnected(const QString& connectionId);
    void sendDeviceConnectionErrorOccured();
    void sendConnectFailed();
    void sendChangeInSeenDevice();
    void sendDevicesUpdated();
    void sendHaveScreenFrames();
    void sendDesktopConnectError(const QString& text);
    void sendDesktopConnectSuccessful(const QString& connectionId);
    void sendDesktopConnectionClosed(const QString& connectionId);
    void sendRDPStartStream(const QString& connectionId);
    void sendRDPStopStream(const QString& connectionId);
    void sendUpdateConnectedControls(const QString& connectionId);
    void sendReportScreens(const QList<UiSignals::ScreenChoice>& screens, const QString& connectionId);
    void sendScreenOrientationChanged(int orientation);
    // A session's statistics record (its statistics thread, once a second).
    void sendConnectionStatistics(const IvraConnectionStatistics& statistics, const QString& connectionId);

    // Responses (GUI thread).
    void triggerDisplayStarted(int orientation, const QString& connectionId);
    void triggerDisplayEnded(const QString& connectionId = QString(), bool connectionEnding = true);
    void deviceConnectedResponse(const QString& connectionId);
    void deviceDisconnectedResponse(const QString& connectionId);
    void connectFailedResponse();
    void updateSeenDeviceList();
    void updateRDPDeviceList();
    void handleIsDeviceDialogOpen(bool open);
    void rdpStartStream(const QString& connectionId);
    void rdpStopStream(const QString& connectionId);
    void goToScreenChoice(const QList<UiSignals::ScreenChoice>& screens, const QString& connectionId);
    // The record on the connection's card; a direct session's route and device are told here.
    void connectionStatistics(UiSignals::ConnectionStatistics statistics, const QString& connectionId);

    // The connection's route and peer as texts for the interface and the statistics.
    void describeConnection(const QString& connectionId, QString& connectionType, QString& deviceType);

    bool remoteStreamStarted() const { return m_remoteStreamStarted; }
    bool configurationMirrored() const { return m_configurationMirrored; }

private:
    UiSignals& m_ui;
    IvraSettingsStore& m_settings;
    EnginePort& m_engine;
    SharedState& m_state;
    ConnectedControls& m_controls;
    ViewerGlue& m_viewer;
    MessagePort& m_messages;
    LockFlagsPort& m_lock;
    ClockPort& m_clock;
    EventRelay& m_relay;
    bool m_remoteStreamStarted = false;
    bool m_configurationMirrored = false;
    bool m_showingFailure = false;
    int m_deviceListRetries = 0;
    bool m_deviceListRetryPending = false;
};

}  // namespace IvraController
