// Calls from QML: each becomes a request of the signal hub, some change bridge state at once, and a few
// answer QML directly.
#include <QDebug>
#include <QQmlEngine>

#include "Subsystems/IvraUI/ConnectionModels.h"
#include "Subsystems/IvraUI/DeviceModel.h"
#include "Subsystems/IvraUI/UISignalsBridge.h"

namespace {

// QML must never take ownership of the model items it is handed: their models delete them.
template <typename T>
T* KeptByCpp(T* object) {
    if (object) QQmlEngine::setObjectOwnership(object, QQmlEngine::CppOwnership);
    return object;
}

QString WithoutBlanks(QString text) {
    text.remove(QLatin1Char(' '));
    return text;
}

}  // namespace

// Settings, application and support ----------------------------------------------------------------------

void UISignalsBridge::changeSettingCheckbox(UiSignals::SettingsNames settingName, bool checked) {
    emit m_uiSignals->settingCheckboxChanged(settingName, checked);
}

void UISignalsBridge::changePhotoshopFixSetting(UiSignals::SettingsNames settingName, bool checked) {
    emit m_uiSignals->settingCheckboxChanged(settingName, checked);
}

void UISignalsBridge::setNewTheme(UiSignals::ThemeSetting theme) {
    emit m_uiSignals->toUI_setTheme(theme, m_systemIsDarkMode);
}

void UISignalsBridge::setLockOnRemoteDisconnect(int index) {
    emit m_uiSignals->setRDPServiceLockBehavior(static_cast<UiSignals::RDPServiceLockSetting>(index));
}

void UISignalsBridge::changeFileTransferUserAccess(UiSignals::FileTransferSetting setting) {
    emit m_uiSignals->setFileTransferSetting(setting);
    setFileTransferUserAccess(setting);
    setIsFileTransferEnabled(setting != UiSignals::FileTransferDisallow);
}

void UISignalsBridge::setFileTransferFolder(QUrl folderUrl) {
    emit m_uiSignals->setFileTransferCwCfolder(folderUrl.toLocalFile());
}

void UISignalsBridge::checkForUpdates() { emit m_uiSignals->checkForUpdates(); }
void UISignalsBridge::configureUpates() { emit m_uiSignals->configureUpates(); }
void UISignalsBridge::restartApplication() { emit m_uiSignals->restartApplication(); }
void UISignalsBridge::finishedLoadingUI() { emit m_uiSignals->finishedLoadingUI(); }
void UISignalsBridge::emailUs() { emit m_uiSignals->emailUs(); }
void UISignalsBridge::helpDesk() { emit m_uiSignals->helpDesk(); }
void UISignalsBridge::manageAccount() { emit m_uiSignals->manageAccount(); }

void UISignalsBridge::androidFilterCheckedChanged(bool checked) {
    emit m_uiSignals->androidFilterCheckboxChanged(checked);
}

void UISignalsBridge::androidUSBButtonClicked() {
    // The installer replaces the driver of the device it is given: without a chosen device there is none.
    if (selectedAndroidDevice().isEmpty()) return;
    // The page shows the devices' texts; the installer is told the chosen row's device id.
    const int row = androidDevices().indexOf(selectedAndroidDevice());
    const QString id = row >= 0 && row < m_androidDeviceIds.size() ? m_androidDeviceIds[row] : QString();
    emit m_uiSignals->androidInstallDriver(id.isEmpty() ? selectedAndroidDevice() : id);
}

void UISignalsBridge::adobeAutofix() { emit m_uiSignals->applyAdobeAutofix(true); }
void UISignalsBridge::dontAskAmdsAgain(bool needsInstall) { emit m_uiSignals->dontAskAmds(needsInstall); }

void UISignalsBridge::dontShowProtectedContentDialogAgain(bool checked) {
    emit m_uiSignals->dontShowProtectedContentDialog(checked);
}

// Account ------------------------------------------------------------------------------------------------

void UISignalsBridge::signIn() {
    setUnopenedAccountPage(QString());
    emit m_uiSignals->signIn();
}
void UISignalsBridge::signOut() { emit m_uiSignals->signOut(); }
void UISignalsBridge::signUp() {
    setUnopenedAccountPage(QString());
    emit m_uiSignals->signUp();
}

void UISignalsBridge::setSignInServer(int index) {
    emit m_uiSignals->setSignInServer(static_cast<UiSignals::ServerType>(index));
}

void UISignalsBridge::promptUserSignOut() { emit showSignOut(); }
void UISignalsBridge::updateShowSecureLoginSetting() { emit m_uiSignals->hideSecureLoginTip(); }

// Devices and connections --------------------------------------------------------------------------------

