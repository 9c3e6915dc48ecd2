// The interface bridge: its properties, the requests QML makes through it, the notifications it turns into
// state, and the notification-area icon.
#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QMetaProperty>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QThread>
#include <QTimer>

#include <functional>
#include <memory>

#include "Platform/registry/registry.h"
#include "Subsystems/IvraUI/ConnectionModels.h"
#include "Subsystems/IvraUI/DeviceModel.h"
#include "Subsystems/IvraUI/ScreenChoiceModel.h"
#include "Subsystems/IvraUI/UISignalsBridge.h"
#include "Subsystems/IvraUI/UiDetailsObjects.h"
#include "Subsystems/IvraUI/tests/ui_test_support.h"

namespace {

using Ivra::UI::Test::WaitFor;

// A bridge with its QML context, as the engine set-up makes it; its start-up period already over unless
// given.
struct BridgeFixture : ::testing::Test {
    void SetUp() override { Make(0); }
    void Make(int startupPeriodMs) {
        bridge.reset();
        bridge = std::make_unique<UISignalsBridge>(nullptr, startupPeriodMs);
        bridge->initializeQmlContext(&engine);
        themed.clear();
        bridge->setTitleBarThemer([this](qulonglong id, bool dark) { themed.append({id, dark}); });
        QCoreApplication::processEvents();
    }
    void TearDown() override { bridge.reset(); }

    UiSignals* hub = UiSignals::instance();
    QQmlEngine engine;
    std::unique_ptr<UISignalsBridge> bridge;
    QList<QPair<qulonglong, bool>> themed;
};

UiSignals::ConnectionProperties Connection(const QString& name, bool host,
                                           UiSignals::ConnectionType type = UiSignals::ConnectionTypeRDP) {
    UiSignals::ConnectionProperties c;
    c.name = name;
    c.isHost = host;
    c.connectionType = type;
    return c;
}

// A value of the property's type that differs from the current one.
QVariant Different(const QMetaProperty& p, const QVariant& current, QObject* owner) {
    const QByteArray type = p.typeName();
    if (p.isEnumType()) return QVariant(current.toInt() == 0 ? 1 : 0);
    if (type == "bool") return !current.toBool();
    if (type == "int") return current.toInt() + 1;
    if (type == "QString") return current.toString() + "x";
    if (type == "QStringList") return current.toStringList() << "x";
    if (type == "ConnectionProperties*") return QVariant::fromValue(new ConnectionProperties(owner));
    if (type == "ConnectionStatistics*") return QVariant::fromValue(new ConnectionStatistics(owner));
    if (type == "ConnectionDisplaySettings*") return QVariant::fromValue(new ConnectionDisplaySettings(owner));
    if (type == "ConnectWithCodeDetails*") return QVariant::fromValue(new ConnectWithCodeDetails(owner));
    if (type == "QObject*") return QVariant::fromValue(new QObject(owner));
    if (type == "QList<DeviceDetails*>") return QVariant::fromValue(QList<DeviceDetails*>{new DeviceDetails(owner)});
    ADD_FAILURE() << "no different value for " << type.constData();
    return current;
}

TEST_F(BridgeFixture, EveryPropertyIsSilentOnAnEqualWriteAndSignalsOnceOnAChange) {
    const QMetaObject* meta = bridge->metaObject();
    QObject owner;
    int count = 0;
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
        const QMetaProperty p = meta->property(i);
        SCOPED_TRACE(p.name());
        ++count;
        ASSERT_TRUE(p.isWritable() && p.hasNotifySignal());
        EXPECT_EQ(QByteArray(p.notifySignal().name()), QByteArray(p.name()) + "Changed");
        QSignalSpy spy(bridge.get(), p.notifySignal());
        const QVariant current = p.read(bridge.get());
        ASSERT_TRUE(p.write(bridge.get(), current));
        EXPECT_EQ(spy.count(), 0);
        const QVariant next = Different(p, current, &owner);
        ASSERT_TRUE(p.write(bridge.get(), next));
        ASSERT_EQ(spy.count(), 1);
        EXPECT_EQ(p.read(bridge.get()), p.read(bridge.get()));
        EXPECT_NE(p.read(bridge.get()), current);
        // The signal carries the new value.
        EXPECT_EQ(spy.at(0).at(0), p.read(bridge.get()));
        ASSERT_TRUE(p.write(bridge.get(), next));
        EXPECT_EQ(spy.count(), 1);
    }
    EXPECT_EQ(count, 126);
}

TEST_F(BridgeFixture, StateAfterConstruction) {
    EXPECT_TRUE(bridge->noDevicesShownYet());
    EXPECT_EQ(bridge->cwcState(), UISignalsBridge::CwcIdle);
    ASSERT_NE(bridge->connectionProperties(), nullptr);
    EXPECT_EQ(bridge->connectionProperties()->name(), "Not Connected");
    EXPECT_NE(bridge->connectionStatistics(), nullptr);
    EXPECT_NE(bridge->connectionDisplaySettings(), nullptr);
    EXPECT_EQ(bridge->appStoreCountryCode(), "US");
    EXPECT_EQ(bridge->appStoreImageSuffix(), "en");
    EXPECT_EQ(bridge->appStoreLanguageCode(), "EN");
    EXPECT_EQ(bridge->lockOnRemoteDisconnect(), UiSignals::AUTO);
    EXPECT_FALSE(bridge->isConnected() || bridge->showOnStartup() || bridge->showNetworkAlert());
    EXPECT_EQ(bridge->trayTitleAction()->text(), "Ivra Display");
}

