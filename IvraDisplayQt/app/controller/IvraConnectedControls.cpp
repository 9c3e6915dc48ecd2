#include "IvraDisplayQt/app/controller/IvraConnectedControls.h"

#include "IvraDisplayQt/app/controller/IvraControllerValues.h"
#include "Subsystems/utility/IvraSettingsStore.h"
#include "Subsystems/utility/Ivra_Log.h"

#include <QCoreApplication>

namespace IvraController {
namespace {
const Ivra::Logger::UnitLog s_log{L"ivqt"};
QString tr(const char* text) { return QCoreApplication::translate("IvraDisplayQt", text); }
}  // namespace

constexpr int ConnectedControls::kScalingSteps[];

ConnectedControls::ConnectedControls(UiSignals& ui, IvraSettingsStore& settings, EnginePort& engine, SharedState& state)
    : m_ui(ui), m_settings(settings), m_engine(engine), m_state(state) {}

QString ConnectedControls::deviceTypeText(const ConnectionState& c) {
    if (c.session) {
        switch (c.peerClientType) {
        case 1:
        case 2: return tr("Mac");
        case 3: return tr("iOS");
        case 4: return tr("PC");
        case 5:
        case 6: return tr("Android");
        default: return tr("Unknown");
        }
    }
    if (c.instance) return c.androidDevice ? tr("Android") : tr("iOS");
    return tr("Unknown");
}

UiSignals::ClientType ConnectedControls::clientTypeForCode(int code) {
    switch (code) {
    case 1:
    case 2: return UiSignals::ClientTypeMacOS;
    case 3: return UiSignals::ClientTypeiOS;
    case 4: return UiSignals::ClientTypeWindows;
    case 5: return UiSignals::ClientTypeAndroid;
    case 6: return UiSignals::ClientTypeChromeOS;
    default: return UiSignals::ClientTypeUnknown;
    }
}

UiSignals::ConnectionProperties ConnectedControls::buildConnectionProperties(const QString& connectionId) {
    const ConnectionState c = m_engine.connection(connectionId);
    UiSignals::ConnectionProperties p;
    p.clientType = UiSignals::ClientTypeUnknown;
    const QString type = deviceTypeText(c);
    p.isHost = !c.session || c.hostConnectionUp;
    p.connectionType = UiSignals::ConnectionTypeUSB;
    p.name = tr("USB %1 Device").arg(type);
    if (c.session) {
        p.connectionType = UiSignals::ConnectionTypeRDP;
        p.name = tr("Remote %1 Device").arg(type);
        p.isConnectWithCode = c.connectWithCode;
        p.isKMS = c.hostConnectionUp ? c.hostKMS : m_state.clientRequestKind.load() == KindKMS;
        if (!p.isKMS && c.viewerConnectionUp && c.viewerMode == 1) {
            if (ReadBool(m_settings, QStringLiteral("IvraFitScreenFeatureEnabled"), false)) {
                p.fitScreenCapable = c.peerSupportsFit;
                p.isFitToScreen = c.viewerOrientation == 0 && ReadBool(m_settings, QStringLiteral("IvraFitScreen"), false) &&
                                  p.fitScreenCapable;
            }
        }
        p.isMirrored = (c.hostConnectionUp && c.hostMirroring) || (c.viewerConnectionUp && c.viewerMode == 1);
        p.isExtended = (c.viewerConnectionUp && c.viewerMode == 2) || (c.hostConnectionUp && c.hostExtending);
        p.clientType = clientTypeForCode(c.peerClientType);
    } else {
        if (m_engine.wirelessSocketOpen() && !m_engine.wiredSocketOpen()) p.connectionType = UiSignals::ConnectionTypeMorva;
        // The name the device announced in its record (in the wired handshake or the Wi-Fi name request).
        const QString announced = PlainText(m_engine.wirelessDeviceName());
        if (!announced.isEmpty() && (m_engine.wirelessSocketOpen() || m_engine.wiredSocketOpen())) p.name = announced;
        if (c.instance && c.displayControllerRunning) {
            p.isMirrored = m_engine.isConfigurationMirrored();
            p.isExtended = !p.isMirrored;
        }
        if (c.instance) p.clientType = c.androidDevice ? UiSignals::ClientTypeAndroid : UiSignals::ClientTypeiOS;
    }
    return p;
}

void ConnectedControls::updateDpiSelection(const QString& connectionId) {
    const ConnectionState c = m_engine.connection(connectionId);
    if (!c.activeWithDisplay) return;
    int lowest = 100, highest = 100, current = 100, recommended = 100;
    if (!m_engine.dpiLimits(connectionId, lowest, highest, current, recommended)) {
        s_log.Normal("GetIvraDisplayDeviceConfigInfo failed! Cannot fetch dpi options.");
        return;
    }
    QStringList texts;
    QList<int> values;
    int index = 0;
    for (int step : kScalingSteps) {
        if (step < lowest || step > highest) continue;
        QString t = QString::number(step) + QLatin1Char('%');
        if (step == recommended) t += QStringLiteral(" (") + tr("Default") + QLatin1Char(')');
        if (step == current) index = values.size();
        texts << t;
        values << step;
    }
    m_offeredScaling.insert(connectionId, values);
    if (texts.isEmpty()) return;
    m_state.fillingScalingOptions.exchange(true);
    emit m_ui.toUI_setScalingOptions(texts, connectionId);
    emit m_ui.toUI_setScalingIndex(index, connectionId);
    m_state.fillingScalingOptions.exchange(false);
}

bool ConnectedControls::scalingOffered(const QString& connectionId, int value) const {
    return m_offeredScaling.value(connectionId).contains(value);
}

void ConnectedControls::pushControls(const QString& id) {
    emit m_ui.toUI_setMonitorOrientationAnimationButtonVisible(true, id);
    QString key;
    const QStringList options = m_engine.resolutionOptions(id, key);
    m_state.fillingResolutionOptions.exchange(true);
    emit m_ui.toUI_setResolutionOptions(options, id);
    m_state.fillingResolutionOptions.exchange(false);
    s_log.Detailed("  Filling resolutionBox with resolutions from IvraManager.");
    if (key.isEmpty()) {
        emit m_ui.toUI_setResolutionIndex(0, id);
    } else if (options.isEmpty()) {
        s_log.Normal("Resolution list is empty.  Not setting resolution index.");
    } else {
        const int last = options.size() - 1;
        const QVariant raw = m_settings.value(IvraSettingsStore::MainStore, key, QVariant());
        const int stored = raw.isValid() ? ParseIntInRange(raw, 0, last, -1) : last;
        if (stored < 0) {
            // Absent, garbled or outside the list (a hand-edited file, a list that shrank): the last choice.
            emit m_ui.toUI_setResolutionIndex(last, id);
            m_settings.setValue(IvraSettingsStore::MainStore, key, last);
        } else {
            emit m_ui.toUI_setResolutionIndex(stored, id);
        }
    }
    updateDpiSelection(id);
}

void ConnectedControls::setControlsForConnected(const QString& connectionId) {
    s_log.Normal("setControlsForConnected");
    std::lock_guard<std::mutex> lock(m_mutex);
    const ConnectionState c = m_engine.connection(connectionId);
    if (c.activeWithDisplay && !c.streamsRealMonitor && !m_engine.isConfigurationMirrored()) pushControls(connectionId);
    emit m_ui.toUI_connectionStarted(buildConnectionProperties(connectionId), connectionId);
}

}  // namespace IvraController
