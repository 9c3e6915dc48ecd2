// The hub's toUI_ notifications: each becomes property changes, model changes, signals for QML or windows.
#include <QDebug>
#include <algorithm>
#include <QListWidgetItem>
#include <QQmlEngine>
#include <QSystemTrayIcon>

#include "Subsystems/IvraUI/ConnectionModels.h"
#include "Subsystems/IvraUI/DeviceModel.h"
#include "Subsystems/IvraUI/ScreenChoiceModel.h"
#include "Subsystems/IvraUI/UISignalsBridge.h"

// Properties only ----------------------------------------------------------------------------------------

void UISignalsBridge::handle_toUI_updateAccountEmail(QString email) { setAccountEmail(email); }
void UISignalsBridge::handle_toUI_blurMainWindow(bool blur) { setBlurMainWindow(blur); }
void UISignalsBridge::handle_toUI_enableMorvaFromFeatureFlag(bool enable) { setEnableMorvaFromFeatureFlag(enable); }
void UISignalsBridge::handle_toUI_enableCwcRequestFeature(bool enable) { setEnableCwcRequestFeature(enable); }
void UISignalsBridge::handle_toUI_enableIvraMorvaBackup(bool enable) { setEnableIvraMorvaBackup(enable); }
void UISignalsBridge::handle_toUI_enableFileTransferCwC(bool enabled) { setShouldEnableFileTransferCwC(enabled); }
void UISignalsBridge::handle_toUI_enableKMSFeature(bool enabled) { setIsKMSEnabled(enabled); }

void UISignalsBridge::handle_toUI_enableFileTransfer(bool fileTransferEnabled) {
    setIsFileTransferFeatureAvailable(fileTransferEnabled);
    setShowFileTransferLabel(isFileTransferFeatureAvailable());
}

void UISignalsBridge::handle_toUI_connectionIsKMS(bool enabled, QString) { setConnectionIsKMS(enabled); }
void UISignalsBridge::handle_toUI_firewallWarningVisibility(bool firewallConfigured) {
    setShowFirewallAlert(!firewallConfigured);
}
void UISignalsBridge::handle_toUI_hideClipboardSettings(bool hide) { setShowClipboardSync(!hide); }
void UISignalsBridge::handle_toUI_registryDisabledRunAsService(bool disabled) { setShowRunAsServiceSetting(!disabled); }
void UISignalsBridge::handle_toUI_handleMirrorEvent(bool mirror) { setHandleMirrorEvent(mirror); }
void UISignalsBridge::handle_toUI_hasScreenSaverPassword(bool enabled) { setScreenSaverPasswordEnabled(enabled); }
void UISignalsBridge::handle_toUI_modernStandbyIdle(bool enabled) { setModernStandbyEnabled(enabled); }
void UISignalsBridge::handle_toUI_isRunningAsSystem(bool runningAsSystem) { setIsRunningAsSystem(runningAsSystem); }
void UISignalsBridge::handle_toUI_registryAutoUpdateDisabled(bool disabled) { setRegistryAutoUpdateDisabled(disabled); }
void UISignalsBridge::handle_toUI_registryIvraMorvaDisabled(bool disabled) { setRegistryIvraMorvaDisabled(disabled); }
void UISignalsBridge::handle_toUI_registryRDPDisabled(bool disabled) { setRegistryRDPDisabled(disabled); }
void UISignalsBridge::handle_toUI_reportMirroredDisplay(int displayID) { setReportMirroredDisplayID(displayID); }
void UISignalsBridge::handle_toUI_reportMirroredScreenSwitchingEnabled(bool enabled) {
    setReportMirroredScreenSwitchingEnabled(enabled);
}
void UISignalsBridge::handle_toUI_setConnectWithCodeOptInEnabled(bool enabled) {
    setConnectWithCodeOptInEnabled(enabled);
}
void UISignalsBridge::handle_toUI_setConnectWithCodeUIEnabled(bool enabled) { setEnabled_ConnectWithCodeUI(enabled); }
void UISignalsBridge::handle_toUI_setFileTransferCwCFolder(QString folder) { setFileTransferCwCFolder(folder); }

