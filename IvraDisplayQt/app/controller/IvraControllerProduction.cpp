#include "IvraDisplayQt/app/controller/IvraControllerProduction.h"

#include "IvraDisplayQt/engine/IvraEngine.h"
#include "Subsystems/IvraVideo/Viewer/Ivra_QtDesktopViewerQML.h"
#include "Subsystems/protocol/Ivra_RDSSystemPorts.h"
#include "Subsystems/utility/IvraSettingsStore.h"
#include "Subsystems/IvraVideo/Ivra_VideoPipeline.h"
#include "Subsystems/sessions/delegate/Ivra_MainAppConnectionDelegate.h"
#include "Subsystems/sessions/delegate/Ivra_MainAppConnectionDelegate_rdp.h"
#include "Subsystems/sessions/direct/IvraInstance.h"
#include "Subsystems/sessions/direct/IvraManager.h"
#include "Subsystems/sessions/rdp/IvraRDP.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_PrivacyMode.h"
#include "Subsystems/utility/Ivra_ProcessIdentity.h"
#include "Subsystems/utility/Ivra_Thread.h"
#include "Subsystems/utility/Ivra_WindowsUtil.h"
#include "Subsystems/web/IvraWebManager.h"

#include "Clipboard.pb.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QEventLoop>
#include <QQuickWindow>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstring>

