// The signal hub: its inventory of signals, its enums and records, and what delivery guarantees.
#include <gtest/gtest.h>

#include <QMetaMethod>
#include <QSignalSpy>
#include <QThread>

#include <set>
#include <string>

#include "Subsystems/IvraUI/UiSignals.h"
#include "Subsystems/IvraUI/tests/ui_test_support.h"

namespace {

struct Expected {
    const char* name;
    int parameters;  // of the full form
    bool shortForm;  // also exists without its last parameter
};

// Every request and notification, in the areas of the interface.
const Expected kSignals[] = {
    {"uiHasStarted", 0, false},
    {"finishedLoadingUI", 0, false},
    {"quitApplication", 0, false},
    {"restartApplication", 0, false},
    {"toUI_exit", 0, false},
    {"toUI_hide", 0, false},
    {"toUI_raiseToFront", 0, false},
    {"toUI_blurMainWindow", 1, false},
    {"toUI_setApplicationName", 1, false},
    {"toUI_updateVersionNumber", 1, false},
    {"toUI_localizationCode", 1, false},
    {"toUI_setTheme", 2, false},
    {"themeUpdated", 0, false},
    {"styleSheetChanged", 1, false},
    {"toUI_isRunningAsSystem", 1, false},
    {"toUI_showNotification", 2, false},
    {"toUI_rebootMaybeRequired", 0, false},
    {"toUI_showRestartMessage", 1, false},
    {"settingsButtonClicked", 0, false},
    {"checkForUpdates", 0, false},
    {"configureUpates", 0, false},
    {"helpDesk", 0, false},
    {"emailUs", 0, false},
    {"openURL", 1, false},
    {"settingCheckboxChanged", 2, false},
    {"toUI_changeSettingsCheckbox", 2, false},
    {"getUpdatedSettings", 0, false},
    {"toUI_registryIvraMorvaDisabled", 1, false},
    {"toUI_registryRDPDisabled", 1, false},
    {"toUI_registryAutoUpdateDisabled", 1, false},
    {"toUI_RegistryDisabledRunAsSystemService", 1, false},
    {"setRDPServiceLockBehavior", 1, false},
    {"toUI_setRDPLockValue", 1, false},
    {"toUI_setPrivacyMode", 2, false},
    {"toUI_showPreventSleepSetting", 1, false},
    {"toUI_hasScreenSaverPassword", 1, false},
    {"toUI_modernStandbyIdle", 1, false},
    {"toUI_showPhotoshopFixSetting", 1, false},
    {"toUI_hideClipboardSettings", 1, false},
    {"toUI_setFireWallWarningDisabled", 1, false},
    {"toUI_scaleMacOSCursorOnMirror", 1, false},
    {"toUI_enableMorvaFromFeatureFlag", 1, false},
    {"toUI_enableIvraMorvaBackup", 1, false},
    {"ivraMorvaEnabledFinal", 1, false},
    {"toUI_enableKMSFeature", 1, false},
    {"toUI_showKMSFeature", 0, false},
    {"signIn", 0, false},
    {"signUp", 0, false},
    {"signOut", 0, false},
    {"manageAccount", 0, false},
    {"setSignInServer", 1, false},
    {"toUI_setSignInServerIndex", 1, false},
    {"toUI_updateAccountEmail", 1, false},
    {"toUI_userSignedIn", 0, false},
    {"toUI_userSignedOut", 0, false},
    {"toUI_waitForEmailVerification", 0, false},
    {"toUI_accountPageNotOpened", 1, false},
    {"toUI_setLoginButtonsEnabled", 1, false},
    {"toUI_showSecureLoginTip", 1, false},
    {"hideSecureLoginTip", 0, false},
    {"toUI_offlineStatusUpdated", 1, false},
    {"toUI_networkIssueDetected", 1, false},
    {"toUI_updatedRdpDevices", 1, false},
    {"toUI_updatedMorvaDevices", 1, false},
    {"setDeviceOptions", 4, false},
    {"setIsDeviceDialogOpen", 1, false},
    {"setAutoconnect", 2, false},
    {"toUI_showAutoconnectOption", 2, false},
    {"startMorvaConnection", 1, false},
    {"startRdpExtendConnection", 1, false},
    {"startRdpMirrorConnection", 1, false},
    {"startRdpFileTransferConnection", 1, false},
    {"startKMSConnection", 1, false},
    {"toUI_startingConnection", 2, true},
    {"cancelConnectionStart", 1, true},
    {"toUI_connectionStarted", 2, true},
    {"toUI_connectionIsKMS", 2, true},
    {"toUI_updateKMSConnection", 1, false},
    {"toUI_updateConnectionStatistics", 2, true},
    {"toUI_thunderboltStatusDetected", 2, true},
    {"closeConnection", 1, true},
    {"toUI_connectionEnded", 1, true},
    {"toUI_floatingWindowClosed", 1, true},
    {"setFrameRateIndex", 2, true},
    {"toUI_setFrameRateIndex", 2, true},
    {"setDisplayPerformaceIndex", 2, true},
    {"toUI_setDisplayPerformanceIndex", 2, true},
    {"setKMSDirectionIndex", 2, true},
    {"toUI_setKMSDirectionIndex", 2, true},
    {"setResolutionIndex", 3, true},
    {"toUI_setResolutionIndex", 2, true},
    {"toUI_setResolutionOptions", 2, true},
    {"setDpiScalingValue", 3, true},
    {"toUI_setScalingIndex", 2, true},
    {"toUI_setScalingOptions", 2, true},
    {"fitToScreen", 2, false},
    {"showMonitorOrientationAnimation", 1, true},
    {"toUI_setMonitorOrientationAnimationButtonVisible", 2, true},
    {"toUI_screenOrientationChanged", 1, false},
    {"changeRdpConnectionToMirror", 0, false},
    {"changeRdpConnectionToExtend", 0, false},
    {"requestDisplayList", 0, false},
    {"toUI_showScreenChoice", 2, true},
    {"mirrorSpecificDisplay", 1, false},
    {"changeMirroredDisplay", 1, false},
    {"mirrorSpecificQMLDisplay", 1, false},
    {"unmirrorDisplay", 0, false},
    {"queryMirroredDisplay", 0, false},
    {"toUI_reportMirroredDisplay", 1, false},
    {"queryMirroredSwitchingScreensEnabled", 0, false},
    {"toUI_reportMirroredScreenSwitchingEnabled", 1, false},
    {"toUI_showMirrorDisplaySelectionDialog", 0, false},
    {"toUI_handleMirrorEvent", 1, false},
    {"connectWithCodeButtonSelected", 0, false},
    {"getConnectWithCodeDeviceID", 0, false},
    {"toUI_setConnectWithCodeDeviceID", 2, true},
    {"requestMyDeviceID", 0, false},
    {"toUI_myDeviceID", 1, false},
    {"regenerateDeviceID", 0, false},
    {"enableAttendedAccess", 3, false},
    {"enableUnAttendedAccess", 3, false},
    {"toUI_setConnectWithCodeAccess", 4, false},
    {"toUI_setConnectWithCodeUIEnabled", 1, false},
    {"toUI_setConnectWithCodeOptInEnabled", 1, false},
    {"toUI_enableCwcRequestFeature", 1, false},
    {"connectWithCode", 4, false},
    {"cancelConnectWithCode", 4, true},
    {"toUI_connectWithCodeWaitForAccept", 0, false},
    {"toUI_promptForConnectWithCode", 5, true},
    {"connectWithCodeResponse", 3, true},
    {"toUI_connectWithCodeResponse", 3, true},
    {"toUI_showConnectWithCodeConnectionStatus", 5, false},
    {"disconnectConnectWithCode", 0, false},
    {"toUI_cwcConnectAddMirrorToFileTransferOnly", 0, false},
    {"fileTransferPageSelected", 0, false},
    {"setFileTransferSetting", 1, false},
    {"toUI_setFileTransferSetting", 1, false},
    {"setFileTransferCwCfolder", 1, false},
    {"toUI_setFileTransferCwCFolder", 1, false},
    {"toUI_enableFileTransfer", 1, false},
    {"toUI_enableFileTransferCwC", 1, false},
    {"toUI_enableCwcFileTransfer", 1, false},
    {"toUI_fileTransferAccessible", 1, false},
    {"toUI_showFileTransferSettings", 1, false},
    {"toUI_setFileTransferManager", 1, false},
    {"toUI_showMessageBox", 1, false},
    {"toUI_showGenericMessageBoxDialog", 3, false},
    {"toUI_showGPUDriverOutdatedDialog", 1, false},
    {"toUI_showProtectedContentDialog", 1, false},
    {"dontShowProtectedContentDialog", 1, false},
    {"toUI_showAdobeAutofixDialog", 1, false},
    {"applyAdobeAutofix", 1, false},
    {"toUI_setAMDSWarningLabel", 1, false},
    {"toUI_showAmds", 1, false},
    {"dontAskAmds", 1, false},
    {"androidFilterCheckboxChanged", 1, false},
    {"toUI_listOfAndroidDevices", 1, false},
    {"androidInstallDriver", 1, false},
    {"androidUSBButtonClicked", 0, false},
};

TEST(UiSignalsInventory, EverySignalExistsWithItsParametersAndShortForm) {
    const QMetaObject* meta = UiSignals::instance()->metaObject();
    std::multiset<std::string> declared;
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
        const QMetaMethod m = meta->method(i);
        EXPECT_EQ(m.methodType(), QMetaMethod::Signal) << m.methodSignature().constData() << " is not a signal";
        declared.insert(m.name().toStdString() + "/" + std::to_string(m.parameterCount()));
    }
    int expectedMethods = 0;
    for (const Expected& e : kSignals) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(declared.count(std::string(e.name) + "/" + std::to_string(e.parameters)), 1u);
        EXPECT_EQ(declared.count(std::string(e.name) + "/" + std::to_string(e.parameters - 1)), e.shortForm ? 1u : 0u);
        expectedMethods += e.shortForm ? 2 : 1;
    }
    EXPECT_EQ(std::size(kSignals), 159u);
    EXPECT_EQ(static_cast<int>(declared.size()), expectedMethods);
    EXPECT_EQ(meta->propertyCount() - meta->propertyOffset(), 0) << "the hub keeps no state";
}

