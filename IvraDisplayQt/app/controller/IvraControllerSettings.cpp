#include "IvraDisplayQt/app/controller/IvraControllerSettings.h"

#include "IvraDisplayQt/app/controller/IvraControllerValues.h"
#include "Subsystems/utility/IvraSettingsStore.h"
#include "Subsystems/utility/Ivra_Log.h"

#include <QRegularExpression>

namespace IvraController {
namespace {
const Ivra::Logger::UnitLog s_log{L"ivqt"};
QString K(const char* key) { return QString::fromLatin1(key); }
}  // namespace

ControllerSettings::ControllerSettings(UiSignals& ui, IvraSettingsStore& settings, EnginePort& engine,
                                       SharedState& state, ServicesPort& services, QObject* parent)
    : QObject(parent), m_ui(ui), m_settings(settings), m_engine(engine), m_state(state), m_services(services) {}

void ControllerSettings::connectRequests() {
    UiSignals* ui = &m_ui;
    connect(ui, &UiSignals::settingCheckboxChanged, this,
            [this](UiSignals::SettingsNames id, bool checked) { handleSettingChange(id, checked); });
    connect(ui, &UiSignals::setDeviceOptions, this,
            [this](QString u, QString n, QString c, int i) { setDeviceOptions(u, n, c, i); });
    connect(ui, &UiSignals::setFileTransferSetting, this, [this](UiSignals::FileTransferSetting s) { setFileTransferSetting(s); });
    connect(ui, &UiSignals::setRDPServiceLockBehavior, this,
            [this](UiSignals::RDPServiceLockSetting s) { setRDPLockPreference(s); });
    connect(ui, &UiSignals::dontAskAmds, this, [this](bool n) { dontAskAmds(n); });
    connect(ui, &UiSignals::dontShowProtectedContentDialog, this, [this](bool h) { hideProtectedContentDialog(h); });
    connect(ui, &UiSignals::hideSecureLoginTip, this, [this] { markSecureLoginTipViewed(); });
}

void ControllerSettings::store(const char* key, const QVariant& value) {
    m_settings.setValue(IvraSettingsStore::MainStore, K(key), value);
}

bool ControllerSettings::readBool(const char* key, bool defaultValue, bool init) {
    const QVariant v = init ? m_settings.valueOrInit(IvraSettingsStore::MainStore, K(key), defaultValue)
                            : m_settings.value(IvraSettingsStore::MainStore, K(key), QVariant());
    return ParseBool(v, defaultValue);
}

void ControllerSettings::echo(UiSignals::SettingsNames id, bool value) { emit m_ui.toUI_changeSettingsCheckbox(id, value); }

// Start-up load -----------------------------------------------------------------------------------------

void ControllerSettings::setupSettings() {
    s_log.Detailed("IvraDisplayQt::setupSettings");
    auto init = [this](const char* key, const QVariant& def) {
        return m_settings.valueOrInit(IvraSettingsStore::MainStore, K(key), def);
    };
    (void)readBool("IvraInstalledAppleDrivers", false, true);

    const QString rate = init("IvraFramerate", QStringLiteral("60")).toString();
    m_frameRateIndex = FrameRateIndexFromText(rate);
    emit m_ui.toUI_setFrameRateIndex(m_frameRateIndex, QString());
    s_log.Normal("  frame rate = %s", rate.toStdString().c_str());

    (void)ParseIntInRange(init("rdpDisconnectLock", 0), 0, 2, 0);

    m_kmsPosition = ParseIntInRange(init("IvraKMSPos", 0), 0, 3, 0);
    emit m_ui.toUI_setKMSDirectionIndex(m_kmsPosition, QString());
    s_log.Normal("  KMS Host Position = %d", m_kmsPosition);

    m_quality = ParseIntInRange(init("IvraQuality", 0), 0, 2, 0);
    emit m_ui.setDisplayPerformaceIndex(m_quality, QString());

    (void)readBool("IvraSuccessfulConnect", false, true);
    (void)readBool("IvraRanExtend", false, true);
    store("IvraWifiActivated", true);

    if (m_settings.m_disableMorva) {
        setWifiStuffEnabled(false);
        emit m_ui.toUI_registryIvraMorvaDisabled(true);
    } else {
        setWifiStuffEnabled(readBool("IvraWifiEnable", false, true));
        emit m_ui.toUI_registryIvraMorvaDisabled(false);
    }

    if (m_settings.m_disableRDP) {
        m_state.allowScreenSharing = false;
        m_state.allowClipboardSync = false;
        m_state.allowAudioSharing = false;
    } else {
        m_state.allowScreenSharing = readBool("IvraAllowScreenSharing", true, true);
        // The clipboard may hold passwords: it is not synchronised until the user says so.
        m_state.allowClipboardSync = readBool("IvraAllowClipboardSync", false, true) && !m_settings.m_disableClipboardSync;
        m_state.allowAudioSharing = readBool("IvraAllowAudioSharing", false, true);
    }
    s_log.Normal("allowScreenSharing %d", int(m_state.allowScreenSharing.load()));
    s_log.Normal("allowClipboardSync %d", int(m_state.allowClipboardSync.load()));
    s_log.Normal("allowAudioSharing %d", int(m_state.allowAudioSharing.load()));

    m_fileTransfer = ParseIntInRange(init("IvraFileTransferSetting", 0), 0, 2, 0);
    s_log.Normal("fileTransferSetting %d", m_fileTransfer);

    m_state.useHWEncoding = readBool("UseHWEncoding", true, true);
    s_log.Normal("UseHWEncoding %d", int(m_state.useHWEncoding.load()));
    m_state.useHEVCEncoding = readBool("UseHEVCEncoding", false, true);
    s_log.Normal("UseHEVCEncoding %d", int(m_state.useHEVCEncoding.load()));

    m_androidUSB = m_engine.setAndroidUSBListening(readBool("EnableAndroidUSBListening", true, true));

    m_state.showConnectionNotifications =
        readBool("IvraShowConnectionNotifications", m_state.showConnectionNotifications.load(), true);
    s_log.Normal("showConnectionNotifications after setupSettings %d", int(m_state.showConnectionNotifications.load()));
    s_log.Normal("enablePenFeatures after setupSettings %d", int(readBool("IvraEnablePenFeatures", true, true)));
    s_log.Normal("enableLineLead after setupSettings %d", int(readBool("IvraEnableLineLead", false, true)));
    for (const char* key : {"shownPhotoshopStylusHelpNotification", "shownKritaStylusHelpNotification",
                            "shownZBrushStylusHelpNotification", "shownClipStudioPaintStylusHelpNotification",
                            "shownDrawpileStylusHelpNotification"})
        (void)readBool(key, false, true);

    m_analytics = ParseBool(m_settings.value(IvraSettingsStore::MainStore, K("OkayToSendAnalytics"), QVariant()), false);
    const int cues = ParseIntInRange(m_settings.value(IvraSettingsStore::MainStore, K("ShowMonitorOrientationCues"), -1), -1, 1, -1);
    m_orientationCues = cues > 0;
    m_backgroundWifi = readBool("IvraBackgroundWifiEnable", false, false) && !m_settings.m_disableMorva;
    m_state.privacyMode = ParseBool(m_settings.value(IvraSettingsStore::MainStore, K("EnablePrivacyMode"), 0), false);
    m_state.preventSleep = !m_settings.m_disablePreventSleep && readBool("IvraPreventSleep", false, false);
}

// Changes -----------------------------------------------------------------------------------------------

void ControllerSettings::setWifiStuffEnabled(bool on) {
    s_log.Detailed("IvraDisplayQt::SetWifiStuffEnabled");
    const bool was = m_state.wifiStuffEnabled.exchange(on);
    m_engine.setWifiListening(on);
    if (!on && was) m_engine.cutWifi();
}

void ControllerSettings::setWifiEnabled(bool on) {
    setWifiStuffEnabled(on);
    store("IvraWifiEnable", m_state.wifiStuffEnabled.load());
    echo(UiSignals::SettingEnableIvraMorva, m_state.wifiStuffEnabled.load());
}

void ControllerSettings::setInitialPreventSleepValue() {
    const bool shown = !m_settings.m_disablePreventSleep;
    m_state.preventSleep = shown && readBool("IvraPreventSleep", false, false);
    emit m_ui.toUI_showPreventSleepSetting(shown);
    echo(UiSignals::SettingPreventSleepEnabled, m_state.preventSleep.load());
}

void ControllerSettings::handleSettingChange(UiSignals::SettingsNames id, bool checked) {
    s_log.Normal("handleSettingChange %d %d", int(id), int(checked));
    const IvraSettingsStore& policy = m_settings;
    switch (id) {
    case UiSignals::SettingAutoUpdate:
        if (checked && m_settings.m_disableAutoUpdate) {
            emit m_ui.toUI_registryAutoUpdateDisabled(true);
            echo(id, false);
            return;
        }
        m_services.setAutoUpdate(checked);
        echo(id, checked);
        return;
    case UiSignals::SettingOpenAtLogin:
        m_services.setOpenAtLogin(checked);
        echo(id, m_services.openAtLogin());
        return;
    case UiSignals::SettingEnableIvraMorva:
        if (checked && policy.m_disableMorva) {
            emit m_ui.toUI_registryIvraMorvaDisabled(true);
            echo(id, m_state.wifiStuffEnabled.load());
            return;
        }
        setWifiEnabled(checked);
        return;
    case UiSignals::SettingScreenSharingEnabled:
    case UiSignals::SettingAudioSharingEnabled:
        if (policy.m_disableRDP) {
            emit m_ui.toUI_registryRDPDisabled(true);
            echo(id, false);
            return;
        }
        if (id == UiSignals::SettingScreenSharingEnabled) {
            m_state.allowScreenSharing = checked;
            store("IvraAllowScreenSharing", checked);
            s_log.Normal("allowScreenSharing %d", int(checked));
            echo(id, checked);
            if (!checked) {
                m_engine.disconnectHostConnections();
                m_engine.startUnpublishDevice(0);
            }
            m_services.reevaluateConnectWithCode(checked);
        } else {
            m_state.allowAudioSharing = checked;
            store("IvraAllowAudioSharing", checked);
            s_log.Normal("allowAudioSharing %d", int(checked));
            echo(id, checked);
            if (m_engine.sessionManagerExists()) m_engine.applyAudioSharingSetting();
        }
        return;
    case UiSignals::SettingSendEmailNewDeviceLogsIn:
    case UiSignals::SettingSendEmailHostAuthenticatesConnection:
    case UiSignals::SettingSendEmailHostReceivesConnection: {
        const int preference = id == UiSignals::SettingSendEmailNewDeviceLogsIn ? 0
                               : id == UiSignals::SettingSendEmailHostAuthenticatesConnection ? 2 : 1;
        m_email[preference] = checked;
        m_services.setPreference(preference, checked);
        echo(id, checked);
        return;
    }
    case UiSignals::SettingNotificationWhenConnected:
        m_state.showConnectionNotifications = checked;
        store("IvraShowConnectionNotifications", checked);
        echo(id, checked);
        return;
    case UiSignals::SettingsEnableHwAcceleration:
        s_log.Normal("IvraDisplayQt::setHwAccelerationEnabled");
        s_log.Normal("HW Encoding Enabled %d", int(checked));
        m_state.useHWEncoding = checked;
        store("UseHWEncoding", checked);
        echo(id, checked);
        return;
    case UiSignals::SettingsSendDiagnosticsData:
        s_log.Normal("IvraDisplayQt::setAllowAnalytics %s", checked ? "checked" : "unchecked");
        store("OkayToSendAnalytics", checked ? 1 : 0);
        m_analytics = checked;
        m_services.setAnalyticsAllowed(checked);
        echo(id, checked);
        return;
    case UiSignals::SettingsEnableUSBSupport:
        s_log.Normal("IvraDisplayQt::setAndroidUSB %s", checked ? "checked" : "unchecked");
        m_androidUSB = m_engine.setAndroidUSBListening(checked);
        store("EnableAndroidUSBListening", m_androidUSB);
        echo(id, m_androidUSB);
        return;
    case UiSignals::SettingsRunAsSystemService: {
        if (checked && policy.m_disableSecureRemoteLogin) {
            emit m_ui.toUI_RegistryDisabledRunAsSystemService(true);
            echo(id, m_services.isRunAsService());
            return;
        }
        if (checked != m_services.isRunAsService()) {
            emit m_ui.toUI_showRestartMessage(checked != m_services.isUserSystem());
            if (!m_services.setRunAsService(checked))
                s_log.Normal("ERROR: Could not set registry value to run Ivra as a service!");
        }
        echo(id, m_services.isRunAsService());
        return;
    }
    case UiSignals::SettingsPrivacyMode:
        store("EnablePrivacyMode", checked ? 1 : 0);
        m_state.privacyMode = checked;
        m_services.setPrivacyMode(checked);
        echo(id, checked);
        return;
    case UiSignals::SettingAutoPhotoshopFix:
        s_log.Normal(checked ? "User Enabled the Photoshop fix" : "User Disabled the Photoshop fix");
        echo(id, m_services.applyPhotoshopFix(checked));
        return;
    case UiSignals::SettingEnableIvraMorvaBackupWifi:
        if (checked && policy.m_disableMorva) {
            emit m_ui.toUI_registryIvraMorvaDisabled(true);
            echo(id, m_backgroundWifi);
            return;
        }
        m_backgroundWifi = checked;
        store("IvraBackgroundWifiEnable", checked);
        echo(id, checked);
        return;
    case UiSignals::SettingShowMonitorOrientationAnimation:
        store("ShowMonitorOrientationCues", checked ? 1 : 0);
        m_orientationCues = checked;
        echo(id, checked);
        return;
    case UiSignals::SettingEnableHEVCEncoding:
        store("UseHEVCEncoding", checked ? 1 : 0);
        m_state.useHEVCEncoding = checked;
        echo(id, checked);
        return;
    case UiSignals::SettingExperimentalConnectWithCode:
        if (checked && policy.m_disableCwC) {
            echo(id, m_experimentalCwC);
            return;
        }
        m_experimentalCwC = checked;
        m_services.reevaluateConnectWithCode(m_state.allowScreenSharing.load());
        echo(id, checked);
        return;
    case UiSignals::SettingClipboardSyncEnabled:
        if (checked && (policy.m_disableClipboardSync || policy.m_disableRDP)) {
            if (policy.m_disableRDP) emit m_ui.toUI_registryRDPDisabled(true);
            emit m_ui.toUI_hideClipboardSettings(true);
            echo(id, m_state.allowClipboardSync.load());
            return;
        }
        m_state.allowClipboardSync = checked;
        m_engine.setClipboardSharingEnabled(checked);
        store("IvraAllowClipboardSync", checked);
        s_log.Normal("allowClipboardSync %d", int(checked));
        echo(id, checked);
        return;
    case UiSignals::SettingPreventSleepEnabled:
        if (checked && policy.m_disablePreventSleep) {
            emit m_ui.toUI_showPreventSleepSetting(false);
            echo(id, m_state.preventSleep.load());
            return;
        }
        emit m_ui.toUI_hasScreenSaverPassword(m_services.isScreenSaverSecure());
        m_state.preventSleep = checked;
        store("IvraPreventSleep", checked);
        s_log.Normal("preventSleep %d", int(checked));
        echo(id, checked);
        return;
    }
    s_log.Normal("Unknown setting %d ignored.", int(id));
}

// Other setting requests -----------------------------------------------------------------------------------

void ControllerSettings::setDeviceOptions(const QString& uuid, const QString& nickname, const QString& color, int imageIndex) {
    if (uuid.isEmpty()) return;
    const QString nick = PlainText(nickname);
    // Only a colour of the form "#rrggbb" and an image the interface has are stored.
    static const QRegularExpression kColour(QStringLiteral("^#[0-9A-Fa-f]{6}$"));
    if (!kColour.match(color).hasMatch() || imageIndex < -1 || imageIndex > 99) {
        s_log.Normal("Device options with colour %s and image %d refused.", color.left(16).toStdString().c_str(), imageIndex);
        return;
    }
    s_log.Normal("IvraDisplayQt::handleSetDeviceOptions nickname: %s, color: %s, imageIndex: %d",
                 nick.toStdString().c_str(), color.toStdString().c_str(), imageIndex);
    IvraSettingsStore::GroupGuard group(m_settings, IvraSettingsStore::DeviceOptionsStore, DeviceGroup(uuid));
    m_settings.setValue(IvraSettingsStore::DeviceOptionsStore, K("nickname"), nick);
    m_settings.setValue(IvraSettingsStore::DeviceOptionsStore, K("color"), color);
    m_settings.setValue(IvraSettingsStore::DeviceOptionsStore, K("imageIndex"), imageIndex);
}

void ControllerSettings::setFileTransferSetting(int setting) {
    if (setting < UiSignals::FileTransferAllowForThisAccountOnly || setting > UiSignals::FileTransferDisallow) return;
    const bool cwcOff = setting != UiSignals::FileTransferAllowForAllAccounts;
    emit m_ui.toUI_enableCwcFileTransfer(!cwcOff);
    store("IvraFileTransferSetting", setting);
    m_fileTransfer = setting;
    s_log.Normal("fileTransferSetting %d", setting);
    emit m_ui.toUI_setFileTransferSetting(static_cast<UiSignals::FileTransferSetting>(setting));
}

void ControllerSettings::setRDPLockPreference(int setting) {
    s_log.Normal("handleSetRDPLockPreferenceChanged, %d", setting);
    if (setting < UiSignals::AUTO || setting > UiSignals::NEVER) return;
    store("rdpDisconnectLock", setting);
}

void ControllerSettings::dontAskAmds(bool needsInstall) { store(needsInstall ? "ignoreAMDSMissing" : "ignoreAMDSStopped", true); }
void ControllerSettings::hideProtectedContentDialog(bool hide) { store("HideProtectedContentWarningPrompt", hide); }
void ControllerSettings::markSecureLoginTipViewed() { store("SecureLoginTipViewed", true); }

}  // namespace IvraController
