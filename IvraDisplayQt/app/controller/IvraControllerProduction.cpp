#include "IvraDisplayQt/app/controller/IvraControllerProduction.h"

#include "IvraDisplayQt/engine/IvraEngine.h"
#include "Subsystems/IvraVideo/Viewer/Ivra_QtDesktopViewerQML.h"
#include "Subsystems/protocol/Ivra_RDSSystemPorts.h"
#include "Subsystems/utility/IvraSettingsStore.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_ProcessIdentity.h"
#include "Subsystems/utility/Ivra_Thread.h"
#include "Subsystems/utility/Ivra_WindowsUtil.h"
#include "Subsystems/web/IvraWebManager.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QQuickWindow>
#include <QTimer>

#include <atomic>
#include <chrono>

namespace IvraController {
namespace {
const Ivra::Logger::UnitLog s_log{L"ivqt"};
}  // namespace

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
void ProductionServices::setPrivacyMode(bool on) { m_engine.applyPrivacyModeToRunningHost(on); }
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