// The user's app theme at construction: dark only for a readable 4-byte 0.
TEST(BridgeTheme, FromTheUserAppThemeValue) {
    const std::wstring key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
    namespace reg = Platform::registry;
    ASSERT_EQ(reg::CreateKey(reg::Root::CurrentUser, key), reg::kSuccess);
    reg::Key k;
    ASSERT_EQ(k.Open(reg::Root::CurrentUser, key, reg::Access::Write), reg::kSuccess);
    const uint32_t zero = 0, one = 1;
    const struct {
        const char* what;
        std::function<void()> set;
        const char* theme;
        UiSignals::ThemeSetting setting;
    } rows[] = {
        {"0 is dark", [&] { k.Set(L"AppsUseLightTheme", reg::kTypeDword, &zero, 4); }, "dark", UiSignals::ThemeDark},
        {"1 is light", [&] { k.Set(L"AppsUseLightTheme", reg::kTypeDword, &one, 4); }, "light", UiSignals::ThemeLight},
        {"a text is light", [&] { k.Set(L"AppsUseLightTheme", reg::kTypeString, "\0\0", 2); }, "light",
         UiSignals::ThemeLight},
        {"missing is light", [&] { k.Delete(L"AppsUseLightTheme"); }, "light", UiSignals::ThemeLight},
    };
    for (const auto& r : rows) {
        r.set();
        UISignalsBridge bridge(nullptr, 0);
        EXPECT_EQ(bridge.theme(), r.theme) << r.what;
        EXPECT_EQ(bridge.themeSetting(), r.setting) << r.what;
    }
}

TEST_F(BridgeFixture, RequestsReachTheHub) {
    struct Row {
        const char* what;
        QMetaMethod signal;
        std::function<void()> call;
        QVariantList expected;
    };
    auto sig = [](auto pointer) { return QMetaMethod::fromSignal(pointer); };
    bridge->setSelectedAndroidDevice("USB\\VID_18D1");
    const Row rows[] = {
        {"check box", sig(&UiSignals::settingCheckboxChanged),
         [&] { bridge->changeSettingCheckbox(UiSignals::SettingsPrivacyMode, true); },
         {QVariant::fromValue(UiSignals::SettingsPrivacyMode), true}},
        {"lock", sig(&UiSignals::setRDPServiceLockBehavior), [&] { bridge->setLockOnRemoteDisconnect(2); },
         {QVariant::fromValue(UiSignals::NEVER)}},
        {"folder", sig(&UiSignals::setFileTransferCwCfolder),
         [&] { bridge->setFileTransferFolder(QUrl("file:///home/alex/Transfers")); }, {"/home/alex/Transfers"}},
        {"server", sig(&UiSignals::setSignInServer), [&] { bridge->setSignInServer(3); },
         {QVariant::fromValue(UiSignals::ServerTypeLocal)}},
        {"android", sig(&UiSignals::androidInstallDriver), [&] { bridge->androidUSBButtonClicked(); },
         {"USB\\VID_18D1"}},
        {"autofix", sig(&UiSignals::applyAdobeAutofix), [&] { bridge->adobeAutofix(); }, {true}},
        {"performance", sig(&UiSignals::setDisplayPerformaceIndex),
         [&] { bridge->setDisplayPerformanceIndex(2, "c1"); }, {2, "c1"}},
        {"resolution", sig(&UiSignals::setResolutionIndex), [&] { bridge->setResolutionIndex(1, "1920x1080", "c1"); },
         {1, "1920x1080", "c1"}},
        {"scaling", sig(&UiSignals::setDpiScalingValue), [&] { bridge->setScalingValue(2, "150%", "c1"); },
         {150, 2, "c1"}},
        {"scaling text", sig(&UiSignals::setDpiScalingValue), [&] { bridge->setScalingValue(1, "abc", "c1"); },
         {0, 1, "c1"}},
        {"connect with code", sig(&UiSignals::connectWithCode),
         [&] { bridge->cwcConnectButtonClicked("1 234 567 890", "Secret#1", true); },
         {"1234567890", "Secret#1", "", true}},
        {"cancel code", sig(&UiSignals::cancelConnectWithCode),
         [&] { bridge->cwcCancelConnectValidation("12 34", "c"); }, {"1234", "c", "", ""}},
        {"disconnect", sig(&UiSignals::closeConnection), [&] { bridge->disconnect("c7"); }, {"c7"}},
        {"options", sig(&UiSignals::setDeviceOptions), [&] { bridge->setDeviceOptions("u", "Nick", "#fff", 2); },
         {"u", "Nick", "#fff", 2}},
        {"secure tip", sig(&UiSignals::hideSecureLoginTip), [&] { bridge->updateShowSecureLoginSetting(); }, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        QSignalSpy spy(hub, r.signal);
        r.call();
        ASSERT_EQ(spy.count(), 1);
        ASSERT_EQ(spy.at(0).size(), r.expected.size());
        for (int i = 0; i < r.expected.size(); ++i) {
            if (r.expected.at(i).userType() == QMetaType::QString || r.expected.at(i).userType() == QMetaType::Int ||
                r.expected.at(i).userType() == QMetaType::Bool)
                EXPECT_EQ(spy.at(0).at(i).toString(), r.expected.at(i).toString()) << "argument " << i;
            else
                EXPECT_EQ(spy.at(0).at(i).toInt(), r.expected.at(i).toInt()) << "argument " << i;
        }
    }
    EXPECT_EQ(bridge->cwcState(), UISignalsBridge::CwcValidating);
    EXPECT_FALSE(bridge->cwcCodeInvalid());
}

TEST_F(BridgeFixture, RequestsThatAreDropped) {
    QSignalSpy resolution(hub, &UiSignals::setResolutionIndex);
    QSignalSpy scaling(hub, &UiSignals::setDpiScalingValue);
    QSignalSpy android(hub, &UiSignals::androidInstallDriver);
    QSignalSpy extend(hub, &UiSignals::startRdpExtendConnection);
    QSignalSpy kms(hub, &UiSignals::startKMSConnection);
    QSignalSpy morva(hub, &UiSignals::startMorvaConnection);
    bridge->setResolutionIndex(-1, "x", "c");
    bridge->setScalingValue(-1, "150%", "c");
    bridge->setScalingValue(1, "", "c");
    bridge->setSelectedAndroidDevice(QString());
    bridge->androidUSBButtonClicked();  // no device chosen: no driver installation for nothing
    Ivra::UI::Test::CaptureMessages();
    bridge->startExtendConnection("missing");
    bridge->startKMSConnection("missing");
    bridge->startMorvaConnection("missing");
    const QStringList lines = Ivra::UI::Test::TakeMessages();
    qInstallMessageHandler(nullptr);
    EXPECT_EQ(resolution.count() + scaling.count() + android.count() + extend.count() + kms.count() + morva.count(), 0);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines.at(0).endsWith(" called for non-existent UUID: missing")) << lines.at(0).toStdString();
    EXPECT_TRUE(lines.at(1).endsWith(" called for non-existant uuid: missing")) << lines.at(1).toStdString();
}

