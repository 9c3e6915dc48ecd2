#include "IvraDisplayQt/app/controller/IvraStartupPush.h"

#include "IvraDisplayQt/app/controller/IvraControllerValues.h"
#include "Subsystems/utility/IvraSettingsStore.h"
#include "Subsystems/utility/Ivra_Log.h"

namespace IvraController {
namespace {
const Ivra::Logger::UnitLog s_log{L"ivqt"};
QString K(const char* key) { return QString::fromLatin1(key); }
}  // namespace

StartupPush::StartupPush(UiSignals& ui, IvraSettingsStore& settings, EnginePort& engine, SharedState& state,
                         ControllerSettings& controllerSettings, ServicesPort& services)
    : m_ui(ui), m_settings(settings), m_engine(engine), m_state(state), m_controllerSettings(controllerSettings),
      m_services(services) {}

int StartupPush::qualitySelectionIndex() { return ReadIntInRange(m_settings, K("IvraQuality"), 0, 2, 0); }
int StartupPush::frameRateSelectionIndex() {
    return FrameRateIndexFromText(m_settings.value(IvraSettingsStore::MainStore, K("IvraFramerate"), QStringLiteral("60")).toString());
}
int StartupPush::kmsDirectionSelectionIndex() { return ReadIntInRange(m_settings, K("IvraKMSPos"), 0, 3, 0); }

void StartupPush::handleUiStarted() {
    s_log.Normal("handleUiStarted");
    using S = UiSignals;
    // 1. Theme.
    const int theme = ReadIntInRange(m_settings, K("Theme"), 0, 2, 0);
    emit m_ui.toUI_setTheme(static_cast<S::ThemeSetting>(theme), m_services.systemDarkMode());
    // 2-3. A running twin that could not be reached: this start ends here.
    if (m_services.twinUnreached()) {
        m_services.refuseSecondInstance();
        return;
    }
    // 4. Started.
    m_state.uiStarted = true;
    const bool system = m_services.isUserSystem();
    emit m_ui.toUI_isRunningAsSystem(system);
    emit m_ui.toUI_localizationCode(m_settings.currentLocale());
    // 6. Sharing.
    bool screen = false, clipboard = false, audio = false;
    const int fileTransfer = ReadIntInRange(m_settings, K("IvraFileTransferSetting"), 0, 2, 0);
    if (m_settings.m_disableRDP) {
        emit m_ui.toUI_registryRDPDisabled(true);
    } else {
        screen = ReadBool(m_settings, K("IvraAllowScreenSharing"), true);
        clipboard = ReadBool(m_settings, K("IvraAllowClipboardSync"), false) && !m_settings.m_disableClipboardSync;
        audio = ReadBool(m_settings, K("IvraAllowAudioSharing"), false);
        emit m_ui.toUI_registryRDPDisabled(false);
        emit m_ui.toUI_changeSettingsCheckbox(S::SettingScreenSharingEnabled, screen);
        emit m_ui.toUI_changeSettingsCheckbox(S::SettingClipboardSyncEnabled, clipboard);
        emit m_ui.toUI_changeSettingsCheckbox(S::SettingAudioSharingEnabled, audio);
        emit m_ui.toUI_setFileTransferSetting(static_cast<S::FileTransferSetting>(fileTransfer));
    }
    m_state.allowScreenSharing = screen;
    m_state.allowClipboardSync = clipboard;
    m_state.allowAudioSharing = audio;
    // 7. Wireless.
    if (m_settings.m_disableMorva) {
        emit m_ui.toUI_registryIvraMorvaDisabled(true);
    } else {
        emit m_ui.toUI_registryIvraMorvaDisabled(false);
        emit m_ui.toUI_enableMorvaFromFeatureFlag(true);
        emit m_ui.toUI_enableIvraMorvaBackup(true);
    }
    // 8. The interface's main window is the visible one from now on.
    m_services.hideTrayAndWidget();
    // 9. Account and sleep.
    if (m_services.isSignedIn()) emit m_ui.toUI_userSignedIn();
    m_controllerSettings.setInitialPreventSleepValue();
    // 10. Remote-session lock.
    const int lock = ReadIntInRange(m_settings, K("rdpDisconnectLock"), 0, 2, 0);
    emit m_ui.toUI_setRDPLockValue(static_cast<S::RDPServiceLockSetting>(lock));
    s_log.Normal("setting Initial RDP Lock Preference, %d", lock);
    // 11. Version and name.
    emit m_ui.toUI_updateVersionNumber(m_services.versionText());
    emit m_ui.toUI_setApplicationName(QStringLiteral("Ivra Display"));
    // 12. The secure-login tip.
    if (!m_settings.m_disableSecureRemoteLogin) {
        const bool viewed = ParseBool(m_settings.valueOrInit(IvraSettingsStore::MainStore, K("SecureLoginTipViewed"), false), false);
        s_log.Normal("hasShownSecureLoginTip after setupSettings %d", int(viewed));
        emit m_ui.toUI_showSecureLoginTip(!viewed);
    }
    // 13. The check boxes.
    emit m_ui.toUI_changeSettingsCheckbox(S::SettingEnableIvraMorva, m_state.wifiStuffEnabled.load());
    emit m_ui.toUI_changeSettingsCheckbox(S::SettingScreenSharingEnabled, screen);
    emit m_ui.toUI_changeSettingsCheckbox(S::SettingClipboardSyncEnabled, clipboard);
    emit m_ui.toUI_changeSettingsCheckbox(S::SettingAudioSharingEnabled, audio);
    emit m_ui.toUI_changeSettingsCheckbox(S::SettingNotificationWhenConnected, m_state.showConnectionNotifications.load());
    emit m_ui.toUI_changeSettingsCheckbox(S::SettingsSendDiagnosticsData, m_controllerSettings.analyticsAllowed());
    emit m_ui.toUI_changeSettingsCheckbox(S::SettingsEnableHwAcceleration, m_state.useHWEncoding.load());
    emit m_ui.toUI_changeSettingsCheckbox(S::SettingEnableHEVCEncoding, m_state.useHEVCEncoding.load());
    emit m_ui.toUI_changeSettingsCheckbox(S::SettingsEnableUSBSupport, m_controllerSettings.androidUSBListening());
    // 14. Secure remote login forbidden while running as the service: start again outside it, and push
    // nothing more from this start.
    if (m_settings.m_disableSecureRemoteLogin && system) {
        m_services.setRunAsService(false);
        m_services.restartOutsideService();
        return;
    }
    emit m_ui.toUI_RegistryDisabledRunAsSystemService(m_settings.m_disableSecureRemoteLogin);
    // 15. Start at login and service mode.
    emit m_ui.toUI_changeSettingsCheckbox(S::SettingOpenAtLogin, m_services.openAtLogin() || system);
    emit m_ui.toUI_changeSettingsCheckbox(S::SettingsRunAsSystemService, system);
    // 16. Automatic updates.
    if (m_settings.m_disableAutoUpdate) {
        m_services.writeAutoUpdatePolicyOff();
        m_services.setAutoUpdate(false);
        emit m_ui.toUI_registryAutoUpdateDisabled(true);
    } else {
        emit m_ui.toUI_registryAutoUpdateDisabled(false);
        emit m_ui.toUI_changeSettingsCheckbox(S::SettingAutoUpdate, m_services.readAutoUpdatePolicy() != 0);
    }
    // 17. The account's token.
    if (m_engine.sessionManagerExists()) {
        s_log.Normal("handleUiStarted checkAuthToken");
        m_services.checkAuthToken();
    }
    // 18. Connect-with-code access: an access without a code is off.
    bool attended = ReadBool(m_settings, K("AttendedAccessEnabled"), false);
    bool unattended = ReadBool(m_settings, K("UnAttendedAccessEnabled"), false);
    const QString attendedCode = m_services.unprotectAccessCode(
        m_settings.value(IvraSettingsStore::MainStore, K("AttendedAccessCode"), QString()).toString());
    const QString unattendedCode = m_services.unprotectAccessCode(
        m_settings.value(IvraSettingsStore::MainStore, K("UnAttendedAccessCode"), QString()).toString());
    if (attended && attendedCode.isEmpty()) {
        attended = false;
        m_settings.setValue(IvraSettingsStore::MainStore, K("AttendedAccessEnabled"), false);
    }
    if (unattended && unattendedCode.isEmpty()) {
        unattended = false;
        m_settings.setValue(IvraSettingsStore::MainStore, K("UnAttendedAccessEnabled"), false);
    }
    emit m_ui.toUI_setConnectWithCodeAccess(attended, attendedCode, unattended, unattendedCode);
}

}  // namespace IvraController
