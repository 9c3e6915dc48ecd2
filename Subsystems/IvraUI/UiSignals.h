// The signal hub between the Qt Quick interface and the rest of the program.
//
// One QObject per process, without slots, properties or state. Two kinds of signal pass through it:
// requests, named by the action, which the interface bridge emits when QML asks for something and the
// application controller handles; and notifications, whose names begin with "toUI_", which the
// controller (and the engine through it) emits and the bridge turns into QML state. Neither side calls
// the other directly.
//
// A signal declared with a trailing defaulted argument also exists without it: emitting the short form
// delivers the full signal with the default (an empty connection id, or false). Receivers connect to the
// full form.
//
// Signals may be emitted from any thread; receivers on the GUI thread then get a queued copy of every
// argument. Two notifications hand the receiver something on the emitter's stack and must therefore be
// emitted on the GUI thread only, where delivery is direct: toUI_showGenericMessageBoxDialog (the caller's
// event loop) and toUI_listOfAndroidDevices (the caller's list).
//
// The layout of the signal list below follows the areas of the interface: life cycle and appearance,
// settings, account, devices and connections, display settings of a connection, screen choice,
// connect with code, file transfer, dialogs. Within an area requests and notifications stand side by side.
#pragma once

#include <QList>
#include <QMetaType>
#include <QObject>
#include <QPixmap>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <string>
#include <vector>

class QEventLoop;
class QListWidgetItem;

class UiSignals : public QObject {
    Q_OBJECT

public:
    enum ThemeSetting : int { ThemeUseSystem = 0, ThemeLight = 1, ThemeDark = 2 };
    Q_ENUM(ThemeSetting)

    // Whether this host locks when a remote session ends.
    enum RDPServiceLockSetting : int { AUTO = 0, ALWAYS = 1, NEVER = 2 };
    Q_ENUM(RDPServiceLockSetting)

    enum ConnectionType : int { ConnectionTypeRDP = 0, ConnectionTypeMorva = 1, ConnectionTypeUSB = 2 };
    Q_ENUM(ConnectionType)

    enum ServerType : int { ServerTypeProduction = 0, ServerTypeStaging = 1, ServerTypeSandbox = 2, ServerTypeLocal = 3 };
    Q_ENUM(ServerType)

    enum ConnectWithCodeResult : int {
        ConnectWithCodeSuccess = 0,
        ConnectWithCodeInvalid = 1,
        ConnectWithCodeRejected = 2,
        ConnectWithCodeDisabled = 3,
        ConnectWithCodeFailed = 4,
        ConnectWithCodeFileTransferUnavailable = 5,
        ConnectWithCodeFileTransferRejected = 6,
    };
    Q_ENUM(ConnectWithCodeResult)

    enum FileTransferSetting : int {
        FileTransferAllowForThisAccountOnly = 0,
        FileTransferAllowForAllAccounts = 1,
        FileTransferDisallow = 2,
    };
    Q_ENUM(FileTransferSetting)

    enum SenderType : int {
        SenderTypeUnknown = -1,
        SenderTypeMirror = 0,
        SenderTypeExtend = 1,
        SenderTypeFileTransfer = 2,
        SenderTypeKMS = 3,
    };
    Q_ENUM(SenderType)

    enum ClientType : int {
        ClientTypeUnknown = -1,
        ClientTypeiOS = 0,
        ClientTypeAndroid = 1,
        ClientTypeChromeOS = 2,
        ClientTypeWindows = 3,
        ClientTypeMacOS = 4,
    };
    Q_ENUM(ClientType)

