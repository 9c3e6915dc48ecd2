// Settings: the first start's ivra.ini, the policy refusals (nothing stored, nothing applied, the value in
// force echoed), a hand-edited file, device options.
#include "IvraDisplayQt/app/controller/IvraControllerSettings.h"
#include "IvraDisplayQt/app/controller/IvraControllerValues.h"
#include "controller_doubles.h"

#include <QSettings>

#include <algorithm>

#include <gtest/gtest.h>

using namespace IvraController;
using namespace ControllerTest;

namespace {
struct Settings : ::testing::Test {
    FreshStore fresh;
    UiSignals& ui = *UiSignals::instance();
    RecordingEngine engine;
    SharedState state;
    RecordingServices services;
    ControllerSettings settings{ui, *fresh.store, engine, state, services};
    UiRecorder rec{ui};
    QVariant stored(const char* key) { return fresh.store->value(IvraSettingsStore::MainStore, QString::fromLatin1(key)); }
    void write(const char* key, const QVariant& v) { fresh.store->setValue(IvraSettingsStore::MainStore, QString::fromLatin1(key), v); }
};
}  // namespace

TEST_F(Settings, TheFirstStartWritesEveryDefault) {
    settings.setupSettings();
    const QString ini = fresh.iniText();
    for (const char* line : {"IvraFramerate=60", "rdpDisconnectLock=0", "IvraKMSPos=0", "IvraQuality=0",
                             "IvraInstalledAppleDrivers=false", "IvraSuccessfulConnect=false", "IvraRanExtend=false",
                             "IvraWifiActivated=true", "IvraWifiEnable=false", "IvraAllowScreenSharing=true",
                             "IvraAllowClipboardSync=false", "IvraAllowAudioSharing=false", "IvraFileTransferSetting=0",
                             "UseHWEncoding=true", "UseHEVCEncoding=false", "EnableAndroidUSBListening=true",
                             "IvraShowConnectionNotifications=true", "IvraEnablePenFeatures=true",
                             "IvraEnableLineLead=false", "shownPhotoshopStylusHelpNotification=false",
                             "shownDrawpileStylusHelpNotification=false"})
        EXPECT_TRUE(ini.contains(QLatin1String(line))) << line << "\n" << ini.toStdString();
    EXPECT_EQ(rec.only("toUI_setFrameRateIndex"), (std::vector<std::string>{"toUI_setFrameRateIndex(1,\"\")"}));
    EXPECT_EQ(rec.only("setDisplayPerformaceIndex"), (std::vector<std::string>{"setDisplayPerformaceIndex(0,\"\")"}));
    EXPECT_TRUE(state.allowScreenSharing.load());
    EXPECT_FALSE(state.allowClipboardSync.load());
    EXPECT_TRUE(settings.androidUSBListening());
}

TEST_F(Settings, AHandEditedFileNeverSelectsAnOutOfRangeValue) {
    write("IvraFramerate", QStringLiteral("90"));
    write("IvraKMSPos", QStringLiteral("17"));
    write("IvraQuality", QStringLiteral("-4"));
    write("IvraFileTransferSetting", QStringLiteral("banana"));
    write("IvraAllowScreenSharing", QStringLiteral("maybe"));
    write("UseHWEncoding", QStringLiteral("0"));
    write("rdpDisconnectLock", QStringLiteral("99999999999999999999"));
    settings.setupSettings();
    EXPECT_EQ(settings.frameRateIndex(), 2);
    EXPECT_EQ(settings.kmsPosition(), 0);
    EXPECT_EQ(settings.quality(), 0);
    EXPECT_EQ(settings.fileTransferSetting(), 0);
    EXPECT_TRUE(state.allowScreenSharing.load());  // garbled: the default
    EXPECT_FALSE(state.useHWEncoding.load());
    EXPECT_EQ(rec.only("toUI_setKMSDirectionIndex"), (std::vector<std::string>{"toUI_setKMSDirectionIndex(0,\"\")"}));
    EXPECT_EQ(rec.only("setDisplayPerformaceIndex"), (std::vector<std::string>{"setDisplayPerformaceIndex(0,\"\")"}));
}