TEST_F(BridgeFixture, AnAccessBoxWithoutACodeOpensNothing) {
    QSignalSpy attended(hub, &UiSignals::enableAttendedAccess);
    QSignalSpy unattended(hub, &UiSignals::enableUnAttendedAccess);
    bridge->attendedCheckboxStateChanged(true, QString());
    bridge->unAttendedCheckboxStateChanged(true, QString());
    EXPECT_EQ(attended.count() + unattended.count(), 0);
    // Switching off needs no code; switching on with one goes through.
    bridge->attendedCheckboxStateChanged(false, QString());
    bridge->unAttendedCheckboxStateChanged(true, "Summer 2024");
    ASSERT_EQ(attended.count(), 1);
    EXPECT_FALSE(attended.at(0).at(0).toBool());
    ASSERT_EQ(unattended.count(), 1);
    EXPECT_EQ(unattended.at(0).at(1).toString(), "Summer 2024");
}

TEST_F(BridgeFixture, StartsCarryTheDeviceRecord) {
    UiSignals::DeviceDetails office;
    office.uuid = "u1";
    office.name = "Office PC";
    office.supportsKMS = true;
    emit hub->toUI_updatedRdpDevices({office});
    QSignalSpy mirror(hub, &UiSignals::startRdpMirrorConnection);
    bridge->startMirrorConnection("u1");
    ASSERT_EQ(mirror.count(), 1);
    const auto sent = mirror.at(0).at(0).value<UiSignals::DeviceDetails>();
    EXPECT_EQ(sent.name, "Office PC");
    EXPECT_TRUE(sent.supportsKMS);
    EXPECT_EQ(bridge->deviceName(), "Office PC");
    EXPECT_FALSE(bridge->noDevicesShownYet());
}

TEST_F(BridgeFixture, DialogResponsesAndFlips) {
    emit hub->toUI_promptForConnectWithCode("1234567890", "9876543210", "sam@example.com", false, "session-4");
    EXPECT_TRUE(bridge->showCwCRequestDialog());
    EXPECT_EQ(bridge->requesterIdentifier_promptForConnectWithCode(), "sam@example.com");
    const struct {
        int response;
        UiSignals::ConnectWithCodeResult result;
        bool attended, control;
    } rows[] = {{0, UiSignals::ConnectWithCodeSuccess, true, false},
                {1, UiSignals::ConnectWithCodeSuccess, true, true},
                {2, UiSignals::ConnectWithCodeRejected, false, false},
                {-1, UiSignals::ConnectWithCodeRejected, false, false}};
    for (const auto& r : rows) {
        QSignalSpy spy(hub, qOverload<UiSignals::ConnectWithCodeResult, UiSignals::ConnectWithCodeDetails, QString>(
                                &UiSignals::connectWithCodeResponse));
        bridge->cwcDialogResponse(r.response);
        ASSERT_EQ(spy.count(), 1);
        EXPECT_EQ(spy.at(0).at(0).value<UiSignals::ConnectWithCodeResult>(), r.result) << r.response;
        const auto details = spy.at(0).at(1).value<UiSignals::ConnectWithCodeDetails>();
        EXPECT_EQ(details.attended, r.attended);
        EXPECT_EQ(details.control, r.control);
        EXPECT_EQ(details.senderDeviceID, "1234567890");
        EXPECT_EQ(details.requesterDeviceID, "9876543210");
        EXPECT_EQ(spy.at(0).at(2).toString(), "session-4");  // answered to the session that asked
    }
    QSignalSpy warning(bridge.get(), &UISignalsBridge::showNewDeviceIDWarningChanged);
    const bool before = bridge->showNewDeviceIDWarning();
    bridge->regenerateIdClicked();
    bridge->regenerateIdClicked();
    EXPECT_EQ(bridge->showNewDeviceIDWarning(), before);
    EXPECT_EQ(warning.count(), 2);
    bridge->changeFileTransferUserAccess(UiSignals::FileTransferDisallow);
    EXPECT_FALSE(bridge->isFileTransferEnabled());
    bridge->changeFileTransferUserAccess(UiSignals::FileTransferAllowForThisAccountOnly);
    EXPECT_TRUE(bridge->isFileTransferEnabled());
}

