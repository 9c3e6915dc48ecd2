// The one object through which the QML interface sees the program.
//
// It holds every value the pages bind to as a property with a change signal (an equal write is silent),
// owns the list models the pages show, the notification-area icon with its menu and the windows made at
// run time, and translates both ways: QML calls become request signals of UiSignals, and the hub's toUI_
// notifications arrive at the handle_toUI_ slots, which change properties and models and open windows.
// It never talks to the controller directly. GUI thread only.
//
// Source units: UISignalsBridge.cpp (state, construction, tray), UISignalsBridgeRequests.cpp (calls from
// QML), UISignalsBridgeNotifications.cpp (toUI_ handlers), UISignalsBridgeWindows.cpp (run-time windows
// and title bars).
#pragma once

#include <QEventLoop>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QUrl>
#include <QWindow>

#include <functional>
#include <optional>
#include <vector>

#include "Subsystems/IvraUI/ConnectionModels.h"
#include "Subsystems/IvraUI/IvraQmlProperty.h"
#include "Subsystems/IvraUI/UiDetailsObjects.h"
#include "Subsystems/IvraUI/UiSignals.h"

class DeviceModel;
class QAction;
class QListWidgetItem;
class QMenu;
class QQmlEngine;
class QTimer;
class ScreenChoiceModel;

class UISignalsBridge : public QObject {
    Q_OBJECT

public:
    // The progress of an outgoing connect-with-code attempt.
    enum CwcConnectionState : int {
        CwcIdle = 0,
        CwcValidating = 1,
        CwcWaitingForApproval = 2,
        CwcInvalid = 3,
        CwcRejected = 4,
        CwcDisabled = 5,
        CwcFailed = 6,
        CwcConnected = 7,
    };
    Q_ENUM(CwcConnectionState)

    // Settings check boxes, one per UiSignals::SettingsNames.
    IVRA_QML_PROPERTY(bool, checkboxAutoUpdate, CheckboxAutoUpdate)
    IVRA_QML_PROPERTY(bool, checkboxOpenAtLogin, CheckboxOpenAtLogin)
    IVRA_QML_PROPERTY(bool, checkboxEnableIvraMorva, CheckboxEnableIvraMorva)
    IVRA_QML_PROPERTY(bool, checkboxScreenSharingEnabled, CheckboxScreenSharingEnabled)
    IVRA_QML_PROPERTY(bool, checkboxAudioSharingEnabled, CheckboxAudioSharingEnabled)
    IVRA_QML_PROPERTY(bool, checkboxSendEmailNewDeviceLogsIn, CheckboxSendEmailNewDeviceLogsIn)
    IVRA_QML_PROPERTY(bool, checkboxSendEmailHostAuthenticatesConnection, CheckboxSendEmailHostAuthenticatesConnection)
    IVRA_QML_PROPERTY(bool, checkboxSendEmailHostReceivesConnection, CheckboxSendEmailHostReceivesConnection)
    IVRA_QML_PROPERTY(bool, checkboxNotificationWhenConnected, CheckboxNotificationWhenConnected)
    IVRA_QML_PROPERTY(bool, checkboxEnableHwAcceleration, CheckboxEnableHwAcceleration)
    IVRA_QML_PROPERTY(bool, checkboxSendDiagnosticsData, CheckboxSendDiagnosticsData)
    IVRA_QML_PROPERTY(bool, checkboxEnableUSBSupport, CheckboxEnableUSBSupport)
    IVRA_QML_PROPERTY(bool, checkboxRunAsSystemService, CheckboxRunAsSystemService)
    IVRA_QML_PROPERTY(bool, checkboxPrivacyMode, CheckboxPrivacyMode)
    IVRA_QML_PROPERTY(bool, checkboxAutoPhotoshopFix, CheckboxAutoPhotoshopFix)
    IVRA_QML_PROPERTY(bool, checkboxEnableIvraMorvaBackupWifi, CheckboxEnableIvraMorvaBackupWifi)
    IVRA_QML_PROPERTY(bool, checkboxShowMonitorOrientationAnimation, CheckboxShowMonitorOrientationAnimation)
    IVRA_QML_PROPERTY(bool, checkboxEnableHEVCEncoding, CheckboxEnableHEVCEncoding)
    IVRA_QML_PROPERTY(bool, checkboxExperimentalConnectWithCode, CheckboxExperimentalConnectWithCode)
    IVRA_QML_PROPERTY(bool, checkboxClipboardSyncEnabled, CheckboxClipboardSyncEnabled)
    IVRA_QML_PROPERTY(bool, checkboxPreventSleep, CheckboxPreventSleep)