namespace IvraController {
namespace {
const Ivra::Logger::UnitLog s_log{L"ivqt"};
std::wstring W(const QString& s) { return s.toStdWString(); }
void NotHere(const char* what) { s_log.Detailed("%s: not available on this machine's engine.", what); }
// The program's session behind a session manager's delegate, or null.
Ivra_MainAppConnectionDelegate* Delegate(Ivra_RDPSessionDelegate* d) {
    auto* s = dynamic_cast<Ivra_MainAppRDPSession*>(d);
    return s ? &s->delegate() : nullptr;
}
}  // namespace

// Engine ------------------------------------------------------------------------------------------------

#define RDP_OR(fallback)                                  \
    IvraRDP* rdp = m_engine.sessionManager();             \
    if (!rdp) return fallback

bool ProductionEngine::sessionManagerExists() { return m_engine.sessionManager() != nullptr; }
bool ProductionEngine::sessionManagerConnected() { RDP_OR(false); return rdp->isConnected(); }
void ProductionEngine::setRDPState(int kind) { RDP_OR(); rdp->setRDPState(kind); }
void ProductionEngine::setDeviceToConnect(const QString& uuid) { RDP_OR(); rdp->rdpClient_SetDeviceToConnect(uuid); }
bool ProductionEngine::startDeviceConnect() { RDP_OR(false); return rdp->rdpClient_StartDeviceConnect(); }
void ProductionEngine::modifyConnectionToMirror() { RDP_OR(); rdp->modifyConnectionToMirror(); }
void ProductionEngine::modifyConnectionToExtend() { RDP_OR(); rdp->modifyConnectionToExtend(); }
void ProductionEngine::selectDisplayToMirror(int id) { RDP_OR(); rdp->selectDisplayToMirror(id); }
void ProductionEngine::changeMirroredDisplay(int id) { RDP_OR(); rdp->changeMirroredDisplay(id); }
int ProductionEngine::mirroredDisplay() { RDP_OR(0); return rdp->getMirroredDisplay(); }
void ProductionEngine::requestDisplayList() { RDP_OR(); rdp->requestDisplayList(); }
bool ProductionEngine::remoteSupportsMirroredScreenSwitching() { RDP_OR(false); return rdp->remoteSupportsMirroredScreenSwitching(); }
bool ProductionEngine::remoteSupportsCursorPackets() { RDP_OR(false); return rdp->remoteSupportsCursorPackets(); }
void ProductionEngine::disconnectHostConnections() { RDP_OR(); rdp->disconnectHostConnections(); }
void ProductionEngine::startUnpublishDevice(int ms) { RDP_OR(); rdp->startUnpublishDevice(ms); }
void ProductionEngine::applyAudioSharingSetting() { RDP_OR(); rdp->applyAudioSharingSetting(); }
void ProductionEngine::setClipboardSharingEnabled(bool on) { RDP_OR(); rdp->setClipboardSharingEnabled(on); }
bool ProductionEngine::sendClipboardText(const QByteArray& utf8) {
    RDP_OR(false);
    IvraClipboardProto::IvraClipboardData message;
    message.set_data(utf8.constData(), size_t(utf8.size()));
    using namespace Ivra::Protocol::RDS;
    rdp->sendProtoPacket(IvraRDSClipboardType, IvraRDSClipboardResponseClipboardDataSubtype, message);
    return true;
}
bool ProductionEngine::viewerMirroring() { RDP_OR(false); return rdp->isViewerMirroring(); }
int ProductionEngine::connectWithCodeAccessLevel() { RDP_OR(0); return rdp->getConnectWithCodeAccessLevel(); }
bool ProductionEngine::makeManualConnection(const std::string& address) {
    if (!IvraManager::setManualConnectionTarget(address)) return false;
    IvraManager::makeManualConnection(address);
    return true;
}
void ProductionEngine::requestCancel() { IvraManager::requestCancel(); }
bool ProductionEngine::wirelessSocketOpen() { return IvraManager::hasWirelessSocket(); }
bool ProductionEngine::wiredSocketOpen() { return IvraManager::wiredLinkBusy(); }
void ProductionEngine::closeWirelessSocket() { IvraManager::cleanupWirelessSockets(); }
QString ProductionEngine::wirelessDeviceName() {
    const DirectDeviceInfo info = IvraManager::getConnectedDeviceInfo();
    return QString::fromUtf8(info.deviceName, int(strnlen(info.deviceName, sizeof info.deviceName)));
}
QList<QPair<QString, QString>> ProductionEngine::seenDevices() {
    QList<QPair<QString, QString>> out;
    for (const IvraSeenDevice& d : IvraManager::seenDevices())
        out << qMakePair(QString::fromUtf8(d.deviceName, int(strnlen(d.deviceName, sizeof d.deviceName))),
                         QString::fromUtf8(d.address, int(strnlen(d.address, sizeof d.address))));
    return out;
}
bool ProductionEngine::accountDevices(QList<UiSignals::DeviceDetails>& devices) {
    RDP_OR(false);
    if (!rdp->isReadyToSend()) return false;
    for (const IvraWebDevice& w : rdp->remoteDevices()) {
        UiSignals::DeviceDetails d;
        d.name = QString::fromStdWString(w.m_name);
        d.uuid = QString::fromStdString(w.m_uuid);
        d.deviceType = QString::fromStdWString(w.m_deviceType);
        d.os = QString::fromStdWString(w.m_deviceOS);
        d.ipAddress = QString::fromStdWString(w.m_ipv4);
        devices << d;
    }
    return true;
}
bool ProductionEngine::setAndroidUSBListening(bool enabled) {
    IvraManager::setEnableAndroidUSBListening(enabled);
    return enabled;
}
void ProductionEngine::cutWifi() { IvraManager::cutWifi(); }
void ProductionEngine::setWifiListening(bool on) { m_engine.setWifiEnabled(on); }

ConnectionState ProductionEngine::connection(const QString& id) {
    ConnectionState c;
    IvraRDP* rdp = m_engine.sessionManager();
    IvraSessionInstance* si = rdp ? rdp->getInstanceForConnectionID(W(id)) : nullptr;
    if (!si && id.isEmpty()) si = IvraManager::getInstanceForConnectionID(W(id));
    auto* instance = dynamic_cast<IvraInstance*>(si);
    if (instance) {
        c.instance = true;
        c.activeWithDisplay = IvraInstance::isActiveWithDisplay(instance);
        c.activeRemoteSession = IvraInstance::isActiveRDPSession(instance);
        c.androidDevice = instance->isAndroidDevice();
        c.displayControllerRunning = c.activeWithDisplay;
    }
    Ivra_RDPSessionDelegate* s = (rdp && !id.isEmpty()) ? rdp->getDelegateForConnectionID(W(id)) : nullptr;
    if (s) {
        c.session = true;
        c.hostConnectionUp = s->hasHostConnection();
        c.hostMirroring = c.hostConnectionUp && s->isHostMirroring();
        c.hostExtending = c.hostConnectionUp && !c.hostMirroring;
        c.viewerConnectionUp = s->hasClientConnection() && s->isViewerConnectionActive();
        c.viewerMode = c.viewerConnectionUp ? (s->isViewerMirroring() ? 1 : 2) : 0;
        c.connectWithCode = s->isConnectWithCodeConnection();
        c.relayed = s->isProxyConnection();
        c.peerClientType = s->getRemoteClientType();
        c.streamsRealMonitor = c.activeRemoteSession && (c.hostMirroring || s->IsDXGIStreamRunning());
        if (Ivra_MainAppConnectionDelegate* d = Delegate(s)) c.hasPipeline = d->getVideoPipeline() != nullptr;
    }
    return c;
}
void ProductionEngine::closeSessionConnection(const QString& id) {
    RDP_OR();
    if (Ivra_RDPSessionDelegate* s = rdp->getDelegateForConnectionID(W(id))) s->closeConnection();
}
void ProductionEngine::stopSessionStream(const QString& id) {
    RDP_OR();
    if (Ivra_RDPSessionDelegate* s = rdp->getDelegateForConnectionID(W(id))) s->stopStream();
}
void ProductionEngine::sendSessionPacket(const QString& id, uint32_t type, uint32_t subtype) {
    RDP_OR();
    if (Ivra_MainAppConnectionDelegate* d = Delegate(rdp->getDelegateForConnectionID(W(id)))) d->sendPacket(type, subtype, 0);
}
void ProductionEngine::startStatistics(const QString& id) {
    IvraRDP* rdp = m_engine.sessionManager();
    IvraSessionInstance* si = rdp ? rdp->getInstanceForConnectionID(W(id)) : IvraManager::getInstanceForConnectionID(W(id));
    if (auto* i = dynamic_cast<IvraInstance*>(si)) i->startUIStatisticsThread(1000);
}
void ProductionEngine::resetStatisticsFlag(const QString& id) {
    IvraRDP* rdp = m_engine.sessionManager();
    IvraSessionInstance* si = rdp ? rdp->getInstanceForConnectionID(W(id)) : IvraManager::getInstanceForConnectionID(W(id));
    if (auto* i = dynamic_cast<IvraInstance*>(si)) i->resetUIStatisticsThreadFlag();
}
IvraSessionDisplay* ProductionEngine::sessionDisplay(const QString& id) {
    IvraRDP* rdp = m_engine.sessionManager();
    IvraSessionInstance* si = rdp ? rdp->getInstanceForConnectionID(W(id)) : nullptr;
    if (!si && id.isEmpty()) si = IvraManager::getInstanceForConnectionID(W(id));
    auto* instance = dynamic_cast<IvraInstance*>(si);
    return instance ? instance->display() : nullptr;
}
void ProductionEngine::setDisplayResolution(const QString& id, int index) {
    if (IvraSessionDisplay* d = sessionDisplay(id)) d->setResolutionIndex(index);
}
void ProductionEngine::setMonitorFrequency(const QString& id, int rate) {
    if (IvraSessionDisplay* d = sessionDisplay(id)) d->setRefreshRate(rate);
}
void ProductionEngine::setFrameLimiter(const QString& id, bool on) {
    if (IvraSessionDisplay* d = sessionDisplay(id)) d->setFrameLimiter(on);
}
void ProductionEngine::setDisplayQuality(const QString& id, int index) {
    if (IvraSessionDisplay* d = sessionDisplay(id)) d->setQualityIndex(index);
}
bool ProductionEngine::setDpiScaling(const QString& id, int value) {
    IvraSessionDisplay* d = sessionDisplay(id);
    return d && d->setDpiScaling(value);
}
void ProductionEngine::showOrientationCue(const QString& id, int) {
    // The cue's time is the display controller's own (the 8000 ms the controller asks for).
    if (IvraSessionDisplay* d = sessionDisplay(id)) d->showOrientationCue();
}
void ProductionEngine::setPipelineFrameRate(const QString& id, int rate) {
    RDP_OR();
    if (Ivra_MainAppConnectionDelegate* d = Delegate(rdp->getDelegateForConnectionID(W(id)))) d->setFrameRate(rate);
}
void ProductionEngine::setPipelineQuality(const QString& id, int quality) {
    RDP_OR();
    if (Ivra_MainAppConnectionDelegate* d = Delegate(rdp->getDelegateForConnectionID(W(id))))
        if (Ivra_VideoPipeline* p = d->getVideoPipeline()) p->SetQuality(uint32_t(quality));
}
QStringList ProductionEngine::resolutionOptions(const QString& id, QString& key) {
    key.clear();
    IvraSessionDisplay* d = sessionDisplay(id);
    if (!d) return {};
    std::string k;
    QStringList out;
    for (const std::wstring& label : d->resolutionOptions(&k)) out << QString::fromStdWString(label);
    key = QString::fromStdString(k);
    return out;
}
bool ProductionEngine::dpiLimits(const QString& id, int& lowest, int& highest, int& current, int& recommended) {
    IvraSessionDisplay* d = sessionDisplay(id);
    int32_t lo = 0, hi = 0, cur = 0, rec = 0;
    if (!d || !d->dpiLimits(lo, hi, cur, rec)) return false;
    lowest = lo, highest = hi, current = cur, recommended = rec;
    return true;
}
bool ProductionEngine::isConfigurationMirrored() { return IvraManager::isConfigurationMirrored(); }
bool ProductionEngine::primarySessionExists() { RDP_OR(false); return rdp->primaryDelegate() != nullptr; }
void ProductionEngine::setConnectionScreenSize(int w, int h) {
    RDP_OR();
    if (Ivra_MainAppConnectionDelegate* d = Delegate(rdp->primaryDelegate())) d->setConnectionScreenSize(w, h);
}
void ProductionEngine::sendPrimaryPacket(uint32_t type, uint32_t subtype) {
    RDP_OR();
    if (Ivra_MainAppConnectionDelegate* d = Delegate(rdp->primaryDelegate())) d->sendPacket(type, subtype, 0);
}
void ProductionEngine::sendFitScreenChange(bool fit) {
    RDP_OR();
    Ivra_MainAppConnectionDelegate* d = Delegate(rdp->primaryDelegate());
    if (!d) return;
    if (fit)
        d->sendFitScreenChangeRequest();
    else
        d->sendNoFitScreenChangeRequest();
}
bool ProductionEngine::kmsActive() { return false; }
int ProductionEngine::kmsHostPosition() { return 0; }
void ProductionEngine::setKmsHostPosition(int) { NotHere("KMSManager::setHostPosition"); }
void ProductionEngine::stopClipboard() {
    // Each session's delegate owns its clipboard listener and ends it with its connection; stopping one from
    // here could cut the sharing of a session that still runs.
    s_log.Detailed("clipboard: the sessions' listeners end with their connections");
}

void ProductionEngine::lockWorkstation() {
    if (!LockActiveSession(m_logindBus)) s_log.Normal("Unable to lock the workstation.");
}

bool LockActiveSession(QDBusConnection bus) {
    static const QString kService = QStringLiteral("org.freedesktop.login1");
    if (!bus.isConnected()) {
        s_log.Normal("lock: no system bus");
        return false;
    }
    // The session on the console: seat0's active one.
    QDBusMessage get = QDBusMessage::createMethodCall(kService, QStringLiteral("/org/freedesktop/login1/seat/seat0"),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << QStringLiteral("org.freedesktop.login1.Seat") << QStringLiteral("ActiveSession");
    const QDBusMessage answer = bus.call(get, QDBus::Block, kLogindTimeoutMs);
    if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().isEmpty()) {
        s_log.Normal("lock: no answer from logind (%s)", answer.errorMessage().toUtf8().constData());
        return false;
    }
    const QVariant value = answer.arguments().first().value<QDBusVariant>().variant();
    if (!value.canConvert<QDBusArgument>()) return false;
    const QDBusArgument arg = value.value<QDBusArgument>();
    QString id;
    QDBusObjectPath path;
    arg.beginStructure();
    arg >> id >> path;
    arg.endStructure();
    if (id.isEmpty() || path.path().isEmpty() || path.path() == QLatin1String("/")) {
        s_log.Normal("lock: no session is active on the console");
        return false;
    }
    const QDBusMessage lock = QDBusMessage::createMethodCall(kService, path.path(), QStringLiteral("org.freedesktop.login1.Session"),
                                                             QStringLiteral("Lock"));
    const QDBusMessage locked = bus.call(lock, QDBus::Block, kLogindTimeoutMs);
    if (locked.type() != QDBusMessage::ReplyMessage) {
        s_log.Normal("lock: session %s not locked (%s)", id.toUtf8().constData(), locked.errorMessage().toUtf8().constData());
        return false;
    }
    s_log.Normal("lock: session %s locked", id.toUtf8().constData());
    return true;
}
bool ProductionEngine::runningAsSystem() { return Ivra_Process::IsUserSystem(); }


#undef RDP_OR

// Clock, tray, messages, overlay ----------------------------------------------------------------------

int64_t QtClock::nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void QtClock::after(int ms, std::function<void()> fn) { QTimer::singleShot(ms, this, std::move(fn)); }

void UiTray::showBalloon(const QString& title, const QString& text, int ms) {
    (void)title;
    emit m_ui.toUI_showNotification(text, ms / 1000);
}

void UiMessages::showGenericMessage(const QString& title, const QString& text) {
    s_log.Normal("%s: %s", title.toStdString().c_str(), text.toStdString().c_str());
    // Without an interface to close it, a local loop would never end.
    if (!m_state.uiStarted.load()) return;
    QEventLoop loop;
    emit m_ui.toUI_blurMainWindow(true);
    emit m_ui.toUI_showGenericMessageBoxDialog(title, text, &loop);
    loop.exec();
    emit m_ui.toUI_blurMainWindow(false);
}

void ViewerOverlay::setFitScreenOverlay(bool visible) {
    m_viewer.withViewer([visible](Ivra::Video::Viewer::Ivra_DesktopViewer& v) {
        if (auto* q = dynamic_cast<Ivra::Video::Viewer::Ivra_QtDesktopViewerQML*>(&v)) q->setFitScreenOverlayVisible(visible);
    });
}

// Services ------------------------------------------------------------------------------------------------

void ProductionServices::setAutoUpdate(bool on) { m_program.setAutoUpdate(on); }
int ProductionServices::readAutoUpdatePolicy() { return m_program.readAutoUpdatePolicy(); }
void ProductionServices::writeAutoUpdatePolicyOff() { m_program.writeAutoUpdatePolicyOff(); }
bool ProductionServices::openAtLogin() { return Ivra::Utility::Ivra_WindowsUtil::IsOpenAtLoginEnabled(); }
void ProductionServices::setOpenAtLogin(bool on) {
    namespace W = Ivra::Utility::Ivra_WindowsUtil;
    // A start that could not write the entry (the install folder unknown then) leaves the switch nothing
    // to turn on: it is written now.
    if (on && !W::IsOpenAtLoginRegistered()) W::SetOpenAtLogin();
    if (on)
        Ivra::Utility::Ivra_WindowsUtil::ResetOpenAtLoginApproval();
    else
        Ivra::Utility::Ivra_WindowsUtil::DisableOpenAtLoginApproval();
}
void ProductionServices::setPreference(int preference, bool value) {
    IvraWebManager* web = m_engine.webManager();
    if (!web) {
        s_log.Normal("e-mail preference %d: this program has no account services", preference);
        return;
    }
    if (preference < IUP_MAIL_ON_AUTH_DEVICE || preference > IUP_EMAIL_ON_AUTHENTICATED) {
        s_log.Normal("e-mail preference %d is unknown; not sent", preference);
        return;
    }
    // On a worker of its own, waited for: the account service's answer (or its time-out) ends the wait.
    Ivra::Utility::Ivra_Thread worker(L"setPrefs" + std::to_wstring(preference));
    std::atomic<int> result{IWR_OK};
    worker.CreateThread([web, preference, value, &result] {
        result = web->SetPreference(IvraUserPreference(preference), value);
    });
    worker.WaitForFinish(0xFFFFFFFFu);
    if (result.load() != IWR_OK) s_log.Normal("e-mail preference %d not stored at the account (%d)", preference, result.load());
}
void ProductionServices::setAnalyticsAllowed(bool on) { m_program.setAnalyticsAllowed(on); }
bool ProductionServices::isRunAsService() { return Ivra::Utility::Ivra_WindowsUtil::IsRunAsService(); }
bool ProductionServices::setRunAsService(bool on) { return Ivra::Utility::Ivra_WindowsUtil::SetRunAsService(on); }
bool ProductionServices::isUserSystem() { return Ivra_Process::IsUserSystem(); }
bool ProductionServices::applyPhotoshopFix(bool) { return true; }
void ProductionServices::setPrivacyMode(bool on) {
    // A mirrored host connection that runs now gets (or loses) the privacy screen at once; later ones ask
    // the main object's switch when their stream starts.
    IvraRDP* rdp = m_engine.sessionManager();
    if (!rdp || !rdp->isHostMirroring() || !rdp->isConnected()) return;
    if (on) {
        if (!Ivra::Utility::enablePrivacyMode()) s_log.Normal("Privacy mode could not be enabled.");
    } else {
        Ivra::Utility::disablePrivacyMode();
    }
}
void ProductionServices::reevaluateConnectWithCode(bool allowed) { m_account.reevaluateConnectWithCode(allowed); }
bool ProductionServices::isScreenSaverSecure() { return Ivra::Utility::Ivra_WindowsUtil::IsScreenSaverSecure(); }
bool ProductionServices::systemDarkMode() { return m_settings.isOsUsingDarkmode(); }
bool ProductionServices::isSignedIn() { return m_account.isSignedIn(); }
QString ProductionServices::versionText() { return m_account.versionText(); }
void ProductionServices::hideTrayAndWidget() {}
void ProductionServices::checkAuthToken() { m_account.checkAuthToken(); }
void ProductionServices::refuseSecondInstance() {}
void ProductionServices::restartOutsideService() {
    // The main object's restart: it quits and starts the program again, now outside the service mode.
    s_log.Normal("Restarting outside the service mode.");
    emit m_ui.restartApplication();
}
QString ProductionServices::unprotectAccessCode(const QString& stored) {
    std::string plain;
    if (stored.isEmpty() || !m_engine.protocolPorts().platform.UnprotectString(stored.toStdString(), plain)) return QString();
    return QString::fromStdString(plain);
}

}  // namespace IvraController