TEST(UiSignalsInventory, EnumValues) {
    struct Row {
        const char* enumName;
        const char* key;
        int value;
    };
    const Row rows[] = {
        {"ThemeSetting", "ThemeUseSystem", 0}, {"ThemeSetting", "ThemeDark", 2},
        {"RDPServiceLockSetting", "AUTO", 0}, {"RDPServiceLockSetting", "NEVER", 2},
        {"ConnectionType", "ConnectionTypeRDP", 0}, {"ConnectionType", "ConnectionTypeMorva", 1},
        {"ConnectionType", "ConnectionTypeUSB", 2}, {"ServerType", "ServerTypeLocal", 3},
        {"ConnectWithCodeResult", "ConnectWithCodeSuccess", 0},
        {"ConnectWithCodeResult", "ConnectWithCodeFileTransferRejected", 6},
        {"FileTransferSetting", "FileTransferDisallow", 2}, {"SenderType", "SenderTypeUnknown", -1},
        {"SenderType", "SenderTypeKMS", 3}, {"ClientType", "ClientTypeUnknown", -1},
        {"ClientType", "ClientTypeiOS", 0}, {"ClientType", "ClientTypeMacOS", 4},
        {"SettingsNames", "SettingAutoUpdate", 0}, {"SettingsNames", "SettingsEnableHwAcceleration", 9},
        {"SettingsNames", "SettingsRunAsSystemService", 12}, {"SettingsNames", "SettingPreventSleepEnabled", 20},
    };
    const QMetaObject& meta = UiSignals::staticMetaObject;
    for (const Row& r : rows) {
        const int index = meta.indexOfEnumerator(r.enumName);
        ASSERT_GE(index, 0) << r.enumName;
        EXPECT_EQ(meta.enumerator(index).keyToValue(r.key), r.value) << r.enumName << "::" << r.key;
    }
    EXPECT_EQ(meta.enumerator(meta.indexOfEnumerator("SettingsNames")).keyCount(), UiSignals::kSettingsCount);
    EXPECT_EQ(meta.enumerator(meta.indexOfEnumerator("ConnectWithCodeResult")).keyCount(), 7);
}