    // Settings page extras.
    IVRA_QML_PROPERTY(bool, showPhotoshopFixSetting, ShowPhotoshopFixSetting)
    IVRA_QML_PROPERTY(bool, showPreventSleepSetting, ShowPreventSleepSetting)
    IVRA_QML_PROPERTY(bool, showRunAsServiceSetting, ShowRunAsServiceSetting)
    IVRA_QML_PROPERTY(bool, showClipboardSync, ShowClipboardSync)
    IVRA_QML_PROPERTY(bool, showRestartMessage, ShowRestartMessage)
    IVRA_QML_PROPERTY(bool, privacyModeVisible, PrivacyModeVisible)
    IVRA_QML_PROPERTY(bool, privacyModeEnabled, PrivacyModeEnabled)
    IVRA_QML_PROPERTY(bool, modernStandbyEnabled, ModernStandbyEnabled)
    IVRA_QML_PROPERTY(bool, screenSaverPasswordEnabled, ScreenSaverPasswordEnabled)
    IVRA_QML_PROPERTY(bool, isRunningAsSystem, IsRunningAsSystem)
    IVRA_QML_PROPERTY(bool, registryAutoUpdateDisabled, RegistryAutoUpdateDisabled)
    IVRA_QML_PROPERTY(bool, registryIvraMorvaDisabled, RegistryIvraMorvaDisabled)
    IVRA_QML_PROPERTY(bool, registryRDPDisabled, RegistryRDPDisabled)
    IVRA_QML_PROPERTY(bool, enableMorvaFromFeatureFlag, EnableMorvaFromFeatureFlag)
    IVRA_QML_PROPERTY(bool, enableIvraMorvaBackup, EnableIvraMorvaBackup)
    IVRA_QML_PROPERTY(UiSignals::RDPServiceLockSetting, lockOnRemoteDisconnect, LockOnRemoteDisconnect)
    IVRA_QML_PROPERTY(UiSignals::ThemeSetting, themeSetting, ThemeSetting)
    IVRA_QML_PROPERTY(QString, theme, Theme)

    // Account.
    IVRA_QML_PROPERTY(QString, accountEmail, AccountEmail)
    IVRA_QML_PROPERTY(bool, isUserSignedIn, IsUserSignedIn)
    IVRA_QML_PROPERTY(bool, waitForEmailVerification, WaitForEmailVerification)
    // The account page no browser could be opened for ("" once the user signs in or tries again).
    IVRA_QML_PROPERTY(QString, unopenedAccountPage, UnopenedAccountPage)
    // A notification area shows the tray icon (with its "Quit Ivra"); without one the window offers the quit.
    IVRA_QML_PROPERTY(bool, trayHostPresent, TrayHostPresent)
    IVRA_QML_PROPERTY(bool, loginButtonsEnabled, LoginButtonsEnabled)
    IVRA_QML_PROPERTY(int, initialSignInServerIndex, InitialSignInServerIndex)
    IVRA_QML_PROPERTY(bool, shouldShowSecureLoginTip, ShouldShowSecureLoginTip)