    // The on/off settings that the settings page shows as check boxes.
    enum SettingsNames : int {
        SettingAutoUpdate = 0,
        SettingOpenAtLogin = 1,
        SettingEnableIvraMorva = 2,
        SettingScreenSharingEnabled = 3,
        SettingAudioSharingEnabled = 4,
        SettingSendEmailNewDeviceLogsIn = 5,
        SettingSendEmailHostAuthenticatesConnection = 6,
        SettingSendEmailHostReceivesConnection = 7,
        SettingNotificationWhenConnected = 8,
        SettingsEnableHwAcceleration = 9,
        SettingsSendDiagnosticsData = 10,
        SettingsEnableUSBSupport = 11,
        SettingsRunAsSystemService = 12,
        SettingsPrivacyMode = 13,
        SettingAutoPhotoshopFix = 14,
        SettingEnableIvraMorvaBackupWifi = 15,
        SettingShowMonitorOrientationAnimation = 16,
        SettingEnableHEVCEncoding = 17,
        SettingExperimentalConnectWithCode = 18,
        SettingClipboardSyncEnabled = 19,
        SettingPreventSleepEnabled = 20,
    };
    Q_ENUM(SettingsNames)
    static constexpr int kSettingsCount = 21;

    // One device of the account, or one wireless device seen on the network.
    struct DeviceDetails {
        QString name;
        QString nickname;
        QString uuid;
        QString deviceType;
        QString os;
        QString ipAddress;
        QString color = QStringLiteral("#6bb1e3");
        int imageIndex = 7;
        ConnectionType connectionType = ConnectionTypeRDP;
        bool supportsFileTranfer = false;
        bool supportsFileTranferCwC = false;
        bool supportsKMS = false;

        // The map form: the texts and the two integers; the support flags stay out of it.
        QVariantMap toMap() const;
        // Takes a text only when it is not empty; integers always (a missing key gives 0).
        void fromMap(const QVariantMap& map);
    };

    // The parties of one connect-with-code request.
    struct ConnectWithCodeDetails {
        QString senderDeviceID;
        QString requesterDeviceID;
        QString requesterIdentifier;
        QString senderDeviceType;
        QString senderDeviceOS;
        bool attended = false;
        bool control = false;

        QVariantMap toMap() const;
        // Takes a text only when it is not empty; booleans always (a missing key gives false).
        void fromMap(const QVariantMap& map);
    };

    // The fixed facts of one running connection.
    struct ConnectionProperties {
        QString name;
        ConnectionType connectionType = ConnectionTypeRDP;
        bool isHost = false;
        bool isMirrored = false;
        bool isExtended = false;
        bool isConnectWithCode = false;
        bool isFileTransferOnly = false;
        bool isFileTransferEnabled = false;
        bool isFitToScreen = false;
        bool fitScreenCapable = false;
        bool fileTransferDisabledByRemoteDevice = false;
        bool isKMS = false;
        QString connectionID;
        ClientType clientType = ClientTypeUnknown;
    };

    // The live figures of one connection, already formatted for display.
    struct ConnectionStatistics {
        SenderType connectionType = SenderTypeUnknown;
        QString connectionMode;
        QString clientType;
        QString encoder;
        QString encodeTime;
        QString currentLatency;
        QString averageLatency;
        QString encryptionType;
        QString averageFrameTime;
        QString medianFrameTime;
    };

    // One screen that a remote host offers for mirroring.
    struct ScreenChoice {
        QPixmap thumbnail;
        QString imageURL;
        int displayID = 0;
    };

    // Everything the controller's widget message box needs.
    struct MessageBoxOptions {
        QString title;
        QString text;  // may hold rich text with a link
        int autoClose = 0;
        int autoCloseSeconds = 0;
        bool framed = true;
        bool showCheckbox = false;
        QString checkboxText;
        QString checkboxSettingKey;
        int position = 0;  // 1..4: a corner of the chosen screen, clockwise from the top left
        float opacity = 1.0f;
        int screenIndex = 0;
        bool yesNoWithHelp = false;
        std::wstring helpUrl;
    };

    // The one hub; made without a parent on the first call and never deleted. Any thread may call it.
    static UiSignals* instance();