// Requests that come one after another, each answered before the next, while no connection ends in between:
// every one raises its prompt's flag anew, so the window opens the prompt each time; the other prompt stays shut.
TEST_F(BridgeFixture, EachRequestAfterAnAnswerOpensItsPromptAgain) {
    const struct {
        bool fileTransferOnly;
        int firstAnswer, secondAnswer;
    } rows[] = {{false, 0, 2}, {false, 1, 1}, {false, 2, 0}, {true, 0, 2}, {true, 2, 0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << "file transfer only " << r.fileTransferOnly << ", answers "
                                        << r.firstAnswer << " then " << r.secondAnswer);
        bool (UISignalsBridge::*shown)() const =
            r.fileTransferOnly ? &UISignalsBridge::showCwCFileTransferDialog : &UISignalsBridge::showCwCRequestDialog;
        QSignalSpy request(bridge.get(), &UISignalsBridge::showCwCRequestDialogChanged);
        QSignalSpy files(bridge.get(), &UISignalsBridge::showCwCFileTransferDialogChanged);
        QSignalSpy& flag = r.fileTransferOnly ? files : request;
        QSignalSpy& other = r.fileTransferOnly ? request : files;
        QSignalSpy answers(hub, qOverload<UiSignals::ConnectWithCodeResult, UiSignals::ConnectWithCodeDetails,
                                          QString>(&UiSignals::connectWithCodeResponse));
        const struct {
            const char *requester, *connectionID;
            int answer;
        } turns[] = {{"ann@example.com", "cwc-1", r.firstAnswer}, {"ben@example.com", "cwc-2", r.secondAnswer}};
        for (const auto& turn : turns) {
            flag.clear();
            emit hub->toUI_promptForConnectWithCode("1234567890", "9876543210", turn.requester, r.fileTransferOnly,
                                                    turn.connectionID);
            ASSERT_EQ(flag.count(), 1) << turn.requester << ": the prompt does not open";
            EXPECT_TRUE(flag.at(0).at(0).toBool());
            bridge->cwcDialogResponse(turn.answer);
            EXPECT_FALSE((bridge.get()->*shown)()) << turn.requester << ": still asked after the answer";
            ASSERT_EQ(answers.count(), 1);
            EXPECT_EQ(answers.takeFirst().at(2).toString(), turn.connectionID);
        }
        EXPECT_EQ(other.count(), 0);
        EXPECT_FALSE(bridge->showCwCRequestDialog());
        EXPECT_FALSE(bridge->showCwCFileTransferDialog());
    }
}

TEST_F(BridgeFixture, SameAccessCodesAskForANewOne) {
    emit hub->toUI_setConnectWithCodeUIEnabled(true);
    emit hub->toUI_setConnectWithCodeAccess(true, "Same#123", true, "Same#123");
    QSignalSpy ask(bridge.get(), &UISignalsBridge::showUpdateAccessDialog);
    bridge->checkAccessCodeSimilarity();
    ASSERT_EQ(ask.count(), 1);
    EXPECT_FALSE(ask.at(0).at(0).toBool());
    EXPECT_TRUE(ask.at(0).at(1).toBool());
    EXPECT_FALSE(bridge->unattendedEnabled_ConnectWithCodeAccess());
    // An empty code never counts as enabled.
    emit hub->toUI_setConnectWithCodeAccess(true, "", true, "");
    EXPECT_FALSE(bridge->attendedEnabled_ConnectWithCodeAccess());
    EXPECT_FALSE(bridge->unattendedEnabled_ConnectWithCodeAccess());
}

