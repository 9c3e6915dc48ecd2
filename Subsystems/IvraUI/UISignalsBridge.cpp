// The bridge's state and construction: properties, models, the notification-area icon and its menu.
#include "Subsystems/IvraUI/UISignalsBridge.h"

#include <QAction>
#include <QFontDatabase>
#include <QIcon>
#include <QMenu>
#include <QQmlContext>
#include <QQmlEngine>
#include <QTimer>

#include "Platform/registry/registry.h"
#include "Subsystems/IvraUI/ConnectionModels.h"
#include "Subsystems/IvraUI/DeviceModel.h"
#include "Subsystems/IvraUI/ScreenChoiceModel.h"
#include "Subsystems/IvraUI/UiDetailsObjects.h"
#include "Subsystems/utility/Ivra_WindowsUtil.h"

namespace {

// Dark only when the user's app theme value reads, is four bytes, and is 0; anything else is light.
bool SystemUsesDarkAppTheme() {
    Platform::registry::Key key;
    if (key.Open(Platform::registry::Root::CurrentUser,
                 L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                 Platform::registry::Access::Read) != Platform::registry::kSuccess)
        return false;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (key.Query(L"AppsUseLightTheme", &type, &data, 4) != Platform::registry::kSuccess) return false;
    if (data.size() != 4) return false;
    return data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 0;
}

const char* const kFontFiles[] = {
    ":/Fonts/DMSans-Bold.ttf",   ":/Fonts/DMSans-BoldItalic.ttf",   ":/Fonts/DMSans-Italic.ttf",
    ":/Fonts/DMSans-Medium.ttf", ":/Fonts/DMSans-MediumItalic.ttf", ":/Fonts/DMSans-Regular.ttf",
};

}  // namespace

UISignalsBridge::UISignalsBridge(QObject* parent) : UISignalsBridge(parent, kInitialStartupPeriodMs) {}

UISignalsBridge::UISignalsBridge(QObject* parent, int initialStartupPeriodMs) : QObject(parent) {
    m_titleBarThemer = [](qulonglong id, bool dark) {
        Ivra::Utility::Ivra_WindowsUtil::SetDarkTitleBar(static_cast<Ivra::Utility::IvraWindowHandle>(id), dark);
    };
    m_uiSignals = UiSignals::instance();
    qRegisterMetaType<UISignalsBridge::CwcConnectionState>();
    qRegisterMetaType<UISignalsBridge::CwcConnectionState>("CwcConnectionState");

    const QIcon icon(QStringLiteral(":/Icons/ivra_icon.ico"));
    m_trayIcon = new QSystemTrayIcon(icon, this);
    m_trayIcon->setVisible(true);
    connect(m_trayIcon, &QSystemTrayIcon::activated, this, &UISignalsBridge::iconActivated);

    m_trayMenu = new QMenu();
    m_trayTitleAction = m_trayMenu->addAction(icon, tr("Ivra Display"));
    m_trayTitleAction->setEnabled(false);
    m_trayMenu->addSeparator();
    QAction* quit = m_trayMenu->addAction(tr("Quit Ivra"));
    connect(quit, &QAction::triggered, this, &UISignalsBridge::quitActionTriggered);
    m_trayIcon->setContextMenu(m_trayMenu);
    setTrayHostPresent(QSystemTrayIcon::isSystemTrayAvailable());

    connectNotifications();

    if (SystemUsesDarkAppTheme())
        handle_toUI_setTheme(UiSignals::ThemeDark, true);
    else
        handle_toUI_setTheme(UiSignals::ThemeLight, false);

    setAppStoreCountryCode(QStringLiteral("US"));
    setAppStoreImageSuffix(QStringLiteral("en"));
    setAppStoreLanguageCode(QStringLiteral("EN"));

    setConnectionProperties(new ConnectionProperties(nullptr, QVariantMap()));

    setShowFirewallAlert(false);
    setShowNetworkAlert(false);
    setCwcState(CwcIdle);
    setCwcCodeInvalid(false);
    setAttendedEnabled_ConnectWithCodeAccess(false);
    setUnattendedEnabled_ConnectWithCodeAccess(false);
    setFileTransferBtnEnabled(false);
    setFileTransferCwCFolder(QString());
    setFileTransferModelLoaded(false);
    setInitialSignInServerIndex(0);
    setIsConnected(false);
    setIsConnectionStarting(false);
    setLockOnRemoteDisconnect(UiSignals::AUTO);
    setNoDevicesShownYet(true);
    setShowCwCFileTransferDialog(false);
    setShowCwCRequestDialog(false);
    setShowNewDeviceIDNotification(false);
    setShowNewDeviceIDWarning(false);
    setShowOnStartup(false);
    setUsbConnectionInProgress(false);
    setShowKMSFeature(false);
    setConnectionIsKMS(false);
    setHasActiveClientConnections(false);
    setHasActiveHostConnections(false);
    setConnectWithCodeOptInEnabled(false);
    setHideUpdateAccessDialogForRestOfSession(false);

    ConnectionProperties* placeholder = connectionProperties();
    placeholder->setName(QStringLiteral("Not Connected"));
    placeholder->setConnectionType(UiSignals::ConnectionTypeRDP);
    placeholder->setIsHost(false);
    placeholder->setIsMirrored(false);
    placeholder->setIsConnectWithCode(false);
    placeholder->setIsFileTransferOnly(false);
    placeholder->setIsFileTransferEnabled(false);
    placeholder->setFileTransferDisabledByRemoteDevice(false);

    setConnectionStatistics(new ConnectionStatistics(nullptr, QVariantMap()));
    setConnectionDisplaySettings(new ConnectionDisplaySettings(nullptr, QVariantMap()));
    for (QObject* object : {static_cast<QObject*>(connectionProperties()),
                            static_cast<QObject*>(connectionStatistics()),
                            static_cast<QObject*>(connectionDisplaySettings())})
        QQmlEngine::setObjectOwnership(object, QQmlEngine::CppOwnership);

    QTimer::singleShot(initialStartupPeriodMs, this, [this] { setInitialStartupPeriodPassed(true); });
}