    // The metatype names under which the records travel through queued connections.
    static void registerMetaTypes();

signals:
    // Life cycle, window and appearance ---------------------------------------------------------------
    void uiHasStarted();
    void finishedLoadingUI();
    void quitApplication();
    void restartApplication();
    void toUI_exit();
    void toUI_hide();
    void toUI_raiseToFront();
    void toUI_blurMainWindow(bool blur);
    void toUI_setApplicationName(QString applicationName);
    void toUI_updateVersionNumber(QString version);
    void toUI_localizationCode(QString localization);
    void toUI_setTheme(UiSignals::ThemeSetting theme, bool systemIsDarkMode);
    void themeUpdated();
    void styleSheetChanged(QString stylesheet);
    void toUI_isRunningAsSystem(bool enable);
    void toUI_showNotification(QString text, int durationInSeconds);
    void toUI_rebootMaybeRequired();
    void toUI_showRestartMessage(bool showMessage);
    void settingsButtonClicked();
    void checkForUpdates();
    void configureUpates();
    void helpDesk();
    void emailUs();
    void openURL(QString urlToOpen);

    // Settings and machine policy ---------------------------------------------------------------------
    void settingCheckboxChanged(UiSignals::SettingsNames settingName, bool checked);
    void toUI_changeSettingsCheckbox(UiSignals::SettingsNames settingName, bool checked);
    void getUpdatedSettings();
    void toUI_registryIvraMorvaDisabled(bool disabled);
    void toUI_registryRDPDisabled(bool disabled);
    void toUI_registryAutoUpdateDisabled(bool disabled);
    void toUI_RegistryDisabledRunAsSystemService(bool disabled);
    void setRDPServiceLockBehavior(UiSignals::RDPServiceLockSetting setting);
    void toUI_setRDPLockValue(UiSignals::RDPServiceLockSetting lock);
    void toUI_setPrivacyMode(bool featureFlag, bool enabled);
    void toUI_showPreventSleepSetting(bool enable);
    void toUI_hasScreenSaverPassword(bool enabled);
    void toUI_modernStandbyIdle(bool enabled);
    void toUI_showPhotoshopFixSetting(bool enable);
    void toUI_hideClipboardSettings(bool hideClipboardSettings);
    void toUI_setFireWallWarningDisabled(bool enable);
    void toUI_scaleMacOSCursorOnMirror(bool enable);
    void toUI_enableMorvaFromFeatureFlag(bool enable);
    void toUI_enableIvraMorvaBackup(bool enable);
    void ivraMorvaEnabledFinal(bool enabled);
    void toUI_enableKMSFeature(bool enable);
    void toUI_showKMSFeature();

    // Account and service status ----------------------------------------------------------------------
    void signIn();
    void signUp();
    void signOut();
    void manageAccount();
    void setSignInServer(UiSignals::ServerType server);
    void toUI_setSignInServerIndex(int index);
    void toUI_updateAccountEmail(QString email);
    void toUI_userSignedIn();
    void toUI_userSignedOut();
    void toUI_waitForEmailVerification();
    // An account page no web browser could be started for: the window says so and shows the address.
    void toUI_accountPageNotOpened(QString url);
    void toUI_setLoginButtonsEnabled(bool enabled);
    void toUI_showSecureLoginTip(bool shouldShow);
    void hideSecureLoginTip();
    void toUI_offlineStatusUpdated(bool offline);
    void toUI_networkIssueDetected(bool noServerConnection);