void UISignalsBridge::handle_toUI_setFileTransferSetting(UiSignals::FileTransferSetting setting) {
    setFileTransferUserAccess(setting);
    setIsFileTransferEnabled(setting != UiSignals::FileTransferDisallow);
}

void UISignalsBridge::handle_toUI_setFileTransferManager(QObject* manager) {
    setFileTransferManager(manager);
    setFileTransferModelLoaded(true);
}

void UISignalsBridge::handle_toUI_setLoginButtonsEnabled(bool enabled) { setLoginButtonsEnabled(enabled); }

void UISignalsBridge::handle_toUI_setPrivacyMode(bool isVisible, bool isEnabled) {
    setPrivacyModeVisible(isVisible);
    setPrivacyModeEnabled(isEnabled);
    setCheckboxPrivacyMode(isEnabled);
}

void UISignalsBridge::handle_toUI_setRDPLockValue(UiSignals::RDPServiceLockSetting lockValue) {
    setLockOnRemoteDisconnect(lockValue);
}
void UISignalsBridge::handle_toUI_setSignInServerIndex(int index) { setInitialSignInServerIndex(index); }
void UISignalsBridge::handle_toUI_showPhotoshopFixSetting(bool enable) { setShowPhotoshopFixSetting(enable); }
void UISignalsBridge::handle_toUI_showPreventSleepSetting(bool show) { setShowPreventSleepSetting(show); }
void UISignalsBridge::handle_toUI_showRestartMessage(bool showMessage) { setShowRestartMessage(showMessage); }
void UISignalsBridge::handle_toUI_showSecureLoginTip(bool shouldShow) { setShouldShowSecureLoginTip(shouldShow); }

void UISignalsBridge::handle_toUI_userSignedIn() {
    setIsUserSignedIn(true);
    setWaitForEmailVerification(false);
    setUnopenedAccountPage(QString());
    setFileTransferBtnEnabled(false);
}

void UISignalsBridge::handle_toUI_userSignedOut() {
    setUnopenedAccountPage(QString());
    setIsUserSignedIn(false);
    setWaitForEmailVerification(false);
}

void UISignalsBridge::handle_toUI_waitForEmailVerification() { setWaitForEmailVerification(true); }

void UISignalsBridge::handle_toUI_accountPageNotOpened(QString url) { setUnopenedAccountPage(url); }

void UISignalsBridge::handle_toUI_setAMDSWarningLabel(QString warningText) {
    if (warningText.isEmpty()) {
        setShowAMDSAlert(false);
        return;
    }
    setAMDSWarningLabel(warningText);
    setShowAMDSAlert(true);
}

void UISignalsBridge::handle_toUI_setApplicationName(QString name) {
    setApplicationName(name);
    rebuildTrayTitle();
}

void UISignalsBridge::handle_toUI_updateVersionNumber(QString version) {
    setVersionNumber(version);
    rebuildTrayTitle();
}

void UISignalsBridge::setListOfAndroidDevices(std::vector<QListWidgetItem>& items) {
    QStringList texts, ids;
    texts.reserve(static_cast<int>(items.size()));
    for (const QListWidgetItem& item : items) {
        texts.append(item.text());
        ids.append(item.data(Qt::UserRole).toString());
    }
    m_androidDeviceIds = ids;
    setAndroidDevices(texts);
}

// Settings check boxes -----------------------------------------------------------------------------------