TEST_F(BridgeFixture, LookupsAndTexts) {
    EXPECT_EQ(bridge->getConnectionProperties("none"), nullptr);
    EXPECT_EQ(bridge->getConnectionTypeString(nullptr, nullptr), "Unknown");
    EXPECT_EQ(bridge->getConnectionStatusString(nullptr), "");
    EXPECT_EQ(bridge->getClientTypeImageIcon(UiSignals::ClientTypeUnknown), "qrc:/Icons/os-apple.png");
    EXPECT_EQ(bridge->getClientTypeImageIcon(UiSignals::ClientTypeWindows), "qrc:/Icons/os-pc.png");
    ConnectionProperties p;
    ConnectionStatistics s;
    const struct {
        const char* what;
        std::function<void()> set;
        int height;
        const char* status;
    } rows[] = {
        {"host kms", [&] { p.fromData({{"isHost", true}, {"isKMS", true}}); }, 240, "Keyboard and Mouse Sharing"},
        {"host mirrored", [&] { p.fromData({{"isHost", true}, {"isMirrored", true}}); }, 460, "Mirroring"},
        {"host usb", [&] { p.fromData({{"isHost", true}, {"connectionType", 2}}); }, 690, "Connecting..."},
        {"host rdp", [&] { p.fromData({{"isHost", true}}); }, 690, "Connected"},
        {"viewer choosing", [&] { p.fromData({{"showScreenSelection", true}}); }, 400, "Selecting screen"},
        {"viewer files", [&] { p.fromData({{"isFileTransferOnly", true}}); }, 250, "Connected"},
        {"viewer mirror, displays, fit",
         [&] { p.fromData({{"isMirrored", true}, {"multipleDisplays", true}, {"fitScreenCapable", true}}); }, 415,
         "Connected"},
        {"viewer mirror, displays",
         [&] { p.fromData({{"isMirrored", true}, {"multipleDisplays", true}}); }, 360, "Connected"},
        {"viewer fit", [&] { p.fromData({{"fitScreenCapable", true}}); }, 235, "Connected"},
        {"viewer", [&] { p.fromData({}); }, 180, "Connected"},
    };
    for (const auto& r : rows) {
        r.set();
        EXPECT_EQ(bridge->getExpandedContainerHeight(&p), r.height) << r.what;
        EXPECT_EQ(bridge->getConnectionStatusString(&p), r.status) << r.what;
    }
    p.fromData({{"isHost", true}});
    s.setConnectionType(UiSignals::SenderTypeFileTransfer);
    EXPECT_EQ(bridge->getConnectionTypeString(&p, &s), "File Transfer");
    p.fromData({{"showScreenSelection", true}});
    EXPECT_EQ(bridge->getConnectionTypeString(&p, &s), "");
}

TEST_F(BridgeFixture, PropertyNotifications) {
    emit hub->toUI_setFireWallWarningDisabled(false);
    emit hub->toUI_hideClipboardSettings(true);
    emit hub->toUI_RegistryDisabledRunAsSystemService(false);
    emit hub->toUI_setPrivacyMode(true, true);
    emit hub->toUI_setAMDSWarningLabel("Install the service");
    EXPECT_TRUE(bridge->showFirewallAlert());
    EXPECT_FALSE(bridge->showClipboardSync());
    EXPECT_TRUE(bridge->showRunAsServiceSetting());
    EXPECT_TRUE(bridge->checkboxPrivacyMode() && bridge->privacyModeVisible());
    EXPECT_TRUE(bridge->showAMDSAlert());
    emit hub->toUI_setAMDSWarningLabel("");
    EXPECT_FALSE(bridge->showAMDSAlert());
    EXPECT_EQ(bridge->aMDSWarningLabel(), "Install the service");

    QSignalSpy hide(hub, &UiSignals::hideSecureLoginTip);
    emit hub->toUI_showSecureLoginTip(true);
    emit hub->toUI_changeSettingsCheckbox(UiSignals::SettingsRunAsSystemService, false);
    EXPECT_TRUE(bridge->shouldShowSecureLoginTip());
    EXPECT_EQ(hide.count(), 0);
    emit hub->toUI_changeSettingsCheckbox(UiSignals::SettingsRunAsSystemService, true);
    EXPECT_TRUE(bridge->checkboxRunAsSystemService());
    EXPECT_FALSE(bridge->shouldShowSecureLoginTip());
    EXPECT_EQ(hide.count(), 1);
    // Every id reaches its own check box; an id out of range reaches none.
    const char* const boxes[UiSignals::kSettingsCount] = {
        "checkboxAutoUpdate", "checkboxOpenAtLogin", "checkboxEnableIvraMorva", "checkboxScreenSharingEnabled",
        "checkboxAudioSharingEnabled", "checkboxSendEmailNewDeviceLogsIn",
        "checkboxSendEmailHostAuthenticatesConnection", "checkboxSendEmailHostReceivesConnection",
        "checkboxNotificationWhenConnected", "checkboxEnableHwAcceleration", "checkboxSendDiagnosticsData",
        "checkboxEnableUSBSupport", "checkboxRunAsSystemService", "checkboxPrivacyMode", "checkboxAutoPhotoshopFix",
        "checkboxEnableIvraMorvaBackupWifi", "checkboxShowMonitorOrientationAnimation", "checkboxEnableHEVCEncoding",
        "checkboxExperimentalConnectWithCode", "checkboxClipboardSyncEnabled", "checkboxPreventSleep"};
    const QMetaObject* meta = bridge->metaObject();
    auto checkedBoxes = [&] {
        QStringList on;
        for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
            const QMetaProperty p = meta->property(i);
            if (QByteArray(p.name()).startsWith("checkbox") && p.read(bridge.get()).toBool()) on << p.name();
        }
        return on;
    };
    for (int id = 0; id < UiSignals::kSettingsCount; ++id) {
        for (const char* box : boxes) bridge->setProperty(box, false);
        emit hub->toUI_changeSettingsCheckbox(static_cast<UiSignals::SettingsNames>(id), true);
        EXPECT_EQ(checkedBoxes(), QStringList{boxes[id]}) << id;
    }
    for (const char* box : boxes) bridge->setProperty(box, false);
    QSignalSpy any(bridge.get(), &UISignalsBridge::checkboxAutoUpdateChanged);
    emit hub->toUI_changeSettingsCheckbox(static_cast<UiSignals::SettingsNames>(21), true);
    emit hub->toUI_changeSettingsCheckbox(static_cast<UiSignals::SettingsNames>(-1), true);
    EXPECT_EQ(any.count(), 0);
}

