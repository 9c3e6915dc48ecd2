// The start-up push: its order, the policy variants, an access without a code, nothing after the restart
// outside the service.
#include "IvraDisplayQt/app/controller/IvraStartupPush.h"
#include "controller_doubles.h"

#include <gtest/gtest.h>

using namespace IvraController;
using namespace ControllerTest;

namespace {
struct Startup : ::testing::Test {
    FreshStore fresh;
    UiSignals& ui = *UiSignals::instance();
    RecordingEngine engine;
    SharedState state;
    RecordingServices services;
    ControllerSettings settings{ui, *fresh.store, engine, state, services};
    StartupPush push{ui, *fresh.store, engine, state, settings, services};
    UiRecorder rec{ui};
    void write(const char* key, const QVariant& v) { fresh.store->setValue(IvraSettingsStore::MainStore, QString::fromLatin1(key), v); }
    QVariant stored(const char* key) { return fresh.store->value(IvraSettingsStore::MainStore, QString::fromLatin1(key)); }
};
}  // namespace

TEST_F(Startup, TheOrderOfThePush) {
    services.signedIn = true;
    write("AttendedAccessEnabled", true);
    write("AttendedAccessCode", QStringLiteral("1234"));
    push.handleUiStarted();
    const std::vector<std::string> expected{
        "toUI_setTheme(0,false)",
        "toUI_isRunningAsSystem(false)",
        "toUI_localizationCode(" + Text(fresh.store->currentLocale()) + ")",
        "toUI_registryRDPDisabled(false)",
        "toUI_changeSettingsCheckbox(3,true)",
        "toUI_changeSettingsCheckbox(19,false)",
        "toUI_changeSettingsCheckbox(4,false)",
        "toUI_setFileTransferSetting(0)",
        "toUI_registryIvraMorvaDisabled(false)",
        "toUI_enableMorvaFromFeatureFlag(true)",
        "toUI_enableIvraMorvaBackup(true)",
        "toUI_userSignedIn()",
        "toUI_showPreventSleepSetting(true)",
        "toUI_changeSettingsCheckbox(20,false)",
        "toUI_setRDPLockValue(0)",
        "toUI_updateVersionNumber(\"1.2.3\")",
        "toUI_setApplicationName(\"Ivra Display\")",
        "toUI_showSecureLoginTip(true)",
        "toUI_changeSettingsCheckbox(2,false)",
        "toUI_changeSettingsCheckbox(3,true)",
        "toUI_changeSettingsCheckbox(19,false)",
        "toUI_changeSettingsCheckbox(4,false)",
        "toUI_changeSettingsCheckbox(8,true)",
        "toUI_changeSettingsCheckbox(10,false)",
        "toUI_changeSettingsCheckbox(9,true)",
        "toUI_changeSettingsCheckbox(17,false)",
        "toUI_changeSettingsCheckbox(11,true)",
        "toUI_RegistryDisabledRunAsSystemService(false)",
        "toUI_changeSettingsCheckbox(1,false)",
        "toUI_changeSettingsCheckbox(12,false)",
        "toUI_registryAutoUpdateDisabled(false)",
        "toUI_changeSettingsCheckbox(0,true)",
        "toUI_setConnectWithCodeAccess(true,\"1234\",false,\"\")",
    };
    EXPECT_EQ(rec.calls, expected);
    EXPECT_TRUE(state.uiStarted.load());
    EXPECT_EQ(services.calls, (std::vector<std::string>{"hideTrayAndWidget", "checkAuthToken"}));
}

TEST_F(Startup, WithRdpDisabledNoSharingEchoesButTheFinalOnesWithFalse) {
    fresh.store->m_disableRDP = true;
    write("IvraAllowScreenSharing", true);
    push.handleUiStarted();
    EXPECT_EQ(rec.count("toUI_registryRDPDisabled(true)"), 1);
    EXPECT_EQ(rec.count("toUI_setFileTransferSetting"), 0);
    for (int id : {3, 19, 4})
        EXPECT_EQ(rec.only("toUI_changeSettingsCheckbox(" + std::to_string(id) + ","),
                  (std::vector<std::string>{"toUI_changeSettingsCheckbox(" + std::to_string(id) + ",false)"}));
    EXPECT_FALSE(state.allowScreenSharing.load());
}

TEST_F(Startup, AutoUpdatePolicyWritesOffAndSendsNoEcho) {
    fresh.store->m_disableAutoUpdate = true;
    push.handleUiStarted();
    EXPECT_EQ(services.autoUpdatePolicy, 0);
    EXPECT_EQ(rec.count("toUI_registryAutoUpdateDisabled(true)"), 1);
    EXPECT_EQ(rec.count("toUI_changeSettingsCheckbox(0,"), 0);
}

TEST_F(Startup, AnAccessWithoutACodeEndsDisabledInTheStoreAndTheInterface) {
    write("AttendedAccessEnabled", true);
    write("UnAttendedAccessEnabled", QStringLiteral("true"));
    write("UnAttendedAccessCode", QString());
    push.handleUiStarted();
    EXPECT_EQ(stored("AttendedAccessEnabled").toString(), QStringLiteral("false"));
    EXPECT_EQ(stored("UnAttendedAccessEnabled").toString(), QStringLiteral("false"));
    EXPECT_EQ(rec.only("toUI_setConnectWithCodeAccess"),
              (std::vector<std::string>{"toUI_setConnectWithCodeAccess(false,\"\",false,\"\")"}));
}

TEST_F(Startup, SecureLoginPolicyAsTheServiceRestartsOutsideItAndPushesNothingMore) {
    fresh.store->m_disableSecureRemoteLogin = true;
    services.system = true;
    services.runAsService = true;
    push.handleUiStarted();
    EXPECT_EQ(services.calls, (std::vector<std::string>{"hideTrayAndWidget", "setRunAsService false", "restartOutsideService"}));
    EXPECT_EQ(rec.count("toUI_setConnectWithCodeAccess"), 0);
    EXPECT_EQ(rec.count("toUI_registryAutoUpdateDisabled"), 0);
    EXPECT_EQ(rec.count("toUI_showSecureLoginTip"), 0);
}

TEST_F(Startup, AnUnreachedTwinEndsThisStartAfterTheTheme) {
    services.unreached = true;
    push.handleUiStarted();
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"toUI_setTheme(0,false)"}));
    EXPECT_EQ(services.calls, (std::vector<std::string>{"refuseSecondInstance"}));
    EXPECT_FALSE(state.uiStarted.load());
}

TEST_F(Startup, IndexHelpers) {
    write("IvraFramerate", QStringLiteral("120"));
    write("IvraQuality", 7);
    write("IvraKMSPos", 3);
    EXPECT_EQ(push.frameRateSelectionIndex(), 0);
    EXPECT_EQ(push.qualitySelectionIndex(), 0);
    EXPECT_EQ(push.kmsDirectionSelectionIndex(), 3);
}