void UISignalsBridge::handle_toUI_changeSettingsCheckbox(UiSignals::SettingsNames settingName, bool checked) {
    using Setter = void (UISignalsBridge::*)(bool const&);
    static const Setter kSetters[UiSignals::kSettingsCount] = {
        &UISignalsBridge::setCheckboxAutoUpdate,
        &UISignalsBridge::setCheckboxOpenAtLogin,
        &UISignalsBridge::setCheckboxEnableIvraMorva,
        &UISignalsBridge::setCheckboxScreenSharingEnabled,
        &UISignalsBridge::setCheckboxAudioSharingEnabled,
        &UISignalsBridge::setCheckboxSendEmailNewDeviceLogsIn,
        &UISignalsBridge::setCheckboxSendEmailHostAuthenticatesConnection,
        &UISignalsBridge::setCheckboxSendEmailHostReceivesConnection,
        &UISignalsBridge::setCheckboxNotificationWhenConnected,
        &UISignalsBridge::setCheckboxEnableHwAcceleration,
        &UISignalsBridge::setCheckboxSendDiagnosticsData,
        &UISignalsBridge::setCheckboxEnableUSBSupport,
        &UISignalsBridge::setCheckboxRunAsSystemService,
        &UISignalsBridge::setCheckboxPrivacyMode,
        &UISignalsBridge::setCheckboxAutoPhotoshopFix,
        &UISignalsBridge::setCheckboxEnableIvraMorvaBackupWifi,
        &UISignalsBridge::setCheckboxShowMonitorOrientationAnimation,
        &UISignalsBridge::setCheckboxEnableHEVCEncoding,
        &UISignalsBridge::setCheckboxExperimentalConnectWithCode,
        &UISignalsBridge::setCheckboxClipboardSyncEnabled,
        &UISignalsBridge::setCheckboxPreventSleep,
    };
    const int id = static_cast<int>(settingName);
    if (id < 0 || id >= UiSignals::kSettingsCount) return;
    (this->*kSetters[id])(checked);
    emit settingCheckboxReported(settingName, checked);
    if (settingName == UiSignals::SettingsRunAsSystemService && checked) {
        // With the service identity the remote login needs no tip.
        setShouldShowSecureLoginTip(false);
        emit m_uiSignals->hideSecureLoginTip();
    }
}

// Window visibility and theme ----------------------------------------------------------------------------

void UISignalsBridge::handle_toUI_raiseToFront() {
    applyThemeToAllWindowTitleBars();
    emit showWindow();
}

void UISignalsBridge::handle_toUI_hide() { emit hideWindow(); }

void UISignalsBridge::handle_toUI_exit() {
    m_trayIcon->hide();
    emit hideWindow();
}

void UISignalsBridge::handle_toUI_setTheme(UiSignals::ThemeSetting themeValue, bool systemIsDarkMode) {
    m_systemIsDarkMode = systemIsDarkMode;
    setThemeSetting(themeValue);
    const bool dark = themeValue == UiSignals::ThemeDark || (themeValue == UiSignals::ThemeUseSystem && systemIsDarkMode);
    setTheme(dark ? QStringLiteral("dark") : QStringLiteral("light"));
    applyThemeToAllWindowTitleBars();
}

// Interface locale ---------------------------------------------------------------------------------------

void UISignalsBridge::handle_toUI_localizationCode(QString locale) {
    if (locale.isEmpty()) return;
    const QStringList parts = locale.split(QLatin1Char('-'));
    QString language, country, suffix;
    if (parts.size() >= 2) {
        language = parts.at(0);
        country = parts.at(1);
        suffix = language;
        if (language == QLatin1String("zh")) {
            if (parts.size() == 2) {
                language = locale;
                if (locale == QLatin1String("zh-TW") || locale == QLatin1String("zh-HK") ||
                    locale == QLatin1String("zh-MO"))
                    suffix = QStringLiteral("zh-Hant");
                else if (locale == QLatin1String("zh-CN") || locale == QLatin1String("zh-SG"))
                    suffix = QStringLiteral("zh-Hans");
            } else {
                country = parts.at(2);
                suffix = QStringLiteral("zh-") + parts.at(1);
                language = QStringLiteral("zh-") + parts.at(2);
            }
        }
    }
    setAppStoreLanguageCode(language);
    setAppStoreCountryCode(country);
    setAppStoreImageSuffix(suffix);
}

// Network alert ------------------------------------------------------------------------------------------