TEST_F(BridgeFixture, LocaleFillsTheStoreCodes) {
    const struct {
        const char* locale;
        const char* language;
        const char* country;
        const char* suffix;
    } rows[] = {
        {"en-US", "en", "US", "en"},          {"zh-TW", "zh-TW", "TW", "zh-Hant"}, {"zh-CN", "zh-CN", "CN", "zh-Hans"},
        {"zh-Hant-TW", "zh-TW", "TW", "zh-Hant"}, {"zh-XX", "zh-XX", "XX", "zh"},   {"de-DE", "de", "DE", "de"},
        {"en", "", "", ""},
    };
    for (const auto& r : rows) {
        emit hub->toUI_localizationCode(r.locale);
        EXPECT_EQ(bridge->appStoreLanguageCode(), r.language) << r.locale;
        EXPECT_EQ(bridge->appStoreCountryCode(), r.country) << r.locale;
        EXPECT_EQ(bridge->appStoreImageSuffix(), r.suffix) << r.locale;
    }
    emit hub->toUI_localizationCode("");
    EXPECT_EQ(bridge->appStoreLanguageCode(), "");
}

TEST_F(BridgeFixture, NetworkAlertWaitsForTheStartUpPeriodAndStaysOffWhileUsbStarts) {
    Make(300);
    emit hub->toUI_networkIssueDetected(true);
    EXPECT_FALSE(bridge->showNetworkAlert());
    ASSERT_TRUE(WaitFor([&] { return bridge->initialStartupPeriodPassed(); }));
    emit hub->toUI_networkIssueDetected(true);
    EXPECT_TRUE(bridge->showNetworkAlert());
    emit hub->toUI_connectionStarted(Connection("Tablet", true, UiSignals::ConnectionTypeUSB), "usb");
    emit hub->toUI_offlineStatusUpdated(true);
    EXPECT_TRUE(bridge->noNetworkConnection());
    EXPECT_FALSE(bridge->showNetworkAlert());
    emit hub->toUI_connectionEnded("usb");
    EXPECT_FALSE(bridge->showNetworkAlert());  // as it was until the next report
    emit hub->toUI_registryRDPDisabled(true);
    emit hub->toUI_networkIssueDetected(true);
    EXPECT_FALSE(bridge->showNetworkAlert());
}

TEST_F(BridgeFixture, ConnectionEpisode) {
    QSignalSpy normal(bridge.get(), &UISignalsBridge::normalConnectionStarted);
    QSignalSpy cwc(bridge.get(), &UISignalsBridge::cwcConnectionStarted);
    QSignalSpy ended(bridge.get(), &UISignalsBridge::connectionEnded);
    QSignalSpy expand(bridge.get(), &UISignalsBridge::expandConnectionItem);
    emit hub->toUI_setFrameRateIndex(2, "h1");  // before the connection: kept for its new item
    emit hub->toUI_startingConnection("Office PC", true);
    EXPECT_TRUE(bridge->isConnectionStarting());
    EXPECT_TRUE(bridge->showConnectionStartingCancelButton());
    emit hub->toUI_connectionStarted(Connection("Office PC", true), "h1");
    auto cwcConnection = Connection("Remote", true);
    cwcConnection.isConnectWithCode = true;
    emit hub->toUI_connectionStarted(cwcConnection, "h2");
    EXPECT_EQ(normal.count(), 1);
    EXPECT_EQ(cwc.count(), 1);
    EXPECT_TRUE(bridge->isConnected());
    EXPECT_FALSE(bridge->isConnectionStarting());
    EXPECT_TRUE(bridge->hasActiveHostConnections());
    ASSERT_NE(bridge->getConnectionDisplaySettings("h1"), nullptr);
    EXPECT_EQ(bridge->getConnectionDisplaySettings("h1")->frameRateIndex(), 2);

    UiSignals::ConnectionStatistics stats;
    stats.encoder = "x264";
    emit hub->toUI_updateConnectionStatistics(stats, "h1");
    emit hub->toUI_updateConnectionStatistics(stats, "h2");
    EXPECT_EQ(expand.count(), 1);  // the first item of the episode, once
    EXPECT_EQ(bridge->getConnectionStatistics("h1")->encoder(), "x264");
    EXPECT_TRUE(bridge->connectionInProgress());

    emit hub->toUI_connectionEnded("h1");
    EXPECT_TRUE(bridge->isConnected());
    EXPECT_EQ(ended.count(), 0);
    emit hub->toUI_connectionEnded("h2");
    EXPECT_EQ(ended.count(), 1);
    EXPECT_FALSE(bridge->isConnected() || bridge->connectionInProgress() || bridge->hasActiveHostConnections());
    EXPECT_TRUE(bridge->showFileTransferLabel());
    EXPECT_EQ(bridge->cwcState(), UISignalsBridge::CwcIdle);
}