std::optional<UiSignals::DeviceDetails> UISignalsBridge::findRdpDevice(const QString& uuid, const char* function) {
    Device* device = m_myDevicesModel ? m_myDevicesModel->deviceForUuid(uuid) : nullptr;
    if (!device) {
        qDebug().noquote() << QString::fromLatin1(function) + QStringLiteral(" called for non-existent UUID: ") + uuid;
        return std::nullopt;
    }
    setDeviceName(device->name());
    return device->details();
}

void UISignalsBridge::startExtendConnection(QString uuid) {
    if (const auto device = findRdpDevice(uuid, Q_FUNC_INFO))
        emit m_uiSignals->startRdpExtendConnection(*device);
}

void UISignalsBridge::startMirrorConnection(QString uuid) {
    if (const auto device = findRdpDevice(uuid, Q_FUNC_INFO))
        emit m_uiSignals->startRdpMirrorConnection(*device);
}

void UISignalsBridge::startFileTransferConnection(QString uuid) {
    if (const auto device = findRdpDevice(uuid, Q_FUNC_INFO))
        emit m_uiSignals->startRdpFileTransferConnection(*device);
}

void UISignalsBridge::startKMSConnection(QString uuid) {
    Device* device = m_myDevicesModel ? m_myDevicesModel->deviceForUuid(uuid) : nullptr;
    if (!device) {
        qDebug().noquote() << QString::fromLatin1(Q_FUNC_INFO) + QStringLiteral(" called for non-existant uuid: ") + uuid;
        return;
    }
    setDeviceName(device->name());
    const UiSignals::DeviceDetails copy = device->details();
    emit m_uiSignals->startKMSConnection(copy);
}

void UISignalsBridge::startMorvaConnection(QString uuid) {
    Device* device = m_morvaDevicesModel ? m_morvaDevicesModel->deviceForUuid(uuid) : nullptr;
    if (!device) return;
    emit m_uiSignals->startMorvaConnection(device->details());
}

void UISignalsBridge::setDeviceOptions(QString uuid, QString nickname, QString color, int imageIndex) {
    emit m_uiSignals->setDeviceOptions(uuid, nickname, color, imageIndex);
}

void UISignalsBridge::disconnect(QString connectionID) { emit m_uiSignals->closeConnection(connectionID); }

void UISignalsBridge::cancelConnectionStart(QString connectionID) {
    if (ConnectionProperties* item = m_clientConnectionProperties->itemForConnection(connectionID)) {
        item->setShowScreenSelection(false);
        emit collapseConnectionItem(connectionID);
    }
    emit m_uiSignals->cancelConnectionStart(connectionID);
    setHaveSelectedDisplayToMirror(false);
    setConnectionInProgress(false);
}

void UISignalsBridge::changeConnectionToExtend() {
    emit m_uiSignals->changeRdpConnectionToExtend();
    connectionProperties()->setIsFileTransferOnly(false);
    connectionProperties()->setIsMirrored(false);
}

void UISignalsBridge::changeConnectionToMirror() {
    emit m_uiSignals->changeRdpConnectionToMirror();
    connectionProperties()->setIsFileTransferOnly(false);
    connectionProperties()->setIsMirrored(true);
}

void UISignalsBridge::changeMirroredDisplay(int displayId, QString connectionID) {
    if (ConnectionProperties* item = m_clientConnectionProperties->itemForConnection(connectionID)) {
        item->setShowScreenSelection(false);
        item->setCurrentlySelectedDisplay(displayId);
        emit collapseConnectionItem(connectionID);
    }
    emit m_uiSignals->mirrorSpecificDisplay(displayId);
    setHaveSelectedDisplayToMirror(true);
}

void UISignalsBridge::updateMirroredDisplay(int displayId, QString connectionID) {
    if (ConnectionProperties* item = m_clientConnectionProperties->itemForConnection(connectionID))
        item->setCurrentlySelectedDisplay(displayId);
    emit m_uiSignals->changeMirroredDisplay(displayId);
    if (mirrorDisplayDialogOpen()) closeMirrorSelectionDialog();
}

void UISignalsBridge::setFitScreen(bool enabled, QString connectionID) {
    emit m_uiSignals->fitToScreen(enabled, connectionID);
}

void UISignalsBridge::setFrameRateIndex(int index, QString connectionID) {
    emit m_uiSignals->setFrameRateIndex(index, connectionID);
}

void UISignalsBridge::setKMSDirectionIndex(int index, QString connectionID) {
    emit m_uiSignals->setKMSDirectionIndex(index, connectionID);
}

void UISignalsBridge::setDisplayPerformanceIndex(int index, QString connectionID) {
    emit m_uiSignals->setDisplayPerformaceIndex(index, connectionID);
}