void UISignalsBridge::applyNetworkAlert(bool problem) {
    if (!initialStartupPeriodPassed() || registryRDPDisabled() || usbConnectionInProgress()) problem = false;
    setShowNetworkAlert(problem);
}

void UISignalsBridge::handle_toUI_networkIssueDetected(bool noServerConnection) { applyNetworkAlert(noServerConnection); }

void UISignalsBridge::handle_toUI_offlineStatusUpdated(bool offline) {
    setNoNetworkConnection(offline);
    applyNetworkAlert(offline);
}

// Device lists -------------------------------------------------------------------------------------------

void UISignalsBridge::notifyNewDevices(const QStringList& names) {
    for (const QString& name : names)
        emit showDeviceNotification(tr("%1 is available to connect").arg(name), tr("New devices are available to connect"));
}

void UISignalsBridge::updateDeviceList(DeviceModel* model, const QList<UiSignals::DeviceDetails>& devices) {
    if (!model) return;
    if (!devices.isEmpty()) setNoDevicesShownYet(false);
    QStringList newNames;
    model->updateDevices(devices, newNames);
    notifyNewDevices(newNames);
}

void UISignalsBridge::handle_toUI_updatedRdpDevices(QList<UiSignals::DeviceDetails> devices) {
    updateDeviceList(m_myDevicesModel, devices);
}

void UISignalsBridge::handle_toUI_updatedMorvaDevices(QList<UiSignals::DeviceDetails> devices) {
    updateDeviceList(m_morvaDevicesModel, devices);
}

// Connections --------------------------------------------------------------------------------------------

void UISignalsBridge::handle_toUI_startingConnection(QString name, bool showCancel) {
    setIsConnectionStarting(true);
    setIsConnected(false);
    setConnectionName(name);
    setShowConnectionStartingCancelButton(showCancel);
}

void UISignalsBridge::handle_toUI_connectionStarted(UiSignals::ConnectionProperties record, QString connectionID) {
    if (!m_hostConnectionProperties) return;  // no QML context yet: nothing shows connections
    record.connectionID = connectionID;
    addOrUpdateConnection(record);
    setIsConnectionStarting(false);
    setIsConnected(true);
    setNoDevicesShownYet(false);
    setConnectionName(record.name);
    if (record.connectionType == UiSignals::ConnectionTypeUSB) setUsbConnectionInProgress(true);
    setShowDisconnect(record.connectionType != UiSignals::ConnectionTypeUSB);
    if (isFileTransferEnabled()) {
        setFileTransferBtnEnabled(record.isFileTransferEnabled);
        setShowFileTransferLabel(!record.isFileTransferEnabled);
        if (!record.isFileTransferEnabled)
            setFileTransferDisabledOnRemoteDevice(record.fileTransferDisabledByRemoteDevice);
    }
    if (record.isFileTransferOnly)
        emit fileTransferOnlyConnectionStarted();
    else if (record.isConnectWithCode)
        emit cwcConnectionStarted();
    else
        emit normalConnectionStarted();
}

void UISignalsBridge::updateActiveConnectionFlags() {
    setHasActiveHostConnections(m_hostConnectionProperties->rowCount() > 0);
    setHasActiveClientConnections(m_clientConnectionProperties->rowCount() > 0);
}