    // Devices and connections -------------------------------------------------------------------------
    void toUI_updatedRdpDevices(QList<UiSignals::DeviceDetails> devices);
    void toUI_updatedMorvaDevices(QList<UiSignals::DeviceDetails> devices);
    void setDeviceOptions(QString uuid, QString nickname, QString color, int imageIndex);
    void setIsDeviceDialogOpen(bool isDialogOpen);
    void setAutoconnect(QString uuid, bool autoconnect);
    void toUI_showAutoconnectOption(QString uuid, bool autoconnect);
    void startMorvaConnection(UiSignals::DeviceDetails deviceDetails);
    void startRdpExtendConnection(UiSignals::DeviceDetails deviceDetails);
    void startRdpMirrorConnection(UiSignals::DeviceDetails deviceDetails);
    void startRdpFileTransferConnection(UiSignals::DeviceDetails deviceDetails);
    void startKMSConnection(UiSignals::DeviceDetails deviceDetails);
    void toUI_startingConnection(QString name, bool showCancel = false);
    void cancelConnectionStart(QString connectionID = QString());
    void toUI_connectionStarted(UiSignals::ConnectionProperties connectionProperties,
                                QString connectionID = QString());
    void toUI_connectionIsKMS(bool isKMS, QString connectionID = QString());
    void toUI_updateKMSConnection(UiSignals::ConnectionProperties connectionProperties);
    void toUI_updateConnectionStatistics(UiSignals::ConnectionStatistics stats, QString connectionID = QString());
    void toUI_thunderboltStatusDetected(bool connectionIsthunderbolt, QString connectionID = QString());
    void closeConnection(QString connectionID = QString());
    void toUI_connectionEnded(QString connectionID = QString());
    void toUI_floatingWindowClosed(QString connectionID = QString());

    // Display settings of a connection ----------------------------------------------------------------
    void setFrameRateIndex(int index, QString connectionID = QString());
    void toUI_setFrameRateIndex(int index, QString connectionID = QString());
    void setDisplayPerformaceIndex(int index, QString connectionID = QString());
    void toUI_setDisplayPerformanceIndex(int index, QString connectionID = QString());
    void setKMSDirectionIndex(int index, QString connectionID = QString());
    void toUI_setKMSDirectionIndex(int index, QString connectionID = QString());
    void setResolutionIndex(int index, QString str, QString connectionID = QString());
    void toUI_setResolutionIndex(int index, QString connectionID = QString());
    void toUI_setResolutionOptions(QStringList options, QString connectionID = QString());
    void setDpiScalingValue(int value, int index, QString connectionID = QString());
    void toUI_setScalingIndex(int index, QString connectionID = QString());
    void toUI_setScalingOptions(QStringList options, QString connectionID = QString());
    void fitToScreen(bool enabled, QString connectionID);
    void showMonitorOrientationAnimation(QString connectionID = QString());
    void toUI_setMonitorOrientationAnimationButtonVisible(bool visible, QString connectionID = QString());
    void toUI_screenOrientationChanged(int orientation);
    void changeRdpConnectionToMirror();
    void changeRdpConnectionToExtend();

    // Mirrored display and screen choice --------------------------------------------------------------
    void requestDisplayList();
    void toUI_showScreenChoice(QList<UiSignals::ScreenChoice> screenList, QString connectionID = QString());
    void mirrorSpecificDisplay(int displayId);
    void changeMirroredDisplay(int displayId);
    void mirrorSpecificQMLDisplay(int displayId);
    void unmirrorDisplay();
    void queryMirroredDisplay();
    void toUI_reportMirroredDisplay(int displayID);
    void queryMirroredSwitchingScreensEnabled();
    void toUI_reportMirroredScreenSwitchingEnabled(bool enabled);
    void toUI_showMirrorDisplaySelectionDialog();
    void toUI_handleMirrorEvent(bool mirror);