UISignalsBridge::~UISignalsBridge() = default;

void UISignalsBridge::connectNotifications() {
    UiSignals* hub = m_uiSignals;
    connect(hub, &UiSignals::toUI_enableMorvaFromFeatureFlag, this, &UISignalsBridge::handle_toUI_enableMorvaFromFeatureFlag);
    connect(hub, &UiSignals::toUI_enableCwcRequestFeature, this, &UISignalsBridge::handle_toUI_enableCwcRequestFeature);
    connect(hub, &UiSignals::toUI_enableIvraMorvaBackup, this, &UISignalsBridge::handle_toUI_enableIvraMorvaBackup);
    connect(hub, &UiSignals::toUI_updateAccountEmail, this, &UISignalsBridge::handle_toUI_updateAccountEmail);
    connect(hub, &UiSignals::toUI_updateKMSConnection, this, &UISignalsBridge::updateKMSConnection);
    connect(hub, &UiSignals::toUI_enableFileTransfer, this, &UISignalsBridge::handle_toUI_enableFileTransfer);
    connect(hub, &UiSignals::toUI_hideClipboardSettings, this, &UISignalsBridge::handle_toUI_hideClipboardSettings);
    connect(hub, &UiSignals::toUI_networkIssueDetected, this, &UISignalsBridge::handle_toUI_networkIssueDetected);
    connect(hub, &UiSignals::toUI_reportMirroredScreenSwitchingEnabled, this,
            &UISignalsBridge::handle_toUI_reportMirroredScreenSwitchingEnabled);
    connect(hub, &UiSignals::toUI_isRunningAsSystem, this, &UISignalsBridge::handle_toUI_isRunningAsSystem);
    connect(hub, &UiSignals::toUI_setLoginButtonsEnabled, this, &UISignalsBridge::handle_toUI_setLoginButtonsEnabled);
    connect(hub, &UiSignals::toUI_showRestartMessage, this, &UISignalsBridge::handle_toUI_showRestartMessage);
    connect(hub, &UiSignals::toUI_enableKMSFeature, this, &UISignalsBridge::handle_toUI_enableKMSFeature);
    connect(hub, &UiSignals::toUI_connectionIsKMS, this, &UISignalsBridge::handle_toUI_connectionIsKMS);
    connect(hub, &UiSignals::toUI_userSignedIn, this, &UISignalsBridge::handle_toUI_userSignedIn);
    connect(hub, &UiSignals::toUI_userSignedOut, this, &UISignalsBridge::handle_toUI_userSignedOut);
    connect(hub, &UiSignals::toUI_waitForEmailVerification, this, &UISignalsBridge::handle_toUI_waitForEmailVerification);
    connect(hub, &UiSignals::toUI_accountPageNotOpened, this, &UISignalsBridge::handle_toUI_accountPageNotOpened);
    connect(hub, &UiSignals::toUI_connectionEnded, this, &UISignalsBridge::handle_toUI_connectionEnded);
    connect(hub, &UiSignals::toUI_connectionStarted, this, &UISignalsBridge::handle_toUI_connectionStarted);
    connect(hub, &UiSignals::toUI_floatingWindowClosed, this, &UISignalsBridge::handle_toUI_connectionEnded);
    connect(hub, &UiSignals::toUI_startingConnection, this, &UISignalsBridge::handle_toUI_startingConnection);
    connect(hub, &UiSignals::toUI_connectWithCodeResponse, this, &UISignalsBridge::handle_toUI_connectWithCodeResponse);
    connect(hub, &UiSignals::toUI_promptForConnectWithCode, this, &UISignalsBridge::handle_toUI_promptForConnectWithCode);
    connect(hub, &UiSignals::toUI_setConnectWithCodeAccess, this, &UISignalsBridge::handle_toUI_setConnectWithCodeAccess);
    connect(hub, &UiSignals::toUI_setConnectWithCodeDeviceID, this,
            &UISignalsBridge::handle_toUI_setConnectWithCodeDeviceID);
    connect(hub, &UiSignals::toUI_setConnectWithCodeUIEnabled, this,
            &UISignalsBridge::handle_toUI_setConnectWithCodeUIEnabled);
    connect(hub, &UiSignals::toUI_showConnectWithCodeConnectionStatus, this,
            &UISignalsBridge::handle_toUI_showConnectWithCodeConnectionStatus);
    connect(hub, &UiSignals::toUI_setDisplayPerformanceIndex, this,
            &UISignalsBridge::handle_toUI_setDisplayPerformanceIndex);
    connect(hub, &UiSignals::toUI_setFrameRateIndex, this, &UISignalsBridge::handle_toUI_setFrameRateIndex);
    connect(hub, &UiSignals::toUI_setKMSDirectionIndex, this, &UISignalsBridge::handle_toUI_setKMSDirectionIndex);
    connect(hub, &UiSignals::toUI_setResolutionIndex, this, &UISignalsBridge::handle_toUI_setResolutionIndex);
    connect(hub, &UiSignals::toUI_setResolutionOptions, this, &UISignalsBridge::handle_toUI_setResolutionOptions);
    connect(hub, &UiSignals::toUI_setScalingIndex, this, &UISignalsBridge::handle_toUI_setScalingIndex);
    connect(hub, &UiSignals::toUI_setScalingOptions, this, &UISignalsBridge::handle_toUI_setScalingOptions);
    connect(hub, &UiSignals::toUI_changeSettingsCheckbox, this, &UISignalsBridge::handle_toUI_changeSettingsCheckbox);
    connect(hub, &UiSignals::toUI_localizationCode, this, &UISignalsBridge::handle_toUI_localizationCode);
    connect(hub, &UiSignals::toUI_setFireWallWarningDisabled, this, &UISignalsBridge::handle_toUI_firewallWarningVisibility);
    connect(hub, &UiSignals::toUI_setPrivacyMode, this, &UISignalsBridge::handle_toUI_setPrivacyMode);
    connect(hub, &UiSignals::toUI_setRDPLockValue, this, &UISignalsBridge::handle_toUI_setRDPLockValue);
    connect(hub, &UiSignals::toUI_setSignInServerIndex, this, &UISignalsBridge::handle_toUI_setSignInServerIndex);
    connect(hub, &UiSignals::toUI_setTheme, this, &UISignalsBridge::handle_toUI_setTheme);
    connect(hub, &UiSignals::toUI_enableFileTransferCwC, this, &UISignalsBridge::handle_toUI_enableFileTransferCwC);
    connect(hub, &UiSignals::toUI_blurMainWindow, this, &UISignalsBridge::handle_toUI_blurMainWindow);
    connect(hub, &UiSignals::toUI_handleMirrorEvent, this, &UISignalsBridge::handle_toUI_handleMirrorEvent);
    connect(hub, &UiSignals::toUI_hide, this, &UISignalsBridge::handle_toUI_hide);
    connect(hub, &UiSignals::toUI_exit, this, &UISignalsBridge::handle_toUI_exit);
    connect(hub, &UiSignals::toUI_listOfAndroidDevices, this, &UISignalsBridge::setListOfAndroidDevices);
    connect(hub, &UiSignals::toUI_offlineStatusUpdated, this, &UISignalsBridge::handle_toUI_offlineStatusUpdated);
    connect(hub, &UiSignals::toUI_raiseToFront, this, &UISignalsBridge::handle_toUI_raiseToFront);
    connect(hub, &UiSignals::toUI_registryAutoUpdateDisabled, this,
            &UISignalsBridge::handle_toUI_registryAutoUpdateDisabled);
    connect(hub, &UiSignals::toUI_registryIvraMorvaDisabled, this,
            &UISignalsBridge::handle_toUI_registryIvraMorvaDisabled);
    connect(hub, &UiSignals::toUI_registryRDPDisabled, this, &UISignalsBridge::handle_toUI_registryRDPDisabled);
    connect(hub, &UiSignals::toUI_reportMirroredDisplay, this, &UISignalsBridge::handle_toUI_reportMirroredDisplay);
    connect(hub, &UiSignals::toUI_setAMDSWarningLabel, this, &UISignalsBridge::handle_toUI_setAMDSWarningLabel);
    connect(hub, &UiSignals::toUI_setFileTransferCwCFolder, this, &UISignalsBridge::handle_toUI_setFileTransferCwCFolder);
    connect(hub, &UiSignals::toUI_setFileTransferManager, this, &UISignalsBridge::handle_toUI_setFileTransferManager);
    connect(hub, &UiSignals::toUI_setFileTransferSetting, this, &UISignalsBridge::handle_toUI_setFileTransferSetting);
    connect(hub, &UiSignals::toUI_showPhotoshopFixSetting, this, &UISignalsBridge::handle_toUI_showPhotoshopFixSetting);
    connect(hub, &UiSignals::toUI_showScreenChoice, this, &UISignalsBridge::handle_toUI_showScreenChoice);
    connect(hub, &UiSignals::toUI_updateConnectionStatistics, this,
            &UISignalsBridge::handle_toUI_updateConnectionStatistics);
    connect(hub, &UiSignals::toUI_updateVersionNumber, this, &UISignalsBridge::handle_toUI_updateVersionNumber);
    connect(hub, &UiSignals::toUI_setConnectWithCodeOptInEnabled, this,
            &UISignalsBridge::handle_toUI_setConnectWithCodeOptInEnabled);
    connect(hub, &UiSignals::toUI_setApplicationName, this, &UISignalsBridge::handle_toUI_setApplicationName);
    connect(hub, &UiSignals::toUI_updatedMorvaDevices, this, &UISignalsBridge::handle_toUI_updatedMorvaDevices);
    connect(hub, &UiSignals::toUI_updatedRdpDevices, this, &UISignalsBridge::handle_toUI_updatedRdpDevices);
    connect(hub, &UiSignals::toUI_showSecureLoginTip, this, &UISignalsBridge::handle_toUI_showSecureLoginTip);
    connect(hub, &UiSignals::toUI_showAmds, this, &UISignalsBridge::showAMDSDialog);
    connect(hub, &UiSignals::toUI_showMirrorDisplaySelectionDialog, this,
            &UISignalsBridge::handle_toUI_showMirrorSelectionDialog);
    connect(hub, &UiSignals::toUI_hasScreenSaverPassword, this, &UISignalsBridge::handle_toUI_hasScreenSaverPassword);
    connect(hub, &UiSignals::toUI_modernStandbyIdle, this, &UISignalsBridge::handle_toUI_modernStandbyIdle);
    connect(hub, &UiSignals::toUI_showProtectedContentDialog, this,
            &UISignalsBridge::handle_toUI_showProtectedContentDialog);
    connect(hub, &UiSignals::toUI_showAdobeAutofixDialog, this, &UISignalsBridge::handle_toUI_showAdobeAutofixDialog);
    connect(hub, &UiSignals::toUI_showPreventSleepSetting, this, &UISignalsBridge::handle_toUI_showPreventSleepSetting);
    connect(hub, &UiSignals::toUI_RegistryDisabledRunAsSystemService, this,
            &UISignalsBridge::handle_toUI_registryDisabledRunAsService);
    connect(hub, &UiSignals::toUI_showGPUDriverOutdatedDialog, this,
            &UISignalsBridge::handle_toUI_showGPUDriverOutdatedDialog);
    connect(hub, &UiSignals::toUI_showGenericMessageBoxDialog, this,
            &UISignalsBridge::handle_toUI_showGenericMessageBoxDialog);
}