void UISignalsBridge::addOrUpdateConnection(const UiSignals::ConnectionProperties& record) {
    const QString& id = record.connectionID;
    ConnectionProperties* properties = nullptr;
    ConnectionStatistics* statistics = nullptr;
    ConnectionDisplaySettings* display = nullptr;
    // Objects made here that no model takes over are deleted at the end; a model's own rows never are.
    bool madeProperties = false, madeStatistics = false, madeDisplay = false;
    if (record.isHost) {
        properties = new ConnectionProperties(nullptr, QVariantMap());
        statistics = new ConnectionStatistics(nullptr, QVariantMap());
        display = new ConnectionDisplaySettings(nullptr, QVariantMap());
        display->setFrameRateIndex(m_pendingFrameRateIndex);
        display->setDisplayPerformanceIndex(m_pendingDisplayPerformanceIndex);
        madeProperties = madeStatistics = madeDisplay = true;
    } else {
        properties = m_clientConnectionProperties->itemForConnection(id);
        display = m_clientConnectionDisplaySettings->itemForConnection(id);
        statistics = m_clientConnectionStatistics->itemForConnection(id);
        if (!properties) {
            properties = new ConnectionProperties(nullptr, QVariantMap());
            madeProperties = true;
        }
        if (!display) {
            display = new ConnectionDisplaySettings(nullptr, QVariantMap());
            display->setKmsDirectionIndex(m_pendingKMSDirectionIndex);
            madeDisplay = true;
        }
        if (!statistics) {
            statistics = new ConnectionStatistics(nullptr, QVariantMap());
            madeStatistics = true;
        }
    }
    properties->setName(record.name);
    properties->setConnectionType(record.connectionType);
    properties->setIsHost(record.isHost);
    properties->setIsMirrored(record.isMirrored);
    properties->setIsExtended(record.isExtended);
    properties->setIsFitToScreen(record.isFitToScreen);
    properties->setFitScreenCapable(record.fitScreenCapable);
    properties->setIsConnectWithCode(record.isConnectWithCode);
    properties->setIsFileTransferOnly(record.isFileTransferOnly);
    properties->setIsFileTransferEnabled(record.isFileTransferEnabled);
    properties->setFileTransferDisabledByRemoteDevice(record.fileTransferDisabledByRemoteDevice);
    properties->setConnectionID(id);
    properties->setIsKMS(record.isKMS);
    properties->setClientType(record.clientType);
    statistics->setConnectionID(id);
    display->setConnectionID(id);

    bool tookProperties = false, tookStatistics = false, tookDisplay = false;
    if (record.isHost) {
        if (!m_hostConnectionStatistics->itemForConnection(id))
            tookStatistics = m_hostConnectionStatistics->addItem(statistics);
        if (!m_hostConnectionDisplaySettings->itemForConnection(id))
            tookDisplay = m_hostConnectionDisplaySettings->addItem(display);
        tookProperties = m_hostConnectionProperties->addItem(properties);
    } else {
        if (madeDisplay) tookDisplay = m_clientConnectionDisplaySettings->addItem(display);
        if (madeStatistics) tookStatistics = m_clientConnectionStatistics->addItem(statistics);
        tookProperties = m_clientConnectionProperties->addItem(properties);
    }
    if (madeProperties && !tookProperties) delete properties;
    if (madeStatistics && !tookStatistics) delete statistics;
    if (madeDisplay && !tookDisplay) delete display;
    updateActiveConnectionFlags();
}

void UISignalsBridge::updateKMSConnection(UiSignals::ConnectionProperties record) {
    if (!m_hostConnectionProperties) return;
    if (ConnectionProperties* item = m_hostConnectionProperties->itemForConnection(record.connectionID))
        item->setIsKMS(record.isKMS);
}

void UISignalsBridge::handle_toUI_updateConnectionStatistics(UiSignals::ConnectionStatistics stats,
                                                              QString connectionID) {
    if (!m_hostConnectionProperties) return;
    ConnectionProperties* properties = m_hostConnectionProperties->itemForConnection(connectionID);
    ConnectionStatistics* item = nullptr;
    if (properties) {
        item = m_hostConnectionStatistics->itemForConnection(connectionID);
    } else {
        properties = m_clientConnectionProperties->itemForConnection(connectionID);
        item = m_clientConnectionStatistics->itemForConnection(connectionID);
    }
    // Figures of a connection that has ended (or never started here) change nothing.
    if (!properties) return;
    const bool made = !item;
    if (made) item = new ConnectionStatistics(nullptr, QVariantMap());
    item->setConnectionType(stats.connectionType);
    item->setConnectionMode(stats.connectionMode);
    item->setClientType(stats.clientType);
    item->setEncoder(stats.encoder);
    item->setEncodeTime(stats.encodeTime);
    item->setCurrentLatency(stats.currentLatency);
    item->setAverageLatency(stats.averageLatency);
    item->setEncryptionType(stats.encryptionType);
    item->setConnectionID(connectionID);
    item->setAverageFrameTime(stats.averageFrameTime);
    item->setMedianFrameTime(stats.medianFrameTime);
    if (made) {
        const bool taken = properties->isHost() ? m_hostConnectionStatistics->addItem(item)
                                                : m_clientConnectionStatistics->addItem(item);
        if (!taken) delete item;
    }
    setConnectionInProgress(true);
    if (m_autoExpandFirstConnection && !m_firstConnectionExpanded && m_hostConnectionProperties->rowCount() > 0) {
        m_firstConnectionExpanded = true;
        emit expandConnectionItem(connectionID);
    }
}