TEST_F(Settings, EachChangeIsStoredAppliedAndEchoedWithTheValueInForce) {
    settings.setupSettings();
    rec.clear();
    settings.handleSettingChange(UiSignals::SettingScreenSharingEnabled, false);
    EXPECT_EQ(stored("IvraAllowScreenSharing").toString(), QStringLiteral("false"));
    auto calls = engine.snapshot();
    // Host sessions end and this PC is unpublished before connect with code is looked at again.
    EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
              (std::vector<std::string>{"disconnectHostConnections", "startUnpublishDevice 0"}));
    EXPECT_EQ(services.calls.back(), "reevaluateConnectWithCode false");
    settings.handleSettingChange(UiSignals::SettingClipboardSyncEnabled, true);
    EXPECT_TRUE(state.allowClipboardSync.load());
    EXPECT_EQ(engine.snapshot().back(), "setClipboardSharingEnabled true");
    engine.usbResult = false;  // the listener could not start
    settings.handleSettingChange(UiSignals::SettingsEnableUSBSupport, true);
    EXPECT_EQ(stored("EnableAndroidUSBListening").toString(), QStringLiteral("false"));
    EXPECT_EQ(rec.only("toUI_changeSettingsCheckbox"),
              (std::vector<std::string>{"toUI_changeSettingsCheckbox(3,false)", "toUI_changeSettingsCheckbox(19,true)",
                                        "toUI_changeSettingsCheckbox(11,false)"}));
}

TEST_F(Settings, MachinePolicyRefusalsStoreAndApplyNothing) {
    struct Case {
        UiSignals::SettingsNames id;
        bool IvraSettingsStore::*policy;
        const char* key;
        const char* notice;
    };
    const Case cases[] = {
        {UiSignals::SettingScreenSharingEnabled, &IvraSettingsStore::m_disableRDP, "IvraAllowScreenSharing", "toUI_registryRDPDisabled(true)"},
        {UiSignals::SettingAudioSharingEnabled, &IvraSettingsStore::m_disableRDP, "IvraAllowAudioSharing", "toUI_registryRDPDisabled(true)"},
        {UiSignals::SettingClipboardSyncEnabled, &IvraSettingsStore::m_disableClipboardSync, "IvraAllowClipboardSync", "toUI_hideClipboardSettings(true)"},
        {UiSignals::SettingPreventSleepEnabled, &IvraSettingsStore::m_disablePreventSleep, "IvraPreventSleep", "toUI_showPreventSleepSetting(false)"},
        {UiSignals::SettingEnableIvraMorva, &IvraSettingsStore::m_disableMorva, "IvraWifiEnable", "toUI_registryIvraMorvaDisabled(true)"},
        {UiSignals::SettingEnableIvraMorvaBackupWifi, &IvraSettingsStore::m_disableMorva, "IvraBackgroundWifiEnable", "toUI_registryIvraMorvaDisabled(true)"},
        {UiSignals::SettingsRunAsSystemService, &IvraSettingsStore::m_disableSecureRemoteLogin, nullptr, "toUI_RegistryDisabledRunAsSystemService(true)"},
        {UiSignals::SettingAutoUpdate, &IvraSettingsStore::m_disableAutoUpdate, nullptr, "toUI_registryAutoUpdateDisabled(true)"},
    };
    for (const Case& k : cases) {
        FreshStore f;
        RecordingEngine e;
        SharedState s;
        s.allowScreenSharing = false;
        s.allowAudioSharing = false;
        RecordingServices sv;
        ControllerSettings cs{ui, *f.store, e, s, sv};
        (*f.store).*(k.policy) = true;
        rec.clear();
        cs.handleSettingChange(k.id, true);
        if (k.key) {
            EXPECT_FALSE(f.store->value(IvraSettingsStore::MainStore, QString::fromLatin1(k.key)).isValid()) << k.key;
        }
        EXPECT_TRUE(e.snapshot().empty()) << int(k.id);
        EXPECT_TRUE(sv.calls.empty()) << int(k.id);
        EXPECT_FALSE(sv.runAsService);
        EXPECT_FALSE(s.allowScreenSharing.load() || s.allowClipboardSync.load() || s.allowAudioSharing.load() ||
                     s.preventSleep.load() || s.wifiStuffEnabled.load());
        const auto echoes = rec.only("toUI_changeSettingsCheckbox");
        ASSERT_EQ(echoes.size(), 1u) << int(k.id);
        EXPECT_EQ(echoes[0], "toUI_changeSettingsCheckbox(" + std::to_string(int(k.id)) + ",false)");
        EXPECT_EQ(rec.count(k.notice), 1) << k.notice;
    }
}