    // Connect with code -------------------------------------------------------------------------------
    void connectWithCodeButtonSelected();
    void getConnectWithCodeDeviceID();
    void toUI_setConnectWithCodeDeviceID(QString deviceID, bool testUI = false);
    void requestMyDeviceID();
    void toUI_myDeviceID(QString myDeviceID);
    void regenerateDeviceID();
    void enableAttendedAccess(bool enabled, QString code, QString deviceID);
    void enableUnAttendedAccess(bool enabled, QString code, QString deviceID);
    void toUI_setConnectWithCodeAccess(bool attendedEnabled, QString attendedCode, bool unattendedEnabled,
                                       QString unattendedCode);
    void toUI_setConnectWithCodeUIEnabled(bool enabled);
    void toUI_setConnectWithCodeOptInEnabled(bool enabled);
    void toUI_enableCwcRequestFeature(bool enable);
    void connectWithCode(QString deviceId, QString accessCode, QString requesterDeviceID, bool cwcFileTransferOnly);
    void cancelConnectWithCode(QString deviceId, QString accessCode, QString requesterDeviceID,
                               QString connectionID = QString());
    void toUI_connectWithCodeWaitForAccept();
    // connectionID names the session that asks; the answer (connectWithCodeResponse) carries it back, so
    // access is granted to that session alone.
    void toUI_promptForConnectWithCode(QString deviceID, QString requesterDeviceID, QString requesterIdentifier,
                                       bool isCwCFileTransferOnlyConnection, QString connectionID = QString());
    void connectWithCodeResponse(UiSignals::ConnectWithCodeResult result, UiSignals::ConnectWithCodeDetails details,
                                 QString connectionID = QString());
    void toUI_connectWithCodeResponse(UiSignals::ConnectWithCodeResult result,
                                      UiSignals::ConnectWithCodeDetails details, QString connectionID = QString());
    void toUI_showConnectWithCodeConnectionStatus(bool isRDPSender, bool attended, bool control, QString identifier,
                                                  QString deviceID);
    void disconnectConnectWithCode();
    void toUI_cwcConnectAddMirrorToFileTransferOnly();

    // File transfer -----------------------------------------------------------------------------------
    void fileTransferPageSelected();
    void setFileTransferSetting(UiSignals::FileTransferSetting setting);
    void toUI_setFileTransferSetting(UiSignals::FileTransferSetting setting);
    void setFileTransferCwCfolder(QString folder);
    void toUI_setFileTransferCwCFolder(QString folder);
    void toUI_enableFileTransfer(bool enabled);
    void toUI_enableFileTransferCwC(bool enabled);
    void toUI_enableCwcFileTransfer(bool enable);
    void toUI_fileTransferAccessible(bool enabled);
    void toUI_showFileTransferSettings(bool enabled);
    void toUI_setFileTransferManager(QObject* manager);

    // Dialogs, notices and drivers --------------------------------------------------------------------
    void toUI_showMessageBox(UiSignals::MessageBoxOptions messageBoxOptions);
    // GUI thread only: the receiver ends the caller's event loop when the user closes the box.
    void toUI_showGenericMessageBoxDialog(QString title, QString message, QEventLoop* eventLoop);
    void toUI_showGPUDriverOutdatedDialog(QString message);
    void toUI_showProtectedContentDialog(int screenNumber);
    void dontShowProtectedContentDialog(bool hideDialog);
    void toUI_showAdobeAutofixDialog(int screenNumber);
    void applyAdobeAutofix(bool applyFix);
    void toUI_setAMDSWarningLabel(QString warning);
    void toUI_showAmds(bool needsInstall);
    void dontAskAmds(bool needsInstall);
    void androidFilterCheckboxChanged(bool checked);
    // GUI thread only: the receiver reads the caller's list before the emit returns.
    void toUI_listOfAndroidDevices(std::vector<QListWidgetItem>& items);
    void androidInstallDriver(QString deviceId);
    void androidUSBButtonClicked();

private:
    UiSignals();
};

Q_DECLARE_METATYPE(UiSignals::DeviceDetails)
Q_DECLARE_METATYPE(UiSignals::ConnectWithCodeDetails)
Q_DECLARE_METATYPE(UiSignals::ConnectionProperties)
Q_DECLARE_METATYPE(UiSignals::ConnectionStatistics)
Q_DECLARE_METATYPE(UiSignals::ScreenChoice)
Q_DECLARE_METATYPE(UiSignals::MessageBoxOptions)