bool UISignalsBridge::anyConnectWithCodeConnection() const {
    for (ConnectionPropertiesModel* model : {m_hostConnectionProperties, m_clientConnectionProperties}) {
        for (int row = 0; row < model->rowCount(); ++row) {
            const QVariant flag = model->data(model->index(row, 0), 264);  // isConnectWithCode
            if (flag.toBool()) return true;
        }
    }
    return false;
}

void UISignalsBridge::handle_toUI_connectionEnded(QString connectionID) {
    if (!m_hostConnectionProperties) return;
    const int hostRow = m_hostConnectionProperties->indexOfConnection(connectionID);
    const int clientRow = m_clientConnectionProperties->indexOfConnection(connectionID);
    const bool known = hostRow >= 0 || clientRow >= 0;
    const bool anyLeftBefore = m_hostConnectionProperties->rowCount() > 0 || m_clientConnectionProperties->rowCount() > 0;
    // The end of a connection that no longer exists, while others run, changes nothing; with none left it
    // still ends a start that never became a connection, once.
    if (!known && (anyLeftBefore || (!isConnectionStarting() && !isConnected()))) return;

    if (hostRow >= 0) {
        m_hostConnectionProperties->removeItem(hostRow);
        m_hostConnectionStatistics->removeItem(m_hostConnectionStatistics->indexOfConnection(connectionID));
        m_hostConnectionDisplaySettings->removeItem(m_hostConnectionDisplaySettings->indexOfConnection(connectionID));
    }
    if (clientRow >= 0) {
        m_clientConnectionProperties->removeItem(clientRow);
        m_clientConnectionStatistics->removeItem(m_clientConnectionStatistics->indexOfConnection(connectionID));
        m_clientConnectionDisplaySettings->removeItem(
            m_clientConnectionDisplaySettings->indexOfConnection(connectionID));
    }
    updateActiveConnectionFlags();
    // The floating window marks a connect-with-code connection: it stays while one still runs.
    if (!anyConnectWithCodeConnection()) closeFloatingWindow();
    if (!hasActiveHostConnections() && !hasActiveClientConnections()) endConnectionEpisode();
}

void UISignalsBridge::endConnectionEpisode() {
    closeMirrorSelectionDialog();
    m_screenChoiceModel->clear();
    setCwcState(CwcIdle);
    setIsConnectionStarting(false);
    setIsConnected(false);
    setConnectionInProgress(false);
    setHaveSelectedDisplayToMirror(false);
    setShowCwCRequestDialog(false);
    setShowCwCFileTransferDialog(false);
    setShowCwCStatusView(false);
    setFileTransferBtnEnabled(false);
    setShowFileTransferLabel(true);
    setUsbConnectionInProgress(false);
    setDeviceName(QString());
    emit connectionEnded();
    setIsFileTransferEnabled(fileTransferUserAccess() != UiSignals::FileTransferDisallow);
    m_firstConnectionExpanded = false;
}

// Display settings of a connection -----------------------------------------------------------------------

void UISignalsBridge::handle_toUI_setResolutionOptions(QStringList options, QString connectionID) {
    if (!m_hostConnectionDisplaySettings) return;
    if (ConnectionDisplaySettings* item = m_hostConnectionDisplaySettings->itemForConnection(connectionID))
        item->setDisplayResolutionOptions(options);
}