void UISignalsBridge::setResolutionIndex(int index, QString str, QString connectionID) {
    if (index < 0) return;
    emit m_uiSignals->setResolutionIndex(index, str, connectionID);
}

void UISignalsBridge::setScalingValue(int index, QString str, QString connectionID) {
    if (index < 0 || str.isEmpty()) return;
    bool ok = false;
    int value = str.left(3).toInt(&ok, 10);
    if (!ok) value = 0;
    emit m_uiSignals->setDpiScalingValue(value, index, connectionID);
}

void UISignalsBridge::requestShowMonitorOrientationAnimation(QString connectionID) {
    emit m_uiSignals->showMonitorOrientationAnimation(connectionID);
}

// Connect with code --------------------------------------------------------------------------------------

void UISignalsBridge::cwcConnectButtonClicked(QString deviceID, QString accessCode, bool cwcFileTransferOnly) {
    emit m_uiSignals->requestMyDeviceID();
    emit m_uiSignals->connectWithCode(WithoutBlanks(deviceID), accessCode, m_myDeviceID, cwcFileTransferOnly);
    setCwcCodeInvalid(false);
    setCwcState(CwcValidating);
    emit showCwcConnectingDialog();
}

void UISignalsBridge::cwcCancelConnectValidation(QString deviceID, QString accessCode) {
    emit m_uiSignals->requestMyDeviceID();
    emit m_uiSignals->cancelConnectWithCode(WithoutBlanks(deviceID), accessCode, m_myDeviceID, QString());
}

void UISignalsBridge::cwcUpdateInvalidCodeState() { setCwcCodeInvalid(false); }

void UISignalsBridge::cwcDialogResponse(int response) {
    UiSignals::ConnectWithCodeDetails details;
    details.senderDeviceID = deviceID_promptForConnectWithCode();
    details.requesterDeviceID = requesterDeviceID_promptForConnectWithCode();
    UiSignals::ConnectWithCodeResult result = UiSignals::ConnectWithCodeRejected;
    if (response == 0 || response == 1) {
        result = UiSignals::ConnectWithCodeSuccess;
        details.attended = true;
        details.control = response == 1;
    }
    // Whatever the answer, the prompt is no longer asked: the next request raises its flag again and opens it.
    if (m_promptIsFileTransferOnly)
        setShowCwCFileTransferDialog(false);
    else
        setShowCwCRequestDialog(false);
    emit m_uiSignals->connectWithCodeResponse(result, details, m_promptConnectionID);
}

void UISignalsBridge::enableAttendedAccess(bool enabled, QString accessCode) {
    setAttendedCode_ConnectWithCodeAccess(accessCode);
    emit m_uiSignals->requestMyDeviceID();
    emit m_uiSignals->enableAttendedAccess(enabled, accessCode, m_myDeviceID);
}

void UISignalsBridge::enableUnAttendedAccess(bool enabled, QString accessCode) {
    setUnattendedCode_ConnectWithCodeAccess(accessCode);
    emit m_uiSignals->requestMyDeviceID();
    emit m_uiSignals->enableUnAttendedAccess(enabled, accessCode, m_myDeviceID);
}

void UISignalsBridge::attendedCheckboxStateChanged(bool checked, QString accessCode) {
    if (checked && accessCode.isEmpty()) return;  // access is never opened without a code
    emit m_uiSignals->requestMyDeviceID();
    emit m_uiSignals->enableAttendedAccess(checked, accessCode, m_myDeviceID);
}

void UISignalsBridge::unAttendedCheckboxStateChanged(bool checked, QString accessCode) {
    if (checked && accessCode.isEmpty()) return;
    emit m_uiSignals->requestMyDeviceID();
    emit m_uiSignals->enableUnAttendedAccess(checked, accessCode, m_myDeviceID);
}

void UISignalsBridge::checkAccessCodeSimilarity() {
    if (!enabled_ConnectWithCodeUI() || hideUpdateAccessDialogForRestOfSession()) return;
    if (attendedCode_ConnectWithCodeAccess() == unattendedCode_ConnectWithCodeAccess() &&
        unattendedEnabled_ConnectWithCodeAccess() && attendedEnabled_ConnectWithCodeAccess()) {
        emit showUpdateAccessDialog(false, true);
        setUnattendedEnabled_ConnectWithCodeAccess(false);
    }
}

void UISignalsBridge::hideUpdateAccessCodeDialog() { setHideUpdateAccessDialogForRestOfSession(true); }

void UISignalsBridge::updateAccessCode(bool attendedAccess, bool alertAtStartUp) {
    emit showUpdateAccessDialog(attendedAccess, alertAtStartUp);
}