    // Connections.
    IVRA_QML_PROPERTY(bool, isConnected, IsConnected)
    IVRA_QML_PROPERTY(bool, isConnectionStarting, IsConnectionStarting)
    IVRA_QML_PROPERTY(bool, connectionInProgress, ConnectionInProgress)
    IVRA_QML_PROPERTY(bool, usbConnectionInProgress, UsbConnectionInProgress)
    IVRA_QML_PROPERTY(bool, showDisconnect, ShowDisconnect)
    IVRA_QML_PROPERTY(bool, showConnectionStartingCancelButton, ShowConnectionStartingCancelButton)
    IVRA_QML_PROPERTY(QString, connectionName, ConnectionName)
    IVRA_QML_PROPERTY(QString, deviceName, DeviceName)
    IVRA_QML_PROPERTY(bool, hasActiveHostConnections, HasActiveHostConnections)
    IVRA_QML_PROPERTY(bool, hasActiveClientConnections, HasActiveClientConnections)
    IVRA_QML_PROPERTY(bool, connectionIsKMS, ConnectionIsKMS)
    IVRA_QML_PROPERTY(bool, isKMSEnabled, IsKMSEnabled)
    IVRA_QML_PROPERTY(bool, showKMSFeature, ShowKMSFeature)
    IVRA_QML_PROPERTY(bool, noDevicesShownYet, NoDevicesShownYet)
    IVRA_QML_PROPERTY(bool, haveSelectedDisplayToMirror, HaveSelectedDisplayToMirror)
    IVRA_QML_PROPERTY(bool, mirrorDisplayDialogOpen, MirrorDisplayDialogOpen)
    IVRA_QML_PROPERTY(bool, handleMirrorEvent, HandleMirrorEvent)
    IVRA_QML_PROPERTY(int, reportMirroredDisplayID, ReportMirroredDisplayID)
    IVRA_QML_PROPERTY(bool, reportMirroredScreenSwitchingEnabled, ReportMirroredScreenSwitchingEnabled)
    IVRA_QML_PROPERTY(bool, showMonitorOrientationAnimation, ShowMonitorOrientationAnimation)
    IVRA_QML_PROPERTY(ConnectionProperties*, connectionProperties, ConnectionProperties)
    IVRA_QML_PROPERTY(ConnectionStatistics*, connectionStatistics, ConnectionStatistics)
    IVRA_QML_PROPERTY(ConnectionDisplaySettings*, connectionDisplaySettings, ConnectionDisplaySettings)
    IVRA_QML_PROPERTY(QList<DeviceDetails*>, devices_updatedMorvaDevices, Devices_updatedMorvaDevices)

    // Connect with code, this computer as the one being reached.
    IVRA_QML_PROPERTY(bool, enabled_ConnectWithCodeUI, Enabled_ConnectWithCodeUI)
    IVRA_QML_PROPERTY(bool, connectWithCodeOptInEnabled, ConnectWithCodeOptInEnabled)
    IVRA_QML_PROPERTY(bool, enableCwcRequestFeature, EnableCwcRequestFeature)
    IVRA_QML_PROPERTY(QString, deviceID_ConnectWithCodeDeviceID, DeviceID_ConnectWithCodeDeviceID)
    IVRA_QML_PROPERTY(bool, testUI_ConnectWithCodeDeviceID, TestUI_ConnectWithCodeDeviceID)
    IVRA_QML_PROPERTY(bool, attendedEnabled_ConnectWithCodeAccess, AttendedEnabled_ConnectWithCodeAccess)
    IVRA_QML_PROPERTY(QString, attendedCode_ConnectWithCodeAccess, AttendedCode_ConnectWithCodeAccess)
    IVRA_QML_PROPERTY(bool, unattendedEnabled_ConnectWithCodeAccess, UnattendedEnabled_ConnectWithCodeAccess)
    IVRA_QML_PROPERTY(QString, unattendedCode_ConnectWithCodeAccess, UnattendedCode_ConnectWithCodeAccess)
    IVRA_QML_PROPERTY(bool, hideUpdateAccessDialogForRestOfSession, HideUpdateAccessDialogForRestOfSession)
    IVRA_QML_PROPERTY(bool, showNewDeviceIDNotification, ShowNewDeviceIDNotification)
    IVRA_QML_PROPERTY(bool, showNewDeviceIDWarning, ShowNewDeviceIDWarning)
    IVRA_QML_PROPERTY(QString, deviceID_promptForConnectWithCode, DeviceID_promptForConnectWithCode)
    IVRA_QML_PROPERTY(QString, requesterDeviceID_promptForConnectWithCode, RequesterDeviceID_promptForConnectWithCode)
    IVRA_QML_PROPERTY(QString, requesterIdentifier_promptForConnectWithCode,
                      RequesterIdentifier_promptForConnectWithCode)
    IVRA_QML_PROPERTY(bool, showCwCRequestDialog, ShowCwCRequestDialog)
    IVRA_QML_PROPERTY(bool, showCwCFileTransferDialog, ShowCwCFileTransferDialog)