void UISignalsBridge::handle_toUI_setScalingOptions(QStringList options, QString connectionID) {
    if (!m_hostConnectionDisplaySettings) return;
    if (ConnectionDisplaySettings* item = m_hostConnectionDisplaySettings->itemForConnection(connectionID))
        item->setDisplayScalingOptions(options);
}

void UISignalsBridge::handle_toUI_setResolutionIndex(int index, QString connectionID) {
    if (!m_hostConnectionDisplaySettings) return;
    if (ConnectionDisplaySettings* item = m_hostConnectionDisplaySettings->itemForConnection(connectionID))
        item->setResolutionIndex(index);
}

void UISignalsBridge::handle_toUI_setScalingIndex(int index, QString connectionID) {
    if (!m_hostConnectionDisplaySettings) return;
    if (ConnectionDisplaySettings* item = m_hostConnectionDisplaySettings->itemForConnection(connectionID))
        item->setScalingIndex(index);
}

void UISignalsBridge::handle_toUI_setFrameRateIndex(int index, QString connectionID) {
    ConnectionDisplaySettings* item =
        m_hostConnectionDisplaySettings ? m_hostConnectionDisplaySettings->itemForConnection(connectionID) : nullptr;
    if (item)
        item->setFrameRateIndex(index);
    else
        m_pendingFrameRateIndex = index;
}

void UISignalsBridge::handle_toUI_setDisplayPerformanceIndex(int index, QString connectionID) {
    ConnectionDisplaySettings* item =
        m_hostConnectionDisplaySettings ? m_hostConnectionDisplaySettings->itemForConnection(connectionID) : nullptr;
    if (item)
        item->setDisplayPerformanceIndex(index);
    else
        m_pendingDisplayPerformanceIndex = index;
}

void UISignalsBridge::handle_toUI_setKMSDirectionIndex(int index, QString connectionID) {
    ConnectionDisplaySettings* item = m_clientConnectionDisplaySettings
                                          ? m_clientConnectionDisplaySettings->itemForConnection(connectionID)
                                          : nullptr;
    if (item)
        item->setKmsDirectionIndex(index);
    else
        m_pendingKMSDirectionIndex = index;
}

// Screen choice ------------------------------------------------------------------------------------------

void UISignalsBridge::handle_toUI_showScreenChoice(QList<UiSignals::ScreenChoice> screenList, QString connectionID) {
    if (!m_screenChoiceModel) return;
    if (screenList.size() < 2) return;
    if (haveSelectedDisplayToMirror() && !mirrorDisplayDialogOpen()) return;
    ConnectionProperties* item = m_clientConnectionProperties->itemForConnection(connectionID);
    // Screens of a connection that is not (or no longer) viewed here are not offered.
    if (!item) return;
    if (!mirrorDisplayDialogOpen()) item->setShowScreenSelection(true);
    for (int row = m_screenChoiceModel->rowCount() - 1; row >= 0; --row) {
        const int displayId = m_screenChoiceModel->displayIdAt(row);
        const bool offered = std::any_of(screenList.cbegin(), screenList.cend(),
                                         [displayId](const UiSignals::ScreenChoice& s) { return s.displayID == displayId; });
        if (!offered) m_screenChoiceModel->removeScreen(displayId);
    }
    QList<UiSignals::ScreenChoice> added;
    for (const UiSignals::ScreenChoice& screen : screenList) {
        bool present = false;
        for (int row = 0; row < m_screenChoiceModel->rowCount(); ++row) {
            if (m_screenChoiceModel->displayIdAt(row) == screen.displayID) {
                present = true;
                break;
            }
        }
        if (present)
            m_screenChoiceModel->updateScreen(screen.displayID, screen.imageURL, connectionID);
        else
            added.append(screen);
    }
    m_screenChoiceModel->addScreens(added, connectionID);
    emit expandConnectionItem(connectionID);
    emit m_uiSignals->requestDisplayList();
}

