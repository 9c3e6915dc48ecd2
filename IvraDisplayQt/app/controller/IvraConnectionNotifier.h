// Balloon messages from the notification-area icon when a device connects or is about to, and the count
// of connections over all runs ("NumberOfTimesConnectedCount"). Engine threads call in; each notice runs on
// the GUI thread (through the relay), one after the other.
#pragma once

#include "IvraDisplayQt/app/controller/IvraControllerPorts.h"
#include "IvraDisplayQt/app/controller/IvraEventRelay.h"

#include <QString>

#include <cstdint>

class IvraSettingsStore;

namespace IvraController {

class ConnectionNotifier {
public:
    static constexpr int kBalloonMs = 10000;
    static constexpr int64_t kUsbDebuggingRepeatMs = 300000;

    ConnectionNotifier(IvraSettingsStore& settings, SharedState& state, TrayPort& tray, ClockPort& clock,
                       EventRelay& relay);

    // Any thread.
    void newAppleUSBConnection();
    void newAndroidUSBConnection();
    void newNetworkConnection();
    void rdpStarted();
    void connectingTo(const QString& deviceName);
    void androidUSBDebuggingDisabled();

    int numberOfTimesConnected() const { return m_numberOfTimesConnected; }

private:
    void counting(const QString& text);  // GUI thread
    void show(const QString& text);

    IvraSettingsStore& m_settings;
    SharedState& m_state;
    TrayPort& m_tray;
    ClockPort& m_clock;
    EventRelay& m_relay;
    int m_numberOfTimesConnected = 0;
    bool m_usbDebuggingShown = false;
    int64_t m_lastUsbDebuggingNotice = 0;
};

}  // namespace IvraController