    // Connect with code, this computer reaching another.
    IVRA_QML_PROPERTY(CwcConnectionState, cwcState, CwcState)
    IVRA_QML_PROPERTY(bool, cwcCodeInvalid, CwcCodeInvalid)
    IVRA_QML_PROPERTY(UiSignals::ConnectWithCodeResult, result_connectWithCodeResponse, Result_connectWithCodeResponse)
    IVRA_QML_PROPERTY(ConnectWithCodeDetails*, details_connectWithCodeResponse, Details_connectWithCodeResponse)
    IVRA_QML_PROPERTY(bool, showCwCStatusView, ShowCwCStatusView)
    IVRA_QML_PROPERTY(bool, isRDPSender_showConnectWithCodeConnectionStatus,
                      IsRDPSender_showConnectWithCodeConnectionStatus)
    IVRA_QML_PROPERTY(bool, attended_showConnectWithCodeConnectionStatus, Attended_showConnectWithCodeConnectionStatus)
    IVRA_QML_PROPERTY(bool, unattended_showConnectWithCodeConnectionStatus,
                      Unattended_showConnectWithCodeConnectionStatus)
    IVRA_QML_PROPERTY(bool, control_showConnectWithCodeConnectionStatus, Control_showConnectWithCodeConnectionStatus)
    IVRA_QML_PROPERTY(QString, identifier_showConnectWithCodeConnectionStatus,
                      Identifier_showConnectWithCodeConnectionStatus)
    IVRA_QML_PROPERTY(QString, deviceID_showConnectWithCodeConnectionStatus, DeviceID_showConnectWithCodeConnectionStatus)
    IVRA_QML_PROPERTY(QString, cwcConnectedDevice, CwcConnectedDevice)
    IVRA_QML_PROPERTY(QString, cwcConnectionType, CwcConnectionType)

    // File transfer.
    IVRA_QML_PROPERTY(bool, isFileTransferFeatureAvailable, IsFileTransferFeatureAvailable)
    IVRA_QML_PROPERTY(bool, isFileTransferEnabled, IsFileTransferEnabled)
    IVRA_QML_PROPERTY(UiSignals::FileTransferSetting, fileTransferUserAccess, FileTransferUserAccess)
    IVRA_QML_PROPERTY(bool, fileTransferBtnEnabled, FileTransferBtnEnabled)
    IVRA_QML_PROPERTY(bool, showFileTransferLabel, ShowFileTransferLabel)
    IVRA_QML_PROPERTY(bool, fileTransferDisabledOnRemoteDevice, FileTransferDisabledOnRemoteDevice)
    IVRA_QML_PROPERTY(bool, shouldEnableFileTransferCwC, ShouldEnableFileTransferCwC)
    IVRA_QML_PROPERTY(QString, fileTransferCwCFolder, FileTransferCwCFolder)
    IVRA_QML_PROPERTY(QObject*, fileTransferManager, FileTransferManager)
    IVRA_QML_PROPERTY(bool, fileTransferModelLoaded, FileTransferModelLoaded)

    // Alerts and start-up.
    IVRA_QML_PROPERTY(bool, showFirewallAlert, ShowFirewallAlert)
    IVRA_QML_PROPERTY(bool, showNetworkAlert, ShowNetworkAlert)
    IVRA_QML_PROPERTY(bool, noNetworkConnection, NoNetworkConnection)
    IVRA_QML_PROPERTY(bool, initialStartupPeriodPassed, InitialStartupPeriodPassed)
    IVRA_QML_PROPERTY(bool, showAMDSAlert, ShowAMDSAlert)
    IVRA_QML_PROPERTY(QString, aMDSWarningLabel, AMDSWarningLabel)
    IVRA_QML_PROPERTY(bool, showOnStartup, ShowOnStartup)
    IVRA_QML_PROPERTY(bool, blurMainWindow, BlurMainWindow)
    IVRA_QML_PROPERTY(QString, applicationName, ApplicationName)
    IVRA_QML_PROPERTY(QString, versionNumber, VersionNumber)

    // Links to the companion app's store pages.
    IVRA_QML_PROPERTY(QString, appStoreCountryCode, AppStoreCountryCode)
    IVRA_QML_PROPERTY(QString, appStoreLanguageCode, AppStoreLanguageCode)
    IVRA_QML_PROPERTY(QString, appStoreImageSuffix, AppStoreImageSuffix)

    // Android driver installer.
    IVRA_QML_PROPERTY(QStringList, androidDevices, AndroidDevices)
    IVRA_QML_PROPERTY(QString, selectedAndroidDevice, SelectedAndroidDevice)

public:
    static constexpr int kInitialStartupPeriodMs = 15000;