void UISignalsBridge::initializeQmlContext(QQmlEngine* engine) {
    m_engine = engine;
    static const bool fontsOnce = [] {
        for (const char* file : kFontFiles) QFontDatabase::addApplicationFont(QString::fromLatin1(file));
        return true;
    }();
    (void)fontsOnce;
    UiSignals::registerMetaTypes();
    if (!m_myDevicesModel) {
        m_myDevicesModel = new DeviceModel(nullptr);
        m_morvaDevicesModel = new DeviceModel(nullptr);
        m_screenChoiceModel = new ScreenChoiceModel(nullptr);
        m_hostConnectionProperties = new ConnectionPropertiesModel(nullptr);
        m_hostConnectionStatistics = new ConnectionStatisticsModel(nullptr);
        m_hostConnectionDisplaySettings = new ConnectionDisplaySettingsModel(nullptr);
        m_clientConnectionProperties = new ConnectionPropertiesModel(nullptr);
        m_clientConnectionDisplaySettings = new ConnectionDisplaySettingsModel(nullptr);
        m_clientConnectionStatistics = new ConnectionStatisticsModel(nullptr);
    }
    QQmlContext* root = engine->rootContext();
    root->setContextProperty(QStringLiteral("myDevicesModel"), m_myDevicesModel);
    root->setContextProperty(QStringLiteral("morvaDevicesModel"), m_morvaDevicesModel);
    root->setContextProperty(QStringLiteral("screenChoiceModel"), m_screenChoiceModel);
    root->setContextProperty(QStringLiteral("hostConnectionProperties"), m_hostConnectionProperties);
    root->setContextProperty(QStringLiteral("hostConnectionStatistics"), m_hostConnectionStatistics);
    root->setContextProperty(QStringLiteral("hostConnectionDisplaySettings"), m_hostConnectionDisplaySettings);
    root->setContextProperty(QStringLiteral("clientConnectionProperties"), m_clientConnectionProperties);
    root->setContextProperty(QStringLiteral("clientConnectionDisplaySettings"), m_clientConnectionDisplaySettings);
    root->setContextProperty(QStringLiteral("clientConnectionStatistics"), m_clientConnectionStatistics);
    static const bool enumsOnce = [] {
        qmlRegisterType<UISignalsBridge>("com.ivra.uienums", 1, 0, "UiEnums");
        return true;
    }();
    (void)enumsOnce;
}

void UISignalsBridge::announceUiStarted() { emit m_uiSignals->uiHasStarted(); }

void UISignalsBridge::rebuildTrayTitle() {
    m_trayTitleAction->setText(applicationName() + QLatin1Char(' ') + versionNumber());
}

void UISignalsBridge::iconActivated(QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) emit m_uiSignals->toUI_raiseToFront();
}

void UISignalsBridge::quitActionTriggered() { emit m_uiSignals->quitApplication(); }
void UISignalsBridge::quitFromWindow() { emit m_uiSignals->quitApplication(); }