void UISignalsBridge::cancelAccessCodeUpdate() { emit cancelCodeUpdate(); }
void UISignalsBridge::changeAccessCodeFromPrompt() { emit selectCwCButton(); }
void UISignalsBridge::userChangedUnattendedValue() { emit showPreventSleepModal(); }
void UISignalsBridge::regenerateIdClicked() { setShowNewDeviceIDWarning(!showNewDeviceIDWarning()); }

void UISignalsBridge::regenerateDeviceID() {
    emit m_uiSignals->regenerateDeviceID();
    setShowNewDeviceIDWarning(false);
    setShowNewDeviceIDNotification(!showNewDeviceIDNotification());
}

void UISignalsBridge::updateNewDeviceIDNotificationVisibility() {
    setShowNewDeviceIDNotification(!showNewDeviceIDNotification());
}

// Lookups and texts --------------------------------------------------------------------------------------

ConnectionProperties* UISignalsBridge::getConnectionProperties(QString connectionID) {
    if (ConnectionProperties* item = m_hostConnectionProperties->itemForConnection(connectionID))
        return KeptByCpp(item);
    return KeptByCpp(m_clientConnectionProperties->itemForConnection(connectionID));
}

ConnectionStatistics* UISignalsBridge::getConnectionStatistics(QString connectionID) {
    if (ConnectionStatistics* item = m_hostConnectionStatistics->itemForConnection(connectionID))
        return KeptByCpp(item);
    return KeptByCpp(m_clientConnectionStatistics->itemForConnection(connectionID));
}

ConnectionDisplaySettings* UISignalsBridge::getConnectionDisplaySettings(QString connectionID) {
    if (ConnectionDisplaySettings* item = m_hostConnectionDisplaySettings->itemForConnection(connectionID))
        return KeptByCpp(item);
    return KeptByCpp(m_clientConnectionDisplaySettings->itemForConnection(connectionID));
}

QString UISignalsBridge::getClientTypeImageIcon(UiSignals::ClientType clientType) {
    switch (clientType) {
    case UiSignals::ClientTypeAndroid: return QStringLiteral("qrc:/Icons/os-android.png");
    case UiSignals::ClientTypeChromeOS: return QStringLiteral("qrc:/Icons/os-chromebook.png");
    case UiSignals::ClientTypeWindows: return QStringLiteral("qrc:/Icons/os-pc.png");
    case UiSignals::ClientTypeMacOS: return QStringLiteral("qrc:/Icons/os-mac.png");
    default: return QStringLiteral("qrc:/Icons/os-apple.png");
    }
}

QString UISignalsBridge::getConnectionTypeString(ConnectionProperties* properties, ConnectionStatistics* statistics) {
    if (!properties || !statistics) return tr("Unknown");
    if (properties->isHost()) {
        if (properties->isKMS()) return tr("KMS");
        switch (statistics->connectionType()) {
        case UiSignals::SenderTypeMirror: return tr("Mirroring");
        case UiSignals::SenderTypeExtend: return tr("Extending");
        case UiSignals::SenderTypeFileTransfer: return tr("File Transfer");
        case UiSignals::SenderTypeKMS: return tr("KMS");
        default: return tr("Unknown");
        }
    }
    if (properties->showScreenSelection()) return QString();
    if (properties->isKMS()) return tr("KMS");
    if (properties->isFileTransferOnly()) return tr("File Transfer");
    if (properties->isMirrored()) return tr("Mirroring");
    if (properties->isExtended()) return tr("Extending");
    return tr("Unknown");
}

QString UISignalsBridge::getConnectionStatusString(ConnectionProperties* properties) {
    if (!properties) return QString();
    if (properties->isHost()) {
        if (properties->isKMS()) return tr("Keyboard and Mouse Sharing");
        if (properties->isMirrored()) return tr("Mirroring");
        if (properties->isExtended()) return tr("Extending");
        const UiSignals::ConnectionType type = properties->connectionType();
        if (type == UiSignals::ConnectionTypeMorva || type == UiSignals::ConnectionTypeUSB) return tr("Connecting...");
        return tr("Connected");
    }
    if (properties->showScreenSelection()) return tr("Selecting screen");
    if (properties->isKMS()) return tr("Keyboard and Mouse Sharing");
    return tr("Connected");
}

int UISignalsBridge::getExpandedContainerHeight(ConnectionProperties* properties) {
    if (!properties) return 0;
    if (properties->isHost()) {
        if (properties->isKMS()) return 240;
        if (properties->isMirrored()) return 460;
        return 690;
    }
    if (properties->showScreenSelection()) return 400;
    if (properties->isKMS()) return 240;
    if (properties->isFileTransferOnly()) return 250;
    if (properties->isMirrored() && properties->multipleDisplays())
        return properties->fitScreenCapable() ? 415 : 360;
    return properties->fitScreenCapable() ? 235 : 180;
}