// Connect with code, this computer being reached ---------------------------------------------------------

void UISignalsBridge::handle_toUI_setConnectWithCodeAccess(bool attendedEnabled, QString attendedCode,
                                                           bool unattendedEnabled, QString unattendedCode) {
    if (attendedCode.isEmpty()) {
        attendedEnabled = false;
        qDebug() << "Disabling attended access because the access code is blank";
    } else {
        qDebug() << "Access code isn't blank, leaving attendedEnabled:" << attendedEnabled;
    }
    setAttendedEnabled_ConnectWithCodeAccess(attendedEnabled);
    setAttendedCode_ConnectWithCodeAccess(attendedCode);
    setUnattendedEnabled_ConnectWithCodeAccess(!unattendedCode.isEmpty() && unattendedEnabled);
    setUnattendedCode_ConnectWithCodeAccess(unattendedCode);
}

void UISignalsBridge::handle_toUI_setConnectWithCodeDeviceID(QString deviceID, bool testWindow) {
    setDeviceID_ConnectWithCodeDeviceID(formatDeviceId(deviceID));
    setTestUI_ConnectWithCodeDeviceID(testWindow);
}

void UISignalsBridge::handle_toUI_promptForConnectWithCode(QString deviceID, QString requesterDeviceID,
                                                           QString requesterIdentifier,
                                                           bool isCwCFileTransferOnlyConnection, QString connectionID) {
    m_promptConnectionID = connectionID;
    m_promptIsFileTransferOnly = isCwCFileTransferOnlyConnection;
    setDeviceID_promptForConnectWithCode(deviceID);
    setRequesterDeviceID_promptForConnectWithCode(requesterDeviceID);
    setRequesterIdentifier_promptForConnectWithCode(requesterIdentifier);
    if (isCwCFileTransferOnlyConnection)
        setShowCwCFileTransferDialog(true);
    else
        setShowCwCRequestDialog(true);
    emit showWindow();
}

// Connect with code, this computer reaching another ------------------------------------------------------

void UISignalsBridge::handle_toUI_showConnectWithCodeConnectionStatus(bool isRDPSender, bool attended, bool control,
                                                                      QString identifier, QString deviceID) {
    setIsRDPSender_showConnectWithCodeConnectionStatus(isRDPSender);
    setAttended_showConnectWithCodeConnectionStatus(attended);
    setControl_showConnectWithCodeConnectionStatus(control);
    setIdentifier_showConnectWithCodeConnectionStatus(identifier);
    setDeviceID_showConnectWithCodeConnectionStatus(formatDeviceId(deviceID));
    setShowCwCStatusView(true);
    const QString access = (attended ? tr("Attended") : tr("Unattended")) + QStringLiteral(" | ") +
                           ((control || !attended) ? tr("View with Control") : tr("View Only"));
    m_cwcDeviceID = tr("Device ID:") + QLatin1Char(' ') + formatDeviceId(deviceID);
    if (isRDPSender) showFloatingWindow(identifier, access, !control);
}

void UISignalsBridge::handle_toUI_connectWithCodeResponse(UiSignals::ConnectWithCodeResult result,
                                                          UiSignals::ConnectWithCodeDetails details, QString) {
    switch (result) {
    case UiSignals::ConnectWithCodeSuccess:
        setCwcState(CwcConnected);
        if (!details.control) showFloatingWindow(m_cwcDeviceID, tr("View Only"), false);
        return;
    case UiSignals::ConnectWithCodeInvalid:
        setCwcState(CwcInvalid);
        setCwcCodeInvalid(true);
        return;
    case UiSignals::ConnectWithCodeRejected:
        setCwcState(CwcRejected);
        break;
    case UiSignals::ConnectWithCodeDisabled:
        setCwcState(CwcDisabled);
        break;
    default:
        setCwcState(CwcFailed);
        break;
    }
    setIsRDPSender_showConnectWithCodeConnectionStatus(false);
    setShowCwCStatusView(true);
}