TEST(UiSignalsRecords, DefaultsOfTheRecords) {
    const UiSignals::DeviceDetails device;
    EXPECT_EQ(device.color, "#6bb1e3");
    EXPECT_EQ(device.imageIndex, 7);
    EXPECT_FALSE(device.supportsFileTranfer || device.supportsFileTranferCwC || device.supportsKMS);
    const UiSignals::ConnectionProperties connection;
    EXPECT_EQ(connection.clientType, UiSignals::ClientTypeUnknown);
    EXPECT_FALSE(connection.isHost || connection.isMirrored || connection.isExtended || connection.isConnectWithCode ||
                 connection.isFileTransferOnly || connection.isFileTransferEnabled || connection.isFitToScreen ||
                 connection.fitScreenCapable || connection.fileTransferDisabledByRemoteDevice || connection.isKMS);
    const UiSignals::MessageBoxOptions box;
    EXPECT_TRUE(box.framed);
    EXPECT_FLOAT_EQ(box.opacity, 1.0f);
    EXPECT_FALSE(box.showCheckbox);
    EXPECT_EQ(box.autoClose, 0);
    EXPECT_TRUE(box.helpUrl.empty());
    EXPECT_EQ(UiSignals::ScreenChoice().displayID, 0);
    EXPECT_TRUE(UiSignals::ScreenChoice().thumbnail.isNull());
}