    explicit UISignalsBridge(QObject* parent = nullptr);
    // The same with another start-up period before network problems may raise the alert (tests).
    UISignalsBridge(QObject* parent, int initialStartupPeriodMs);
    ~UISignalsBridge() override;

    // Once per engine: fonts, metatypes, the list models as context properties, the UiEnums type.
    void initializeQmlContext(QQmlEngine* engine);
    // Emits UiSignals::uiHasStarted.
    void announceUiStarted();

    DeviceModel* myDevicesModel() const { return m_myDevicesModel; }
    DeviceModel* morvaDevicesModel() const { return m_morvaDevicesModel; }
    ScreenChoiceModel* screenChoiceModel() const { return m_screenChoiceModel; }
    ConnectionPropertiesModel* hostConnectionPropertiesModel() const { return m_hostConnectionProperties; }
    ConnectionStatisticsModel* hostConnectionStatisticsModel() const { return m_hostConnectionStatistics; }
    ConnectionDisplaySettingsModel* hostConnectionDisplaySettingsModel() const {
        return m_hostConnectionDisplaySettings;
    }
    ConnectionPropertiesModel* clientConnectionPropertiesModel() const { return m_clientConnectionProperties; }
    ConnectionStatisticsModel* clientConnectionStatisticsModel() const { return m_clientConnectionStatistics; }
    ConnectionDisplaySettingsModel* clientConnectionDisplaySettingsModel() const {
        return m_clientConnectionDisplaySettings;
    }
    QSystemTrayIcon* trayIcon() const { return m_trayIcon; }
    QAction* trayTitleAction() const { return m_trayTitleAction; }
    QList<qulonglong> themedWindowIDs() const { return m_windowIDs; }
    QWindow* floatingWindow() const { return m_floatingWindow; }
    QWindow* mirrorSelectionDialog() const { return m_mirrorSelectionDialog; }
    QWindow* protectedContentDialog() const { return m_protectedContentDialog; }
    QWindow* adobeAutofixDialog() const { return m_adobeAutofixDialog; }
    QWindow* gpuDriverDialog() const { return m_gpuDriverDialog; }
    QWindow* genericMessageBox() const { return m_genericMessageBox; }

    // The keyboard-and-mouse-sharing flag of a host connection.
    void updateKMSConnection(UiSignals::ConnectionProperties connectionProperties);
    void setListOfAndroidDevices(std::vector<QListWidgetItem>& items);

    // Title bars follow the theme through this call (the X window property); tests replace it.
    using TitleBarThemer = std::function<void(qulonglong windowId, bool dark)>;
    void setTitleBarThemer(TitleBarThemer themer) { m_titleBarThemer = std::move(themer); }

signals:
    void showWindow();
    void hideWindow();
    void showNotification(QString msg);
    void showDeviceNotification(QString deviceMsg, QString multiDeviceMsg);
    void showCwcConnectingDialog();
    void fileTransferOnlyConnectionStarted();
    void cwcConnectionStarted();
    void normalConnectionStarted();
    void connectionEnded();
    void expandConnectionItem(QString connectionID);
    void collapseConnectionItem(QString connectionID);
    void showSignOut();
    void showAMDSDialog(bool needsInstall);
    void showPreventSleepModal();
    void showUpdateAccessDialog(bool attendedAccess, bool alertAtStartUp);
    void selectCwCButton();
    void cancelCodeUpdate();
    void openUnattendedAccessCodeDialog();
    // Every value the controller reports for an on/off setting, also one equal to the stored value (a
    // refused change), so that a box the user clicked goes back to it.
    void settingCheckboxReported(UiSignals::SettingsNames settingName, bool checked);

public slots:
    // Settings, application and support.
    void changeSettingCheckbox(UiSignals::SettingsNames settingName, bool checked);
    void changePhotoshopFixSetting(UiSignals::SettingsNames settingName, bool checked);
    void setNewTheme(UiSignals::ThemeSetting theme);
    void setLockOnRemoteDisconnect(int index);
    void changeFileTransferUserAccess(UiSignals::FileTransferSetting setting);
    void setFileTransferFolder(QUrl folderUrl);
    void checkForUpdates();
    void configureUpates();
    void restartApplication();
    void finishedLoadingUI();
    void emailUs();
    void helpDesk();
    void manageAccount();
    void androidFilterCheckedChanged(bool checked);
    void androidUSBButtonClicked();
    void adobeAutofix();
    void dontAskAmdsAgain(bool needsInstall);
    void dontShowProtectedContentDialogAgain(bool checked);

