#include "IvraDisplayQt/app/controller/IvraConnectionRequests.h"

#include "IvraDisplayQt/app/controller/IvraConnectedControls.h"
#include "IvraDisplayQt/app/controller/IvraControllerValues.h"
#include "IvraDisplayQt/app/controller/IvraViewerGlue.h"
#include "Subsystems/utility/IvraSettingsStore.h"
#include "Subsystems/utility/Ivra_Log.h"

namespace IvraController {
namespace {
const Ivra::Logger::UnitLog s_log{L"ivqt"};
std::string Utf8(const QString& s) { return s.toStdString(); }
}  // namespace

ConnectionRequests::ConnectionRequests(UiSignals& ui, IvraSettingsStore& settings, EnginePort& engine,
                                       SharedState& state, ConnectedControls& controls, ViewerGlue& viewer,
                                       Ivra::Utility::Ivra_Thread& startClientThread, QObject* parent)
    : QObject(parent), m_ui(ui), m_settings(settings), m_engine(engine), m_state(state), m_controls(controls),
      m_viewer(viewer), m_thread(startClientThread) {}

void ConnectionRequests::connectRequests() {
    UiSignals* ui = &m_ui;
    connect(ui, &UiSignals::startMorvaConnection, this, [this](UiSignals::DeviceDetails d) { startMorvaConnection(d); });
    connect(ui, &UiSignals::startRdpExtendConnection, this,
            [this](UiSignals::DeviceDetails d) { startClientConnection(d, KindExtend); });
    connect(ui, &UiSignals::startRdpMirrorConnection, this,
            [this](UiSignals::DeviceDetails d) { startClientConnection(d, KindMirror); });
    connect(ui, &UiSignals::startRdpFileTransferConnection, this,
            [this](UiSignals::DeviceDetails d) { startClientConnection(d, KindFileTransfer); });
    connect(ui, &UiSignals::startKMSConnection, this, [this](UiSignals::DeviceDetails d) { startClientConnection(d, KindKMS); });
    connect(ui, &UiSignals::changeRdpConnectionToMirror, this, [this] { modifyToMirror(); });
    connect(ui, &UiSignals::changeRdpConnectionToExtend, this, [this] { modifyToExtend(); });
    connect(ui, &UiSignals::mirrorSpecificDisplay, this, [this](int id) { selectDisplayToMirror(id); });
    connect(ui, &UiSignals::changeMirroredDisplay, this, [this](int id) { mirroredDisplayChange(id); });
    connect(ui, &UiSignals::queryMirroredDisplay, this, [this] { mirroredDisplayQuery(); });
    connect(ui, &UiSignals::requestDisplayList, this, [this] { requestDisplayList(); });
    connect(ui, &UiSignals::queryMirroredSwitchingScreensEnabled, this, [this] { queryMirroredSwitchingScreensEnabled(); });
    connect(ui, &UiSignals::setResolutionIndex, this,
            [this](int i, QString t, QString id) { resolutionChanged(i, t, id); });
    connect(ui, &UiSignals::setFrameRateIndex, this, [this](int i, QString id) { frameRateChanged(i, id); });
    connect(ui, &UiSignals::setKMSDirectionIndex, this, [this](int i, QString id) { kmsDirectionChanged(i, id); });
    connect(ui, &UiSignals::setDisplayPerformaceIndex, this, [this](int i, QString id) { displayPerformanceChanged(i, id); });
    connect(ui, &UiSignals::setDpiScalingValue, this, [this](int v, int i, QString id) { dpiScalingChanged(v, i, id); });
    connect(ui, &UiSignals::showMonitorOrientationAnimation, this, [this](QString id) { showMonitorOrientationAnimation(id); });
    connect(ui, &UiSignals::closeConnection, this, [this](QString id) { closeConnection(id); });
    connect(ui, &UiSignals::cancelConnectionStart, this, [this](QString id) { cancelConnectionStart(id); });
}

bool ConnectionRequests::known(const QString& connectionId, ConnectionState& c) {
    c = m_engine.connection(connectionId);
    return connectionId.isEmpty() || c.instance || c.session;
}

bool ConnectionRequests::sessionManagerAlive() {
    if (m_engine.sessionManagerExists() && m_engine.sessionManagerConnected()) return true;
    s_log.Normal("ERROR: Ivra RDP instance not alive!");
    return false;
}

// Starts ------------------------------------------------------------------------------------------------

bool ConnectionRequests::startMorvaConnection(const UiSignals::DeviceDetails& device) {
    s_log.Normal("IvraDisplayQt::handleStartMorvaConnection");
    const QString address = device.ipAddress.trimmed();
    if (address.isEmpty() || !m_engine.makeManualConnection(Utf8(address))) {
        // Nothing is pending: the interface leaves its starting state at once instead of waiting for ever.
        s_log.Normal("Unable to resolve the address of the wireless device; nothing is started.");
        emit m_ui.toUI_connectionEnded(QString());
        return false;
    }
    if (!m_state.connectionStarting.exchange(true))
        emit m_ui.toUI_startingConnection(PlainText(device.name), true);
    return true;
}

bool ConnectionRequests::startClientConnection(const UiSignals::DeviceDetails& device, RequestKind kind) {
    static const char* const kNames[] = {"", "IvraDisplayQt::handleStartRdpMirrorConnection",
                                         "IvraDisplayQt::handleStartRdpExendConnection",
                                         "IvraDisplayQt::handleStartRdpFileTransferConnection",
                                         "IvraDisplayQt::handleStartKMSConnection"};
    if (kind >= KindMirror && kind <= KindKMS) s_log.Normal("%s", kNames[kind]);
    // A refused request leaves the running connection's kind and name alone: check first.
    if (m_thread.IsRunning()) {
        s_log.Normal("Ignoring additional client connection attempt due to a connection in process");
        return false;
    }
    if (device.uuid.isEmpty()) {
        s_log.Normal("A client connection was asked for a device without an id; nothing is started.");
        return false;
    }
    m_state.clientRequestKind = kind;
    s_log.Normal("Starting Client Connection...");
    m_connectingDeviceName = PlainText(device.nickname.isEmpty() ? device.name : device.nickname);
    const QString uuid = device.uuid;
    EnginePort* engine = &m_engine;
    SharedState* state = &m_state;
    ViewerGlue* viewer = &m_viewer;
    m_thread.CreateThread([engine, state, viewer, uuid, kind] {
        state->viewerDrawsCursor = true;
        viewer->forgetKeptFrame();
        engine->setRDPState(kind);
        engine->setDeviceToConnect(uuid);
        // The outcome reaches the controller through the engine's events.
        engine->startDeviceConnect();
    });
    if (!m_state.connectionStarting.exchange(true)) emit m_ui.toUI_startingConnection(m_connectingDeviceName, false);
    s_log.Normal("Started Client Connection");
    return true;
}

void ConnectionRequests::modifyToMirror() {
    s_log.Normal("IvraDisplayQt::handleModifyToRdpMirrorConnection");
    if (!m_engine.sessionManagerExists()) return;
    m_state.viewerDrawsCursor = true;
    m_engine.modifyConnectionToMirror();
}

void ConnectionRequests::modifyToExtend() {
    s_log.Normal("IvraDisplayQt::handleModifyToRdpExtendConnection");
    if (!m_engine.sessionManagerExists()) return;
    m_state.viewerDrawsCursor = true;
    m_engine.modifyConnectionToExtend();
}

// Display choice ------------------------------------------------------------------------------------------

void ConnectionRequests::selectDisplayToMirror(int displayId) {
    if (!m_engine.sessionManagerExists()) return;
    s_log.Normal("IvraDisplayQt::screenChoicePage_connectToSelectedScreen");
    m_engine.selectDisplayToMirror(displayId);
}

void ConnectionRequests::mirroredDisplayChange(int displayId) {
    if (sessionManagerAlive()) m_engine.changeMirroredDisplay(displayId);
}

void ConnectionRequests::mirroredDisplayQuery() {
    if (sessionManagerAlive()) emit m_ui.toUI_reportMirroredDisplay(m_engine.mirroredDisplay());
}

void ConnectionRequests::requestDisplayList() {
    if (sessionManagerAlive()) m_engine.requestDisplayList();
}

void ConnectionRequests::queryMirroredSwitchingScreensEnabled() {
    if (sessionManagerAlive())
        emit m_ui.toUI_reportMirroredScreenSwitchingEnabled(m_engine.remoteSupportsMirroredScreenSwitching());
}

// Per-connection settings -------------------------------------------------------------------------------

void ConnectionRequests::resolutionChanged(int index, const QString& text, const QString& id) {
    s_log.Normal("IvraDisplayQt::handleResolutionChanged(%d, %s, %s)", index, Utf8(text).c_str(), Utf8(id).c_str());
    // The interface's echo of the list being pushed is not a choice.
    if (m_state.fillingResolutionOptions.load() || index < 0) return;
    ConnectionState c;
    if (!known(id, c)) return;
    if (c.activeWithDisplay) {
        QString key;
        const QStringList options = m_engine.resolutionOptions(id, key);
        if (index >= options.size()) {
            s_log.Normal("Resolution index %d is not one of the %d offered; ignored.", index, int(options.size()));
            return;
        }
        m_engine.setDisplayResolution(id, index);
    }
    emit m_ui.toUI_setResolutionIndex(index, id);
}

void ConnectionRequests::frameRateChanged(int index, const QString& id) {
    s_log.Normal("IvraDisplayQt::handleFrameRateChanged(%d, %s)", index, Utf8(id).c_str());
    if (index < 0) return;
    ConnectionState c;
    if (!known(id, c)) return;
    s_log.Normal("IvraDisplayQt::changeFrameRate");
    const int rate = FrameRateForIndex(index);
    s_log.Normal("  Frame Rate = %d", rate);
    m_settings.setValue(IvraSettingsStore::MainStore, QStringLiteral("IvraFramerate"), QString::number(rate));
    const bool realMonitor = c.activeRemoteSession && c.streamsRealMonitor;
    if (c.instance && !realMonitor) m_engine.setMonitorFrequency(id, rate);
    if (c.activeWithDisplay) m_engine.setFrameLimiter(id, rate == 30);
    if (c.activeRemoteSession && c.hasPipeline) m_engine.setPipelineFrameRate(id, rate);
    emit m_ui.toUI_setFrameRateIndex(index, id);
}

void ConnectionRequests::kmsDirectionChanged(int index, const QString& id) {
    s_log.Normal("IvraDisplayQt::handleKMSDirectionChanged(%d, %s)", index, Utf8(id).c_str());
    if (index < 0 || index > 3) return;
    s_log.Normal("IvraDisplayQt::changeKMSDirection");
    if (!m_engine.kmsActive()) return;
    const int old = m_engine.kmsHostPosition();
    if (old == index) return;
    s_log.Normal("  KMS Host Position changed from %d to %d", old, index);
    m_engine.setKmsHostPosition(index);
    m_settings.setValue(IvraSettingsStore::MainStore, QStringLiteral("IvraKMSPos"), index);
    emit m_ui.toUI_setKMSDirectionIndex(index, id);
}

int ConnectionRequests::qualityToEncoderQuality(int index) {
    switch (index) {
    case 0: return 67;
    case 1: return 33;
    case 2: return 100;
    default: return 0;
    }
}

void ConnectionRequests::displayPerformanceChanged(int index, const QString& id) {
    s_log.Normal("IvraDisplayQt::handleDisplayPeformanceChanged(%d, %s)", index, Utf8(id).c_str());
    if (index < 0 || index > 2) return;
    ConnectionState c;
    if (!known(id, c)) return;
    s_log.Normal("IvraDisplayQt::changeDisplayPerformance");
    m_settings.setValue(IvraSettingsStore::MainStore, QStringLiteral("IvraQuality"), index);
    const bool realMonitor = c.activeRemoteSession && c.streamsRealMonitor;
    if (c.activeWithDisplay && !realMonitor)
        m_engine.setDisplayQuality(id, index);
    else if (c.activeRemoteSession && c.hasPipeline)
        m_engine.setPipelineQuality(id, qualityToEncoderQuality(index));
    emit m_ui.toUI_setDisplayPerformanceIndex(index, id);
}

void ConnectionRequests::dpiScalingChanged(int value, int index, const QString& id) {
    s_log.Normal("IvraDisplayQt::handleDpiScalingChanged(%d, %d, %s)", value, index, Utf8(id).c_str());
    if (m_state.fillingScalingOptions.load()) return;
    ConnectionState c;
    if (!known(id, c)) return;
    if (c.activeWithDisplay) {
        // Only a step that was offered for this monitor reaches the display configuration.
        if (!m_controls.scalingOffered(id, value)) {
            s_log.Normal("DPI scaling %d is not one of the offered steps; ignored.", value);
            return;
        }
        if (!m_engine.setDpiScaling(id, value)) s_log.Normal("Failed to set DPI scaling");
    }
    emit m_ui.toUI_setScalingIndex(index, id);
}

void ConnectionRequests::showMonitorOrientationAnimation(const QString& id) {
    ConnectionState c;
    if (!known(id, c) || !c.activeWithDisplay) return;
    m_engine.showOrientationCue(id, 8000);
}

// Close and cancel ----------------------------------------------------------------------------------------

void ConnectionRequests::endStartingState(const QString& connectionId) {
    emit m_ui.toUI_connectionEnded(connectionId);
    m_state.connectionStarting = false;
}

void ConnectionRequests::closeDesktopConnectionClicked(const QString& id) {
    s_log.Normal("IvraDisplayQt::closeDesktopConnectionClicked");
    const ConnectionState c = m_engine.connection(id);
    // The viewer window closes only when it belongs to the connection that closes.
    m_viewer.closeViewerOf(id);
    if (c.session) m_engine.closeSessionConnection(id);
    endStartingState(id);
    m_engine.stopClipboard();
}

void ConnectionRequests::disconnectClicked(const QString& id) {
    s_log.Normal("IvraDisplayQt::disconnectClicked");
    const ConnectionState c = m_engine.connection(id);
    if (c.session && c.hostConnectionUp) {
        s_log.Normal("Clicked to disconnect RDP sender connection.");
        m_engine.stopSessionStream(id);
        m_engine.closeSessionConnection(id);
        return;
    }
    if ((id.isEmpty() || c.directSession) && m_engine.wirelessSocketOpen()) {
        s_log.Normal("Clicked to disconnect wireless connection.");
        m_engine.closeWirelessSocket();
    }
}

void ConnectionRequests::closeConnection(const QString& id) {
    s_log.Normal("IvraDisplayQt::handleCloseConnection");
    ConnectionState c;
    if (!known(id, c)) {
        s_log.Normal("Close asked for an unknown connection; nothing to close.");
        return;
    }
    closeDesktopConnectionClicked(id);
    disconnectClicked(id);
    if (c.instance) m_engine.resetStatisticsFlag(id);
}

void ConnectionRequests::cancelConnectionStart(const QString& id) {
    s_log.Normal("IvraDisplayQt::handleCancelConnectionStart(%s)", Utf8(id).c_str());
    const ConnectionState c = m_engine.connection(id);
    if (c.session) closeDesktopConnectionClicked(id);
    disconnectClicked(id);
    // The attempt in progress has no id yet: it gives up whatever the id names.
    m_engine.requestCancel();
    m_state.connectionStarting = false;
}

}  // namespace IvraController
