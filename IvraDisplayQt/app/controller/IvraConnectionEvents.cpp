#include "IvraDisplayQt/app/controller/IvraConnectionEvents.h"

#include "IvraDisplayQt/app/controller/IvraConnectedControls.h"
#include "IvraDisplayQt/app/controller/IvraControllerValues.h"
#include "IvraDisplayQt/app/controller/IvraViewerGlue.h"
#include "Subsystems/protocol/Ivra_RDSProtocol.h"
#include "Subsystems/sessions/direct/IvraSessionNotices.h"
#include "Subsystems/utility/IvraSettingsStore.h"
#include "Subsystems/utility/Ivra_Log.h"

#include <QCoreApplication>

namespace IvraController {
namespace {
const Ivra::Logger::UnitLog s_log{L"ivqt"};
QString tr(const char* text) { return QCoreApplication::translate("IvraDisplayQt", text); }
}  // namespace

ConnectionEvents::ConnectionEvents(UiSignals& ui, IvraSettingsStore& settings, EnginePort& engine, SharedState& state,
                                   ConnectedControls& controls, ViewerGlue& viewer, MessagePort& messages,
                                   LockFlagsPort& lock, ClockPort& clock, EventRelay& relay)
    : m_ui(ui), m_settings(settings), m_engine(engine), m_state(state), m_controls(controls), m_viewer(viewer),
      m_messages(messages), m_lock(lock), m_clock(clock), m_relay(relay) {}

// Send methods (engine threads) --------------------------------------------------------------------------

void ConnectionEvents::sendDisplayStarted(int orientation, const QString& id) {
    m_relay.post([this, orientation, id] { triggerDisplayStarted(orientation, id); });
}
void ConnectionEvents::sendDisplayDisconnected(const QString& id, bool ending) {
    m_relay.post([this, id, ending] { triggerDisplayEnded(id, ending); });
}
void ConnectionEvents::sendDeviceConnected(const QString& id) {
    s_log.Normal("sendDeviceConnected");
    m_relay.post([this, id] { deviceConnectedResponse(id); });
}
void ConnectionEvents::sendDeviceDisconnected(const QString& id) {
    s_log.Normal("sendDeviceDisconnected");
    m_relay.post([this, id] { deviceDisconnectedResponse(id); });
}
void ConnectionEvents::sendDeviceConnectionErrorOccured() { s_log.Normal("sendDeviceConnectionErrorOccured"); }
void ConnectionEvents::sendConnectFailed() {
    s_log.Normal("sendConnectFailed");
    m_relay.post([this] { connectFailedResponse(); });
}
void ConnectionEvents::sendChangeInSeenDevice() {
    s_log.Normal("sendChangeInSeenDevice");
    m_relay.post([this] { updateSeenDeviceList(); });
}
void ConnectionEvents::sendDevicesUpdated() {
    m_relay.post([this] { updateRDPDeviceList(); });
}
void ConnectionEvents::sendHaveScreenFrames() {
    m_relay.post([this] { m_viewer.showDesktopViewerWindow(); });
}
void ConnectionEvents::sendDesktopConnectError(const QString& text) {
    m_relay.post([this, text] { m_viewer.desktopConnectError(text); });
}
void ConnectionEvents::sendDesktopConnectSuccessful(const QString& id) {
    m_relay.post([this, id] { m_viewer.desktopConnected(id); });
}
void ConnectionEvents::sendDesktopConnectionClosed(const QString& id) {
    m_relay.post([this, id] { m_viewer.desktopConnectionClosed(id); });
}
void ConnectionEvents::sendRDPStartStream(const QString& id) {
    m_relay.post([this, id] { rdpStartStream(id); });
}
void ConnectionEvents::sendRDPStopStream(const QString& id) {
    m_relay.post([this, id] { rdpStopStream(id); });
}
void ConnectionEvents::sendUpdateConnectedControls(const QString& id) {
    m_relay.post([this, id] {
        s_log.Normal("UpdateConnectedControls");
        m_controls.setControlsForConnected(id);
    });
}
void ConnectionEvents::sendReportScreens(const QList<UiSignals::ScreenChoice>& screens, const QString& id) {
    m_relay.post([this, screens, id] { goToScreenChoice(screens, id); });
}
void ConnectionEvents::sendScreenOrientationChanged(int orientation) {
    m_relay.post([this, orientation] { m_viewer.screenOrientationChanged(orientation); });
}

void ConnectionEvents::sendConnectionStatistics(const IvraConnectionStatistics& in, const QString& id) {
    UiSignals::ConnectionStatistics s;
    s.connectionType = in.connectionType >= UiSignals::SenderTypeMirror && in.connectionType <= UiSignals::SenderTypeKMS
                           ? UiSignals::SenderType(in.connectionType)
                           : UiSignals::SenderTypeUnknown;
    s.connectionMode = QString::fromStdWString(in.connectionMode);
    s.clientType = QString::fromStdWString(in.clientType);
    s.encoder = PlainText(QString::fromStdWString(in.encoder));
    s.encodeTime = QString::fromStdWString(in.encodeTime);
    s.currentLatency = QString::fromStdWString(in.currentLatency);
    s.averageLatency = QString::fromStdWString(in.averageLatency);
    s.encryptionType = QString::fromStdWString(in.encryptionType);
    s.averageFrameTime = QString::fromStdWString(in.averageFrameTime);
    s.medianFrameTime = QString::fromStdWString(in.medianFrameTime);
    m_relay.post([this, s, id] { connectionStatistics(s, id); });
}

// Responses (GUI thread) ---------------------------------------------------------------------------------

void ConnectionEvents::triggerDisplayStarted(int orientation, const QString& id) {
    s_log.Normal("IvraDisplayQt::triggerDisplayStarted orientation=%d connectionID = %s", orientation,
                 id.toStdString().c_str());
    m_controls.setControlsForConnected(id);
    if (m_engine.connection(id).instance) m_engine.startStatistics(id);
    m_configurationMirrored = m_engine.isConfigurationMirrored();
}

void ConnectionEvents::triggerDisplayEnded(const QString& id, bool ending) {
    s_log.Normal("IvraDisplayQt::triggerDisplayEnded connectionEnding=%s", ending ? "true" : "false");
    if (!ending) return;
    emit m_ui.toUI_connectionEnded(id);
    m_state.connectionStarting = false;
    if (m_engine.runningAsSystem() && m_remoteStreamStarted) {
        s_log.Normal("In Lock Session");
        m_lock.setLockedDuringConnection(false);
        const int setting = ReadIntInRange(m_settings, QStringLiteral("rdpDisconnectLock"), 0, 2, UiSignals::AUTO);
        if (setting == UiSignals::ALWAYS) {
            s_log.Normal("Locking Workstation");
            m_engine.lockWorkstation();
        } else if (setting == UiSignals::AUTO && m_lock.relockPending()) {
            m_lock.setRelockPending(false);
            s_log.Normal("Locking Workstation");
            m_engine.lockWorkstation();
        }
    }
    m_remoteStreamStarted = false;
    if (m_engine.connection(id).instance) m_engine.resetStatisticsFlag(id);
    m_engine.stopClipboard();
}

void ConnectionEvents::deviceConnectedResponse(const QString& id) {
    m_engine.startUnpublishDevice(0);
    s_log.Normal("IvraDisplayQt::deviceConnectedResponse");
    const UiSignals::ConnectionProperties p = m_controls.buildConnectionProperties(id);
    emit m_ui.toUI_connectionIsKMS(false, id);
    const ConnectionState c = m_engine.connection(id);
    if (c.session && !c.hostConnectionUp && m_state.clientRequestKind.load() == KindKMS && m_engine.kmsActive()) {
        const int position = ReadIntInRange(m_settings, QStringLiteral("IvraKMSPos"), 0, 3, 0);
        m_engine.setKmsHostPosition(position);
        emit m_ui.toUI_connectionIsKMS(true, id);
        emit m_ui.toUI_setKMSDirectionIndex(position, id);
    }
    emit m_ui.toUI_connectionStarted(p, id);
    m_state.connectionStarting = true;
}

void ConnectionEvents::deviceDisconnectedResponse(const QString& id) {
    s_log.Normal("IvraDisplayQt::deviceDisconnectedResponse %s", id.toStdString().c_str());
}

void ConnectionEvents::connectFailedResponse() {
    s_log.Normal("IvraDisplayQt::connectFailedResponse");
    emit m_ui.toUI_connectionEnded(QString());
    m_state.connectionStarting = false;
    m_engine.stopClipboard();
    // One dialog at a time: a failure reported while the first dialog waits shows no second one over it.
    if (m_showingFailure) return;
    m_showingFailure = true;
    m_messages.showGenericMessage(QStringLiteral("Ivra Display"), tr("Connection failed."));
    m_showingFailure = false;
}

void ConnectionEvents::updateSeenDeviceList() {
    s_log.Detailed("IvraDisplayQt::updateScreenDeviceList");
    if (!m_state.wifiStuffEnabled.load()) return;
    QList<UiSignals::DeviceDetails> list;
    for (const auto& seen : m_engine.seenDevices()) {
        const QString name = PlainText(seen.first);
        UiSignals::DeviceDetails d;
        const QString uuid = QStringLiteral("morva-device-") + seen.first;
        {
            IvraSettingsStore::GroupGuard group(m_settings, IvraSettingsStore::DeviceOptionsStore, DeviceGroup(uuid));
            d.nickname = PlainText(m_settings.value(IvraSettingsStore::DeviceOptionsStore, QStringLiteral("nickname"), QString()).toString());
            d.color = m_settings.value(IvraSettingsStore::DeviceOptionsStore, QStringLiteral("color"), QStringLiteral("#F68D8D")).toString();
            d.imageIndex = ParseIntInRange(m_settings.value(IvraSettingsStore::DeviceOptionsStore, QStringLiteral("imageIndex"), -1), -1, 99, -1);
        }
        if (d.imageIndex < 0) {
            const QString lower = name.toLower();
            if (lower.contains(QLatin1String("chromebook"))) {
                d.deviceType = QStringLiteral("Chromebook");
                d.os = QStringLiteral("ChromeOS");
                d.imageIndex = 4;
            } else if (lower.contains(QLatin1String("ipad"))) {
                d.deviceType = QStringLiteral("iPad");
                d.os = QStringLiteral("iOS");
                d.imageIndex = 2;
            } else {
                d.imageIndex = 0;
            }
        }
        d.name = name;
        d.uuid = uuid;
        d.ipAddress = PlainText(seen.second);
        d.connectionType = UiSignals::ConnectionTypeMorva;
        s_log.Normal("Wi-Fi device on the devices page: '%s' at %s", d.name.toUtf8().constData(),
                     d.ipAddress.toUtf8().constData());
        list << d;
    }
    emit m_ui.toUI_updatedMorvaDevices(list);
}

void ConnectionEvents::updateRDPDeviceList() {
    QList<AccountDevice> devices;
    if (!m_engine.sessionManagerExists() || !m_engine.accountDevices(devices)) {
        s_log.Normal("RDP Client not ready to send, skipping device list update.");
        // The list that came is shown once the session manager is ready (it is within seconds of the
        // sign-in), a bounded number of tries later.
        if (m_engine.sessionManagerExists() && m_deviceListRetries < kDeviceListRetries && !m_deviceListRetryPending) {
            ++m_deviceListRetries;
            m_deviceListRetryPending = true;
            m_clock.after(kDeviceListRetryMs, [this] {
                m_deviceListRetryPending = false;
                updateRDPDeviceList();
            });
        }
        return;
    }
    m_deviceListRetries = 0;
    s_log.Normal("Updating device list with %d devices found", int(devices.size()));
    QList<UiSignals::DeviceDetails> list;
    for (const AccountDevice& a : devices) {
        UiSignals::DeviceDetails d;
        d.uuid = a.uuid;
        d.ipAddress = a.ipAddress;
        d.name = PlainText(a.name);
        d.deviceType = PlainText(a.deviceType);
        d.os = PlainText(a.os);
        d.supportsFileTranfer = a.supportsFileTransfer;
        d.supportsFileTranferCwC = a.supportsFileTransferCwC;
        d.supportsKMS = a.supportsKMS;
        {
            IvraSettingsStore::GroupGuard group(m_settings, IvraSettingsStore::DeviceOptionsStore, DeviceGroup(d.uuid));
            d.nickname = PlainText(m_settings.value(IvraSettingsStore::DeviceOptionsStore, QStringLiteral("nickname"), QString()).toString());
            d.color = m_settings.value(IvraSettingsStore::DeviceOptionsStore, QStringLiteral("color"), QStringLiteral("#6bb1e3")).toString();
            d.imageIndex = ParseIntInRange(m_settings.value(IvraSettingsStore::DeviceOptionsStore, QStringLiteral("imageIndex"), -1), -1, 99, -1);
        }
        if (d.imageIndex < 0) {
            const QString os = d.os.toLower(), type = d.deviceType.toLower();
            if (os.contains(QLatin1String("windows")) || type.contains(QLatin1String("windows")))
                d.color = QStringLiteral("#B1E5FC");
            else if (type.contains(QLatin1String("macbook")) || os.contains(QLatin1String("mac")))
                d.color = QStringLiteral("#C5B3EA");
            d.imageIndex = 0;
        }
        d.connectionType = UiSignals::ConnectionTypeRDP;
        list << d;
    }
    s_log.Normal("Emitting Device List to UI");
    s_log.Normal("The remote devices page lists %d devices", int(list.size()));
    emit m_ui.toUI_updatedRdpDevices(list);
}

void ConnectionEvents::handleIsDeviceDialogOpen(bool open) {
    if (open) return;
    m_clock.after(kDeviceListResendMs, [this] {
        updateRDPDeviceList();
        updateSeenDeviceList();
    });
}

void ConnectionEvents::rdpStartStream(const QString& id) {
    s_log.Normal("handleRDPStartStream");
    const ConnectionState c = m_engine.connection(id);
    if (!c.session || !c.hostConnectionUp) return;
    using namespace Ivra::Protocol::RDS;
    m_engine.sendSessionPacket(id, IvraRDSSettingsType, IvraRDSSettingsChangeProtoSubtype);
    m_remoteStreamStarted = true;
    if (m_lock.isSessionLocked()) m_lock.setRelockPending(true);
    triggerDisplayStarted(0, id);
}

void ConnectionEvents::rdpStopStream(const QString& id) {
    s_log.Normal("handleRDPStopStream %s", id.toStdString().c_str());
    // Not interleaved with a push of the connected controls.
    std::lock_guard<std::mutex> lock(m_controls.mutex());
    // A tablet on USB or Wi-Fi keeps its display in the interface.
    if (!m_engine.wirelessSocketOpen() && !m_engine.wiredSocketOpen()) triggerDisplayEnded(QString(), true);
}

void ConnectionEvents::goToScreenChoice(const QList<UiSignals::ScreenChoice>& screens, const QString& id) {
    emit m_ui.toUI_showScreenChoice(screens, id);
}

void ConnectionEvents::connectionStatistics(UiSignals::ConnectionStatistics s, const QString& id) {
    if (s.connectionMode.isEmpty() || s.clientType.isEmpty()) {
        QString mode, device;
        describeConnection(id, mode, device);
        if (s.connectionMode.isEmpty()) s.connectionMode = mode;
        if (s.clientType.isEmpty()) s.clientType = device;
    }
    emit m_ui.toUI_updateConnectionStatistics(s, id);
}

void ConnectionEvents::describeConnection(const QString& id, QString& connectionType, QString& deviceType) {
    const ConnectionState c = m_engine.connection(id);
    if (m_engine.wirelessSocketOpen() && !c.session)
        connectionType = tr("Wireless");
    else if (m_engine.wiredSocketOpen() && !c.session)
        connectionType = tr("USB");
    else if (c.session)
        connectionType = c.relayed ? tr("TCP Proxy") : tr("TCP Direct");
    else
        connectionType = tr("Unknown");
    deviceType = ConnectedControls::deviceTypeText(c);
}

}  // namespace IvraController