    // Account.
    void signIn();
    void signOut();
    void signUp();
    void setSignInServer(int index);
    void promptUserSignOut();
    // "Quit Ivra" of the window, where no notification area holds the tray menu's.
    void quitFromWindow();
    void updateShowSecureLoginSetting();

    // Devices and connections.
    void startExtendConnection(QString uuid);
    void startMirrorConnection(QString uuid);
    void startFileTransferConnection(QString uuid);
    void startKMSConnection(QString uuid);
    void startMorvaConnection(QString uuid);
    void setDeviceOptions(QString uuid, QString nickname, QString color, int imageIndex);
    void disconnect(QString connectionID = QString());
    void cancelConnectionStart(QString connectionID = QString());
    void changeConnectionToExtend();
    void changeConnectionToMirror();
    void changeMirroredDisplay(int displayId, QString connectionID = QString());
    void updateMirroredDisplay(int displayId, QString connectionID = QString());
    void setFitScreen(bool enabled, QString connectionID = QString());
    void setFrameRateIndex(int index, QString connectionID = QString());
    void setKMSDirectionIndex(int index, QString connectionID = QString());
    void setDisplayPerformanceIndex(int index, QString connectionID = QString());
    void setResolutionIndex(int index, QString str, QString connectionID = QString());
    void setScalingValue(int index, QString str, QString connectionID = QString());
    void requestShowMonitorOrientationAnimation(QString connectionID = QString());

    // Connect with code.
    void cwcConnectButtonClicked(QString deviceID, QString accessCode, bool cwcFileTransferOnly);
    void cwcCancelConnectValidation(QString deviceID, QString accessCode);
    void cwcUpdateInvalidCodeState();
    void cwcDialogResponse(int response);
    void enableAttendedAccess(bool enabled, QString accessCode);
    void enableUnAttendedAccess(bool enabled, QString accessCode);
    void attendedCheckboxStateChanged(bool checked, QString accessCode);
    void unAttendedCheckboxStateChanged(bool checked, QString accessCode);
    void checkAccessCodeSimilarity();
    void hideUpdateAccessCodeDialog();
    void updateAccessCode(bool attendedAccess, bool alertAtStartUp);
    void cancelAccessCodeUpdate();
    void changeAccessCodeFromPrompt();
    void userChangedUnattendedValue();
    void regenerateIdClicked();
    void regenerateDeviceID();
    void updateNewDeviceIDNotificationVisibility();

    // Windows made at run time and title bars.
    void closeMirrorSelectionDialog();
    void unblockEventLoop();
    void setWindowID(qulonglong id);
    void setAmdsDialogId(qulonglong id);
    void setSignoutDialogId(qulonglong id);
    void setAdobeAutofixDialogId(qulonglong id);
    void setProtectedContentDialogId(qulonglong id);