// Notifications about a connection that is gone change nothing: no second end of the episode, no figures
// that turn "in progress" back on.
TEST_F(BridgeFixture, NotificationsForAConnectionThatNoLongerExistsDoNothing) {
    QSignalSpy ended(bridge.get(), &UISignalsBridge::connectionEnded);
    emit hub->toUI_connectionStarted(Connection("Office PC", true), "h1");
    emit hub->toUI_connectionEnded("h1");
    ASSERT_EQ(ended.count(), 1);
    emit hub->toUI_connectionEnded("h1");
    UiSignals::ConnectionStatistics late;
    late.encoder = "x264";
    emit hub->toUI_updateConnectionStatistics(late, "h1");
    QList<UiSignals::ScreenChoice> screens{{}, {}, {}};
    for (int i = 0; i < 3; ++i) screens[i].displayID = i;
    emit hub->toUI_showScreenChoice(screens, "h1");
    EXPECT_EQ(ended.count(), 1);
    EXPECT_FALSE(bridge->connectionInProgress());
    EXPECT_EQ(bridge->hostConnectionStatisticsModel()->rowCount(), 0);
    EXPECT_EQ(bridge->screenChoiceModel()->rowCount(), 0);
    // While another connection runs, the end of an unknown one leaves it alone.
    emit hub->toUI_connectionStarted(Connection("Tablet", true), "h2");
    emit hub->toUI_connectionEnded("unknown");
    EXPECT_TRUE(bridge->isConnected());
    EXPECT_EQ(bridge->hostConnectionPropertiesModel()->rowCount(), 1);
    // A start that never became a connection still ends.
    emit hub->toUI_connectionEnded("h2");
    emit hub->toUI_startingConnection("Laptop", false);
    emit hub->toUI_connectionEnded();
    EXPECT_FALSE(bridge->isConnectionStarting());
    EXPECT_EQ(ended.count(), 3);
}

// A viewer connection reported twice merges into its rows; the rows' objects stay alive and usable.
TEST_F(BridgeFixture, ViewerConnectionReportedTwiceKeepsItsRows) {
    emit hub->toUI_setKMSDirectionIndex(3, "v1");
    emit hub->toUI_connectionStarted(Connection("Studio Mac", false), "v1");
    ConnectionProperties* first = bridge->getConnectionProperties("v1");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(bridge->getConnectionDisplaySettings("v1")->kmsDirectionIndex(), 3);
    auto again = Connection("Studio Mac", false);
    again.isMirrored = true;
    emit hub->toUI_connectionStarted(again, "v1");
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(bridge->clientConnectionPropertiesModel()->rowCount(), 1);
    EXPECT_EQ(bridge->getConnectionProperties("v1"), first);
    EXPECT_TRUE(first->isMirrored());
    EXPECT_EQ(bridge->clientConnectionPropertiesModel()->data(bridge->clientConnectionPropertiesModel()->index(0, 0), 257)
                  .toString(),
              "Studio Mac");
    emit hub->toUI_connectionEnded("v1");
}

TEST_F(BridgeFixture, ScreenChoiceNeedsTwoScreensOfAViewedConnection) {
    emit hub->toUI_connectionStarted(Connection("Studio Mac", false), "v1");
    QSignalSpy expand(bridge.get(), &UISignalsBridge::expandConnectionItem);
    QSignalSpy ask(hub, &UiSignals::requestDisplayList);
    QList<UiSignals::ScreenChoice> one{{}};
    emit hub->toUI_showScreenChoice(one, "v1");
    EXPECT_EQ(bridge->screenChoiceModel()->rowCount(), 0);
    QList<UiSignals::ScreenChoice> three{{}, {}, {}};
    for (int i = 0; i < 3; ++i) {
        three[i].displayID = 10 + i;
        three[i].imageURL = QString("image://screen/%1").arg(i);
    }
    emit hub->toUI_showScreenChoice(three, "v1");
    EXPECT_EQ(bridge->screenChoiceModel()->rowCount(), 3);
    EXPECT_TRUE(bridge->getConnectionProperties("v1")->showScreenSelection());
    EXPECT_EQ(expand.count(), 1);
    EXPECT_EQ(ask.count(), 1);
    three.removeAt(0);
    emit hub->toUI_showScreenChoice(three, "v1");
    EXPECT_EQ(bridge->screenChoiceModel()->rowCount(), 2);
    emit hub->toUI_showMirrorDisplaySelectionDialog();  // without an engine no window is made
    emit hub->toUI_connectionEnded("v1");
    EXPECT_EQ(bridge->screenChoiceModel()->rowCount(), 0);
    EXPECT_FALSE(bridge->mirrorDisplayDialogOpen());
}

TEST_F(BridgeFixture, ConnectWithCodeResults) {
    const struct {
        UiSignals::ConnectWithCodeResult result;
        UISignalsBridge::CwcConnectionState state;
        bool invalid, statusView;
    } rows[] = {
        {UiSignals::ConnectWithCodeInvalid, UISignalsBridge::CwcInvalid, true, false},
        {UiSignals::ConnectWithCodeRejected, UISignalsBridge::CwcRejected, false, true},
        {UiSignals::ConnectWithCodeDisabled, UISignalsBridge::CwcDisabled, false, true},
        {UiSignals::ConnectWithCodeFailed, UISignalsBridge::CwcFailed, false, true},
        {UiSignals::ConnectWithCodeFileTransferUnavailable, UISignalsBridge::CwcFailed, false, true},
    };
    for (const auto& r : rows) {
        bridge->setShowCwCStatusView(false);
        bridge->setCwcCodeInvalid(false);
        emit hub->toUI_connectWithCodeResponse(r.result, {}, QString());
        EXPECT_EQ(bridge->cwcState(), r.state) << r.result;
        EXPECT_EQ(bridge->cwcCodeInvalid(), r.invalid) << r.result;
        EXPECT_EQ(bridge->showCwCStatusView(), r.statusView) << r.result;
    }
    emit hub->toUI_showConnectWithCodeConnectionStatus(false, true, false, "sam@example.com", "1234567890");
    EXPECT_EQ(bridge->deviceID_showConnectWithCodeConnectionStatus(), "1 234 567 890");
    EXPECT_TRUE(bridge->showCwCStatusView());
}

