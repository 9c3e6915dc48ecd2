#include "IvraDisplayQt/app/controller/IvraConnectionNotifier.h"

#include "IvraDisplayQt/app/controller/IvraControllerValues.h"
#include "Subsystems/utility/IvraSettingsStore.h"
#include "Subsystems/utility/Ivra_Log.h"

#include <QCoreApplication>

#include <limits>

namespace IvraController {
namespace {
const Ivra::Logger::UnitLog s_log{L"ivqt"};
QString tr(const char* text) { return QCoreApplication::translate("IvraDisplayQt", text); }
}  // namespace

ConnectionNotifier::ConnectionNotifier(IvraSettingsStore& settings, SharedState& state, TrayPort& tray,
                                       ClockPort& clock, EventRelay& relay)
    : m_settings(settings), m_state(state), m_tray(tray), m_clock(clock), m_relay(relay) {}

void ConnectionNotifier::show(const QString& text) {
    if (m_state.showConnectionNotifications.load()) m_tray.showBalloon(QStringLiteral("Ivra Display"), text, kBalloonMs);
}

void ConnectionNotifier::counting(const QString& text) {
    show(text);
    const int count = ReadIntInRange(m_settings, QStringLiteral("NumberOfTimesConnectedCount"), 0,
                                     std::numeric_limits<int>::max() - 1, 0) + 1;
    s_log.Detailed("NumberOfTimesConnectedCount %d", count);
    m_settings.setValue(IvraSettingsStore::MainStore, QStringLiteral("NumberOfTimesConnectedCount"), count);
    m_numberOfTimesConnected = count;
}

void ConnectionNotifier::newAppleUSBConnection() {
    m_relay.post([this] { counting(tr("New Connection:  An iOS device (iPad or iPhone) has connected through USB.")); });
}

void ConnectionNotifier::newAndroidUSBConnection() {
    m_relay.post([this] { counting(tr("New Connection:  An Android device has connected through USB.")); });
}

void ConnectionNotifier::newNetworkConnection() {
    m_relay.post([this] { counting(tr("New Connection:  A device has connected through wi-fi or local network.")); });
}

void ConnectionNotifier::rdpStarted() {
    m_relay.post([this] { counting(tr("A remote desktop connection has been started.")); });
}

void ConnectionNotifier::connectingTo(const QString& deviceName) {
    // The name comes from the device's announcement: plain text, escaped for the notification service,
    // which reads markup in a balloon's text.
    const QString name = PlainText(deviceName).toHtmlEscaped();
    m_relay.post([this, name] { counting(tr("Connecting to ") + name); });
}

void ConnectionNotifier::androidUSBDebuggingDisabled() {
    m_relay.post([this] {
        if (!m_state.showConnectionNotifications.load()) return;
        const int64_t now = m_clock.nowMs();
        // The first notice of a run is always shown (the clock may have started less than the repeat time ago).
        if (m_usbDebuggingShown && now - m_lastUsbDebuggingNotice <= kUsbDebuggingRepeatMs) return;
        show(tr("Unable to connect to Android device.  Please enable USB debugging on your Android to connect."));
        m_usbDebuggingShown = true;
        m_lastUsbDebuggingNotice = now;
    });
}

}  // namespace IvraController