// The user's Wi-Fi setting is the device listener's switch: as stored at the start, and as changed later;
// switched off, the Wi-Fi link that runs is cut.
TEST_F(Settings, TheWifiSettingSwitchesTheListenersWifiCheck) {
    auto wifiCalls = [&] {
        std::vector<std::string> out;
        for (const std::string& c : engine.snapshot())
            if (c.rfind("setWifiListening", 0) == 0 || c == "cutWifi") out.push_back(c);
        return out;
    };
    settings.setupSettings();
    EXPECT_EQ(wifiCalls(), (std::vector<std::string>{"setWifiListening false"}));
    settings.handleSettingChange(UiSignals::SettingEnableIvraMorva, true);
    settings.handleSettingChange(UiSignals::SettingEnableIvraMorva, false);
    EXPECT_EQ(wifiCalls(), (std::vector<std::string>{"setWifiListening false", "setWifiListening true",
                                                     "setWifiListening false", "cutWifi"}));
    EXPECT_EQ(stored("IvraWifiEnable").toString(), QStringLiteral("false"));

    FreshStore on;
    on.store->setValue(IvraSettingsStore::MainStore, QStringLiteral("IvraWifiEnable"), true);
    RecordingEngine e;
    SharedState s;
    ControllerSettings cs{ui, *on.store, e, s, services};
    cs.setupSettings();
    const std::vector<std::string> calls = e.snapshot();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "setWifiListening true"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "setWifiListening false"), 0);
}

TEST_F(Settings, RunAsServiceAlreadySetOnlyEchoes) {
    services.runAsService = true;
    settings.handleSettingChange(UiSignals::SettingsRunAsSystemService, true);
    EXPECT_EQ(rec.count("toUI_showRestartMessage"), 0);
    EXPECT_TRUE(services.calls.empty());
    services.setRunOk = false;
    settings.handleSettingChange(UiSignals::SettingsRunAsSystemService, false);
    EXPECT_EQ(rec.only("toUI_showRestartMessage"), (std::vector<std::string>{"toUI_showRestartMessage(false)"}));
    // The switch failed: the interface is told it is still on.
    EXPECT_EQ(rec.only("toUI_changeSettingsCheckbox").back(), "toUI_changeSettingsCheckbox(12,true)");
}

TEST_F(Settings, DeviceOptionsOfAPeerNameStayInTheirOwnGroup) {
    settings.setDeviceOptions(QStringLiteral("morva-device-a/b\\c"), QStringLiteral("Nick"), QStringLiteral("#AABBCC"), 3);
    settings.setDeviceOptions(QStringLiteral("x"), QStringLiteral("N"), QStringLiteral("red;evil"), 3);
    settings.setDeviceOptions(QString(), QStringLiteral("N"), QStringLiteral("#000000"), 1);
    QSettings raw(QString::fromStdWString(fresh.store->iniFilePath()).replace(QStringLiteral("ivra.ini"), QStringLiteral("device-options.ini")),
                  QSettings::IniFormat);
    const QStringList groups = raw.childGroups();
    EXPECT_EQ(groups.size(), 1) << groups.join(QLatin1Char(',')).toStdString();
    const QString g = DeviceGroup(QStringLiteral("morva-device-a/b\\c"));
    EXPECT_FALSE(g.contains(QLatin1Char('/')));
    EXPECT_FALSE(g.contains(QLatin1Char('\\')));
    EXPECT_EQ(raw.value(g + QStringLiteral("/nickname")).toString(), QStringLiteral("Nick"));
    EXPECT_EQ(raw.value(g + QStringLiteral("/imageIndex")).toInt(), 3);
}

TEST(SettingValues, StrictParsing) {
    EXPECT_TRUE(ParseBool(QStringLiteral("true"), false));
    EXPECT_TRUE(ParseBool(QStringLiteral(" 1 "), false));
    EXPECT_FALSE(ParseBool(QStringLiteral("0"), true));
    EXPECT_TRUE(ParseBool(QStringLiteral("yes please"), true));
    EXPECT_FALSE(ParseBool(QVariant(), false));
    EXPECT_EQ(ParseIntInRange(QStringLiteral("2"), 0, 2, 0), 2);
    EXPECT_EQ(ParseIntInRange(QStringLiteral("3"), 0, 2, 1), 1);
    EXPECT_EQ(ParseIntInRange(QStringLiteral("2x"), 0, 2, 1), 1);
    EXPECT_EQ(ParseIntInRange(QStringLiteral("-9223372036854775809"), -5, 5, 4), 4);
    EXPECT_EQ(FrameRateIndexFromText(QStringLiteral("120")), 0);
    EXPECT_EQ(FrameRateIndexFromText(QStringLiteral("60")), 1);
    EXPECT_EQ(FrameRateIndexFromText(QStringLiteral("90")), 2);
}