    // Notifications of the hub.
    void handle_toUI_enableMorvaFromFeatureFlag(bool enable);
    void handle_toUI_enableCwcRequestFeature(bool enable);
    void handle_toUI_enableIvraMorvaBackup(bool enable);
    void handle_toUI_updateAccountEmail(QString email);
    void handle_toUI_enableFileTransfer(bool fileTransferEnabled);
    void handle_toUI_hideClipboardSettings(bool hide);
    void handle_toUI_networkIssueDetected(bool noServerConnection);
    void handle_toUI_reportMirroredScreenSwitchingEnabled(bool enabled);
    void handle_toUI_isRunningAsSystem(bool runningAsSystem);
    void handle_toUI_setLoginButtonsEnabled(bool enabled);
    void handle_toUI_showRestartMessage(bool showMessage);
    void handle_toUI_enableKMSFeature(bool enabled);
    void handle_toUI_connectionIsKMS(bool enabled, QString connectionID);
    void handle_toUI_userSignedIn();
    void handle_toUI_userSignedOut();
    void handle_toUI_waitForEmailVerification();
    void handle_toUI_accountPageNotOpened(QString url);
    void handle_toUI_connectionEnded(QString connectionID);
    void handle_toUI_connectionStarted(UiSignals::ConnectionProperties connectionProperties, QString connectionID);
    void handle_toUI_startingConnection(QString name, bool showCancel);
    void handle_toUI_connectWithCodeResponse(UiSignals::ConnectWithCodeResult result,
                                             UiSignals::ConnectWithCodeDetails details, QString connectionID);
    void handle_toUI_promptForConnectWithCode(QString deviceID, QString requesterDeviceID, QString requesterIdentifier,
                                              bool isCwCFileTransferOnlyConnection, QString connectionID);
    void handle_toUI_setConnectWithCodeAccess(bool attendedEnabled, QString attendedCode, bool unattendedEnabled,
                                              QString unattendedCode);
    void handle_toUI_setConnectWithCodeDeviceID(QString deviceID, bool testWindow);
    void handle_toUI_setConnectWithCodeUIEnabled(bool enabled);
    void handle_toUI_showConnectWithCodeConnectionStatus(bool isRDPSender, bool attended, bool control,
                                                         QString identifier, QString deviceID);
    void handle_toUI_setDisplayPerformanceIndex(int index, QString connectionID);
    void handle_toUI_setFrameRateIndex(int index, QString connectionID);
    void handle_toUI_setKMSDirectionIndex(int index, QString connectionID);
    void handle_toUI_setResolutionIndex(int index, QString connectionID);
    void handle_toUI_setResolutionOptions(QStringList options, QString connectionID);
    void handle_toUI_setScalingIndex(int index, QString connectionID);
    void handle_toUI_setScalingOptions(QStringList options, QString connectionID);
    void handle_toUI_changeSettingsCheckbox(UiSignals::SettingsNames settingName, bool checked);
    void handle_toUI_localizationCode(QString locale);
    void handle_toUI_firewallWarningVisibility(bool firewallConfigured);
    void handle_toUI_setPrivacyMode(bool isVisible, bool isEnabled);
    void handle_toUI_setRDPLockValue(UiSignals::RDPServiceLockSetting lockValue);
    void handle_toUI_setSignInServerIndex(int index);
    void handle_toUI_setTheme(UiSignals::ThemeSetting themeValue, bool systemIsDarkMode);
    void handle_toUI_enableFileTransferCwC(bool enabled);
    void handle_toUI_blurMainWindow(bool blur);
    void handle_toUI_handleMirrorEvent(bool mirror);
    void handle_toUI_hide();
    void handle_toUI_exit();
    void handle_toUI_offlineStatusUpdated(bool offline);
    void handle_toUI_raiseToFront();
    void handle_toUI_registryAutoUpdateDisabled(bool disabled);
    void handle_toUI_registryIvraMorvaDisabled(bool disabled);
    void handle_toUI_registryRDPDisabled(bool disabled);
    void handle_toUI_reportMirroredDisplay(int displayID);
    void handle_toUI_setAMDSWarningLabel(QString warningText);
    void handle_toUI_setFileTransferCwCFolder(QString folder);
    void handle_toUI_setFileTransferManager(QObject* manager);
    void handle_toUI_setFileTransferSetting(UiSignals::FileTransferSetting setting);
    void handle_toUI_showPhotoshopFixSetting(bool enable);
    void handle_toUI_showScreenChoice(QList<UiSignals::ScreenChoice> screenList, QString connectionID);
    void handle_toUI_updateConnectionStatistics(UiSignals::ConnectionStatistics stats, QString connectionID);
    void handle_toUI_updateVersionNumber(QString version);
    void handle_toUI_setConnectWithCodeOptInEnabled(bool enabled);
    void handle_toUI_setApplicationName(QString applicationName);
    void handle_toUI_updatedMorvaDevices(QList<UiSignals::DeviceDetails> devices);
    void handle_toUI_updatedRdpDevices(QList<UiSignals::DeviceDetails> devices);
    void handle_toUI_showSecureLoginTip(bool shouldShow);
    void handle_toUI_showMirrorSelectionDialog();
    void handle_toUI_hasScreenSaverPassword(bool enabled);
    void handle_toUI_modernStandbyIdle(bool enabled);
    void handle_toUI_showProtectedContentDialog(int screenNumber);
    void handle_toUI_showAdobeAutofixDialog(int screenNumber);
    void handle_toUI_showPreventSleepSetting(bool show);
    void handle_toUI_registryDisabledRunAsService(bool disabled);
    void handle_toUI_showGPUDriverOutdatedDialog(QString message);
    void handle_toUI_showGenericMessageBoxDialog(QString title, QString message, QEventLoop* eventLoop);

public:
    // Lookups and texts for QML.
    Q_INVOKABLE ConnectionProperties* getConnectionProperties(QString connectionID);
    Q_INVOKABLE ConnectionStatistics* getConnectionStatistics(QString connectionID);
    Q_INVOKABLE ConnectionDisplaySettings* getConnectionDisplaySettings(QString connectionID);
    Q_INVOKABLE QString getClientTypeImageIcon(UiSignals::ClientType clientType);
    Q_INVOKABLE QString getConnectionTypeString(ConnectionProperties* connectionProperties,
                                                ConnectionStatistics* connectionStatistics);
    Q_INVOKABLE QString getConnectionStatusString(ConnectionProperties* connectionProperties);
    Q_INVOKABLE int getExpandedContainerHeight(ConnectionProperties* connectionProperties);

private slots:
    void iconActivated(QSystemTrayIcon::ActivationReason reason);
    void quitActionTriggered();
    void applyThemeToAllWindowTitleBars();

private:
    // The device ids of the rows of androidDevices, in their order (an item's user data; empty: none).
    QStringList m_androidDeviceIds;
    void connectNotifications();
    void rebuildTrayTitle();
    void addOrUpdateConnection(const UiSignals::ConnectionProperties& record);
    void notifyNewDevices(const QStringList& names);
    void updateDeviceList(DeviceModel* model, const QList<UiSignals::DeviceDetails>& devices);
    void updateActiveConnectionFlags();
    void endConnectionEpisode();
    bool anyConnectWithCodeConnection() const;
    void applyNetworkAlert(bool problem);
    std::optional<UiSignals::DeviceDetails> findRdpDevice(const QString& uuid, const char* function);
    void showFloatingWindow(QString deviceName, QString connectionType, bool excludeFromCapture);
    void closeFloatingWindow();
    QWindow* makeWindow(const char* fileName, bool logToProgramLog);
    void registerWindowId(qulonglong& slot, qulonglong id);
    void themeTitleBar(qulonglong id);
    void releaseMessageBoxEventLoop();