TEST_F(BridgeFixture, TrayTitleMenuAndActivation) {
    QMenu* menu = bridge->trayIcon()->contextMenu();
    ASSERT_NE(menu, nullptr);
    const QList<QAction*> actions = menu->actions();
    ASSERT_EQ(actions.size(), 3);
    EXPECT_EQ(actions.at(0)->text(), "Ivra Display");
    EXPECT_FALSE(actions.at(0)->isEnabled());
    EXPECT_TRUE(actions.at(1)->isSeparator());
    EXPECT_EQ(actions.at(2)->text(), "Quit Ivra");
    EXPECT_TRUE(bridge->trayIcon()->isVisible());
    EXPECT_FALSE(bridge->trayIcon()->icon().isNull());

    emit hub->toUI_updateVersionNumber("3.0.9.1");
    EXPECT_EQ(actions.at(0)->text(), " 3.0.9.1");  // the name is not there yet
    emit hub->toUI_setApplicationName("Ivra Display");
    EXPECT_EQ(actions.at(0)->text(), "Ivra Display 3.0.9.1");

    QSignalSpy raise(hub, &UiSignals::toUI_raiseToFront);
    QSignalSpy show(bridge.get(), &UISignalsBridge::showWindow);
    QSignalSpy quit(hub, &UiSignals::quitApplication);
    emit bridge->trayIcon()->activated(QSystemTrayIcon::DoubleClick);
    emit bridge->trayIcon()->activated(QSystemTrayIcon::Context);
    EXPECT_EQ(raise.count(), 0);
    emit bridge->trayIcon()->activated(QSystemTrayIcon::Trigger);
    EXPECT_EQ(raise.count(), 1);
    EXPECT_EQ(show.count(), 1);
    actions.at(2)->trigger();
    EXPECT_EQ(quit.count(), 1);
    emit hub->toUI_exit();
    EXPECT_FALSE(bridge->trayIcon()->isVisible());
}

// Without a notification area (none on the test display) the window's own "Quit Ivra" quits as the tray
// menu's does.
TEST_F(BridgeFixture, WithoutATrayHostTheWindowQuits) {
    EXPECT_EQ(bridge->trayHostPresent(), QSystemTrayIcon::isSystemTrayAvailable());
    QSignalSpy quit(hub, &UiSignals::quitApplication);
    bridge->quitFromWindow();
    EXPECT_EQ(quit.count(), 1);
}

// An account page no browser could be opened for is shown until the user tries again or signs in; asking
// again still asks the controller.
TEST_F(BridgeFixture, AnAccountPageNoBrowserOpenedIsShownUntilTriedAgain) {
    QSignalSpy signIn(hub, &UiSignals::signIn);
    QSignalSpy signUp(hub, &UiSignals::signUp);
    const QString page = "https://account.example/sign-in?state=x";
    emit hub->toUI_accountPageNotOpened(page);
    EXPECT_EQ(bridge->unopenedAccountPage(), page);
    bridge->signIn();
    EXPECT_EQ(bridge->unopenedAccountPage(), "");
    EXPECT_EQ(signIn.count(), 1);
    emit hub->toUI_accountPageNotOpened(page);
    bridge->signUp();
    EXPECT_EQ(bridge->unopenedAccountPage(), "");
    EXPECT_EQ(signUp.count(), 1);
    emit hub->toUI_accountPageNotOpened(page);
    emit hub->toUI_userSignedIn();
    EXPECT_EQ(bridge->unopenedAccountPage(), "");
}

TEST_F(BridgeFixture, TitleBarsFollowTheTheme) {
    bridge->setWindowID(11);
    bridge->setProtectedContentDialogId(21);
    bridge->setProtectedContentDialogId(22);  // the dialogs sharing a slot replace each other
    bridge->setSignoutDialogId(31);
    EXPECT_EQ(bridge->themedWindowIDs(), (QList<qulonglong>{11, 22, 31}));
    themed.clear();
    emit hub->toUI_setTheme(UiSignals::ThemeUseSystem, true);
    EXPECT_EQ(bridge->theme(), "dark");
    EXPECT_EQ(themed, (QList<QPair<qulonglong, bool>>{{11, true}, {22, true}, {31, true}}));
    themed.clear();
    QSignalSpy notified(hub, &UiSignals::toUI_setTheme);
    bridge->setNewTheme(UiSignals::ThemeLight);
    ASSERT_EQ(notified.count(), 1);
    EXPECT_TRUE(notified.at(0).at(1).toBool());  // the system's darkness travels along
    EXPECT_EQ(bridge->theme(), "light");
    EXPECT_EQ(themed.size(), 3);
    EXPECT_FALSE(themed.at(0).second);
    emit hub->toUI_setTheme(static_cast<UiSignals::ThemeSetting>(7), true);
    EXPECT_EQ(bridge->theme(), "light");
}

}  // namespace