TEST(UiSignalsRecords, MapFormsTakeTextsOnlyWhenNotEmpty) {
    UiSignals::DeviceDetails device;
    device.name = "Office PC";
    device.imageIndex = 3;
    device.supportsKMS = true;
    const QVariantMap map = device.toMap();
    EXPECT_EQ(map.size(), 9);
    EXPECT_FALSE(map.contains("supportsKMS"));
    device.fromMap({{"name", ""}, {"os", "Windows 11"}});
    EXPECT_EQ(device.name, "Office PC");  // an empty text keeps the old one
    EXPECT_EQ(device.os, "Windows 11");
    EXPECT_EQ(device.imageIndex, 0);  // a missing integer is 0
    EXPECT_TRUE(device.supportsKMS);  // not part of the map

    UiSignals::ConnectWithCodeDetails cwc;
    cwc.attended = true;
    cwc.requesterIdentifier = "alex@example.com";
    cwc.fromMap({{"control", true}});
    EXPECT_FALSE(cwc.attended);
    EXPECT_TRUE(cwc.control);
    EXPECT_EQ(cwc.requesterIdentifier, "alex@example.com");
    EXPECT_EQ(cwc.toMap().value("requesterIdentifier").toString(), "alex@example.com");
}

TEST(UiSignalsDelivery, ShortFormsDeliverTheDefaults) {
    UiSignals* hub = UiSignals::instance();
    QSignalSpy ended(hub, qOverload<QString>(&UiSignals::toUI_connectionEnded));
    QSignalSpy starting(hub, qOverload<QString, bool>(&UiSignals::toUI_startingConnection));
    QSignalSpy deviceId(hub, qOverload<QString, bool>(&UiSignals::toUI_setConnectWithCodeDeviceID));
    emit hub->toUI_connectionEnded();
    emit hub->toUI_startingConnection("Office PC");
    emit hub->toUI_setConnectWithCodeDeviceID("1234567890");
    // The same through the meta-object's short forms, as string-based callers reach them.
    QMetaObject::invokeMethod(hub, "toUI_connectionEnded");
    ASSERT_EQ(ended.count(), 2);
    EXPECT_EQ(ended.at(0).at(0).toString(), QString());
    EXPECT_EQ(ended.at(1).at(0).toString(), QString());
    ASSERT_EQ(starting.count(), 1);
    EXPECT_FALSE(starting.at(0).at(1).toBool());
    ASSERT_EQ(deviceId.count(), 1);
    EXPECT_FALSE(deviceId.at(0).at(1).toBool());
}

TEST(UiSignalsDelivery, NothingConnectedIsWithoutEffect) {
    UiSignals* hub = UiSignals::instance();
    emit hub->toUI_rebootMaybeRequired();
    emit hub->unmirrorDisplay();
}

// A receiver on the GUI thread of a record sent from a worker gets its own copy.
TEST(UiSignalsDelivery, RecordFromAWorkerArrivesAsACopy) {
    UiSignals* hub = UiSignals::instance();
    QList<UiSignals::DeviceDetails> received;
    QObject receiver;
    QObject::connect(hub, &UiSignals::toUI_updatedRdpDevices, &receiver,
                     [&](QList<UiSignals::DeviceDetails> devices) { received = devices; });
    QThread* worker = QThread::create([hub] {
        QList<UiSignals::DeviceDetails> devices{{}};
        devices[0].name = "Before";
        emit hub->toUI_updatedRdpDevices(devices);
        devices[0].name = "After";  // the sender changes its list once the emit returned
    });
    worker->start();
    worker->wait();
    delete worker;
    ASSERT_TRUE(Ivra::UI::Test::WaitFor([&] { return !received.isEmpty(); }));
    EXPECT_EQ(received.at(0).name, "Before");
}

TEST(UiSignalsDelivery, TheRecordsAreRegisteredUnderTheirNames) {
    UiSignals::instance();
    for (const char* name : {"DeviceDetails", "ConnectionStatistics", "QList<ScreenChoice>",
                             "QList<UiSignals::ScreenChoice>", "ScreenChoice", "ConnectWithCodeResult",
                             "ConnectWithCodeDetails", "ConnectionProperties", "MessageBoxOptions"})
        EXPECT_NE(QMetaType::type(name), QMetaType::UnknownType) << name;
    EXPECT_EQ(QMetaType::type("DeviceDetails"), qMetaTypeId<UiSignals::DeviceDetails>());
}

}  // namespace