    UiSignals* m_uiSignals = nullptr;
    bool m_systemIsDarkMode = false;
    DeviceModel* m_myDevicesModel = nullptr;
    DeviceModel* m_morvaDevicesModel = nullptr;
    ScreenChoiceModel* m_screenChoiceModel = nullptr;
    QString m_myDeviceID;
    ConnectionPropertiesModel* m_hostConnectionProperties = nullptr;
    ConnectionStatisticsModel* m_hostConnectionStatistics = nullptr;
    ConnectionDisplaySettingsModel* m_hostConnectionDisplaySettings = nullptr;
    ConnectionPropertiesModel* m_clientConnectionProperties = nullptr;
    ConnectionDisplaySettingsModel* m_clientConnectionDisplaySettings = nullptr;
    ConnectionStatisticsModel* m_clientConnectionStatistics = nullptr;
    int m_pendingDisplayPerformanceIndex = 0;
    int m_pendingFrameRateIndex = 0;
    int m_pendingKMSDirectionIndex = 0;
    bool m_firstConnectionExpanded = false;
    bool m_autoExpandFirstConnection = true;
    QQmlEngine* m_engine = nullptr;
    QAction* m_trayTitleAction = nullptr;
    QMenu* m_trayMenu = nullptr;
    QSystemTrayIcon* m_trayIcon = nullptr;
    QPointer<QEventLoop> m_messageBoxEventLoop;
    QString m_cwcDeviceID;
    // The session that asked the open connect-with-code prompt; the answer goes to it alone.
    QString m_promptConnectionID;
    // Whether that prompt asks for file transfer only: its answer lowers that prompt's flag.
    bool m_promptIsFileTransferOnly = false;
    QPointer<QWindow> m_floatingWindow;
    QPointer<QWindow> m_mirrorSelectionDialog;
    QPointer<QWindow> m_protectedContentDialog;
    QPointer<QWindow> m_adobeAutofixDialog;
    QPointer<QWindow> m_gpuDriverDialog;
    QPointer<QWindow> m_genericMessageBox;
    bool m_gpuDriverDialogShown = false;
    qulonglong m_windowID = 0;
    qulonglong m_amdsDialogId = 0;
    qulonglong m_signoutDialogId = 0;
    qulonglong m_adobeAutofixDialogId = 0;
    qulonglong m_protectedContentDialogId = 0;
    QList<qulonglong> m_windowIDs;
    TitleBarThemer m_titleBarThemer;
};
