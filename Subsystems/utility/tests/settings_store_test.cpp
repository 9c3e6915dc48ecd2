#include "Subsystems/utility/IvraSettingsStore.h"

#include "Subsystems/utility/Ivra_Registry.h"
#include "Subsystems/utility/tests/test_support.h"

#include <condition_variable>
#include <future>
#include <thread>

using namespace Ivra::Utility;

namespace {

const std::wstring kPolicy = L"SOFTWARE\\Zaltor\\Ivra Display";
const char* kPolicyNames[] = {"DisableRDP",          "DisableRDPProxy",          "DisableMorva",
                              "DisableFirewallCheck", "DisableAnalyticsPrompt",   "DisableAutoUpdate",
                              "ObfuscateCwCEmail",   "DisableCwC",               "DisableFileTransfer",
                              "DisableClipboardSync", "DisableSecureRemoteLogin", "DisablePreventSleep",
                              "DisableConnectionPreventSleep"};

class SettingsStoreTest : public IvraTest::TempRootTest {
protected:
    std::string ReadIni(const std::string& path) {
        std::ifstream f(path);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    std::string MainIni() { return m_root + "/AppData/Roaming/ivra/ivra.ini"; }
    std::string DeviceIni() { return m_root + "/AppData/Roaming/ivra/device-options.ini"; }
    static bool* Flag(IvraSettingsStore& s, int i) {
        bool* flags[] = {&s.m_disableRDP,           &s.m_disableRDPProxy,         &s.m_disableMorva,
                         &s.m_disableFirewallCheck, &s.m_disableAnalyticsPrompt,  &s.m_disableAutoUpdate,
                         &s.m_obfuscateCwCEmail,    &s.m_disableCwC,              &s.m_disableFileTransfer,
                         &s.m_disableClipboardSync, &s.m_disableSecureRemoteLogin, &s.m_disablePreventSleep,
                         &s.m_disableConnectionPreventSleep};
        return flags[i];
    }
};

TEST_F(SettingsStoreTest, StoresWriteTheirIniFilesAtOnce) {
    IvraSettingsStore store;
    EXPECT_EQ(store.iniFilePath(), QString::fromStdString(MainIni()).toStdWString());
    store.setValue(IvraSettingsStore::MainStore, "IvraQuality", 2);
    store.setValue(IvraSettingsStore::DeviceOptionsStore, "abc/AutoConnect", true);
    EXPECT_NE(ReadIni(MainIni()).find("IvraQuality=2"), std::string::npos) << ReadIni(MainIni());
    EXPECT_NE(ReadIni(DeviceIni()).find("AutoConnect=true"), std::string::npos);
    EXPECT_EQ(store.value(IvraSettingsStore::MainStore, "IvraQuality").toInt(), 2);
    EXPECT_EQ(store.value(IvraSettingsStore::MainStore, "Missing", "dflt").toString(), "dflt");

    // Any other selector selects nothing.
    const IvraSettingsStore::StoreId bad = static_cast<IvraSettingsStore::StoreId>(2);
    EXPECT_FALSE(store.value(bad, "IvraQuality", 5).isValid());
    store.setValue(bad, "Written", 1);
    store.beginGroup(bad, "g");
    store.endGroup(bad);
    EXPECT_FALSE(store.valueOrInit(bad, "Written", 1).isValid());
    EXPECT_EQ(ReadIni(MainIni()).find("Written"), std::string::npos);
    EXPECT_EQ(ReadIni(DeviceIni()).find("Written"), std::string::npos);

    store.close();
    EXPECT_FALSE(store.value(IvraSettingsStore::MainStore, "IvraQuality").isValid());  // closed: nothing
    IvraSettingsStore again;
    EXPECT_EQ(again.value(IvraSettingsStore::MainStore, "IvraQuality").toInt(), 2);
}

TEST_F(SettingsStoreTest, ValueOrInitWritesTheDefaultOnce) {
    IvraSettingsStore store;
    EXPECT_EQ(store.valueOrInit(IvraSettingsStore::MainStore, "FrameRate", 60).toInt(), 60);
    EXPECT_NE(ReadIni(MainIni()).find("FrameRate=60"), std::string::npos);
    EXPECT_EQ(store.valueOrInit(IvraSettingsStore::MainStore, "FrameRate", 30).toInt(), 60);
}

TEST_F(SettingsStoreTest, SystemUsesTheProgramDataFolder) {
    if (geteuid() != 0) GTEST_SKIP() << "the service identity needs root";
    setenv("IVRA_SERVICE_IDENTITY", "LocalSystem", 1);
    Ivra_Process::ProcessIdentityTestAccess::ResetUserSystem();
    IvraSettingsStore store;
    store.setValue(IvraSettingsStore::MainStore, "k", 1);
    EXPECT_TRUE(std::filesystem::exists(m_root + "/ProgramData/ivra/ivra.ini"));
    EXPECT_FALSE(std::filesystem::exists(MainIni()));
    EXPECT_EQ(store.iniFilePath(), QString::fromStdString(m_root + "/ProgramData/ivra/ivra.ini").toStdWString());
}

TEST_F(SettingsStoreTest, AnotherThreadWaitsOutAGroupAndNeverReadsInsideIt) {
    IvraSettingsStore store;
    store.setValue(IvraSettingsStore::DeviceOptionsStore, "k", "outside");
    store.setValue(IvraSettingsStore::DeviceOptionsStore, "dev1/k", "inside");

    std::promise<void> groupHeld;
    std::promise<QString> otherRead;
    auto otherDone = otherRead.get_future();
    std::thread other([&] {
        groupHeld.get_future().wait();
        otherRead.set_value(store.value(IvraSettingsStore::DeviceOptionsStore, "k").toString());
    });
    {
        IvraSettingsStore::GroupGuard group(store, IvraSettingsStore::DeviceOptionsStore, "dev1");
        groupHeld.set_value();
        // While the group is held the other thread cannot get in.
        EXPECT_EQ(otherDone.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
        // This thread's accesses go through, inside the group.
        EXPECT_EQ(store.value(IvraSettingsStore::DeviceOptionsStore, "k").toString(), "inside");
        store.setValue(IvraSettingsStore::DeviceOptionsStore, "seen", true);
    }
    ASSERT_EQ(otherDone.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(otherDone.get(), "outside");
    other.join();
    EXPECT_TRUE(store.value(IvraSettingsStore::DeviceOptionsStore, "dev1/seen").toBool());
}

TEST_F(SettingsStoreTest, GuardAndStrayEndGroupNeverLeaveTheStoreLocked) {
    IvraSettingsStore store;
    auto earlyReturn = [&store]() -> int {
        IvraSettingsStore::GroupGuard group(store, IvraSettingsStore::DeviceOptionsStore, "dev2");
        store.setValue(IvraSettingsStore::DeviceOptionsStore, "x", 1);
        return 1;  // leaves without an explicit endGroup
    };
    EXPECT_EQ(earlyReturn(), 1);
    // A thread that never began a group cannot end this thread's group.
    store.beginGroup(IvraSettingsStore::MainStore, "g");
    std::thread stray([&store] { store.endGroup(IvraSettingsStore::DeviceOptionsStore); });
    store.endGroup(IvraSettingsStore::MainStore);
    store.endGroup(IvraSettingsStore::MainStore);  // one too many: ignored
    stray.join();

    auto fromOther = std::async(std::launch::async, [&store] {
        return store.value(IvraSettingsStore::DeviceOptionsStore, "dev2/x").toInt();
    });
    ASSERT_EQ(fromOther.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(fromOther.get(), 1);
    store.setValue(IvraSettingsStore::MainStore, "top", 1);
    EXPECT_NE(ReadIni(MainIni()).find("top=1"), std::string::npos);
    EXPECT_EQ(ReadIni(MainIni()).find("g/"), std::string::npos);
    EXPECT_EQ(ReadIni(MainIni()).find("[g]"), std::string::npos);
}

TEST_F(SettingsStoreTest, MissingPolicyKeyGivesFalseAndNotFoundLines) {
    IvraSettingsStore store;
    for (int i = 0; i < 13; ++i) EXPECT_FALSE(*Flag(store, i)) << kPolicyNames[i];
    const std::string log = TakeLog();
    EXPECT_NE(log.find("systemState]: Loading Ivra Registry Settings located at "
                       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zaltor\\Ivra Display]"),
              std::string::npos)
        << log;
    for (const char* name : kPolicyNames) {
        EXPECT_NE(log.find(std::string("Registry Setting [") + name + "] not found. Using default value [FALSE]"),
                  std::string::npos)
            << name;
    }
}

TEST_F(SettingsStoreTest, PolicyValuesUseQtBooleanConversion) {
    ASSERT_EQ(Platform::registry::CreateKey(HKEY_LOCAL_MACHINE, kPolicy), 0);
    struct Case {
        const char* what;
        bool isDword;
        uint32_t dword;
        const wchar_t* text;
        bool expected;
    } cases[] = {
        {"dword 1", true, 1, nullptr, true},     {"dword 0", true, 0, nullptr, false},
        {"dword 2", true, 2, nullptr, true},     {"text true", false, 0, L"true", true},
        {"text false", false, 0, L"false", false}, {"text FALSE", false, 0, L"FALSE", false},
        {"text 0", false, 0, L"0", false},       {"text 1", false, 0, L"1", true},
        {"text empty", false, 0, L"", false},    {"text yes", false, 0, L"yes", true},
        {"text 00", false, 0, L"00", true},      // only "0" itself is false for text
    };
    for (const Case& c : cases) {
        for (const char* name : kPolicyNames) {
            const std::wstring wname = QString(name).toStdWString();
            if (c.isDword) {
                ASSERT_EQ(SetDWORDRegValue(HKEY_LOCAL_MACHINE, kPolicy, wname, c.dword), 0);
            } else {
                ASSERT_EQ(SetStringRegValue(HKEY_LOCAL_MACHINE, kPolicy, wname, c.text), 0);
            }
        }
        TakeLog();
        IvraSettingsStore store;
        for (int i = 0; i < 13; ++i) EXPECT_EQ(*Flag(store, i), c.expected) << c.what << " " << kPolicyNames[i];
        EXPECT_EQ(store.disableRDP(), c.expected);
        const std::string log = TakeLog();
        EXPECT_NE(log.find(std::string("Registry Setting [DisableRDP] is [") + (c.expected ? "TRUE" : "FALSE") + "]"),
                  std::string::npos)
            << c.what << "\n" << log;
    }
}

TEST_F(SettingsStoreTest, UnreadablePolicyKeepsFlagsAndLogsTheAccessError) {
    ASSERT_EQ(Platform::registry::CreateKey(HKEY_LOCAL_MACHINE, kPolicy), 0);
    ASSERT_EQ(SetDWORDRegValue(HKEY_LOCAL_MACHINE, kPolicy, L"DisableRDP", 1), 0);
    IvraSettingsStore store;
    ASSERT_TRUE(store.disableRDP());
    const std::string folder = Platform::registry::HiveFolder(HKEY_LOCAL_MACHINE) + "/software/zaltor/ivra display";
    ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
    if (geteuid() != 0) {
        ASSERT_EQ(chmod(folder.c_str(), 0000), 0);
    }
    const int code = AsOtherUser([&store] {
        store.reloadPolicy();
        const std::string ring = Ivra::Logger::log_get_ring();
        if (ring.find("systemState]: Access error: Insufficient permissions to read registry settings.") ==
            std::string::npos) {
            return 1;
        }
        return store.disableRDP() ? 0 : 2;
    });
    chmod(folder.c_str(), 0755);
    EXPECT_EQ(code, 0);
}

TEST_F(SettingsStoreTest, DamagedPolicyIsAFormatError) {
    ASSERT_EQ(Platform::registry::CreateKey(HKEY_LOCAL_MACHINE, kPolicy), 0);
    ASSERT_EQ(SetDWORDRegValue(HKEY_LOCAL_MACHINE, kPolicy, L"DisableRDP", 1), 0);
    const std::string file = Platform::registry::HiveFolder(HKEY_LOCAL_MACHINE) + "/software/zaltor/ivra display/.values";
    std::filesystem::resize_file(file, 10);
    TakeLog();
    IvraSettingsStore store;
    EXPECT_FALSE(store.disableRDP());
    EXPECT_NE(TakeLog().find("systemState]: Format error: Registry format is invalid."), std::string::npos);
}

TEST_F(SettingsStoreTest, DarkModeFromAppsUseLightTheme) {
    const std::wstring key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
    ASSERT_EQ(Platform::registry::CreateKey(HKEY_CURRENT_USER, key), 0);
    IvraSettingsStore store;
    struct Case {
        const char* what;
        int kind;  // 0 missing, 1 dword, 2 text
        uint32_t dword;
        const wchar_t* text;
        bool dark;
    } cases[] = {
        {"missing", 0, 0, nullptr, false}, {"dword 0", 1, 0, nullptr, true},   {"dword 1", 1, 1, nullptr, false},
        {"text false", 2, 0, L"false", true}, {"text 00", 2, 0, L"00", true}, {"text 0x", 2, 0, L"0x", false},
        {"text False", 2, 0, L"False", false}, {"text 1", 2, 0, L"1", false},
    };
    for (const Case& c : cases) {
        DeleteRegValue(HKEY_CURRENT_USER, key, L"AppsUseLightTheme");
        if (c.kind == 1) SetDWORDRegValue(HKEY_CURRENT_USER, key, L"AppsUseLightTheme", c.dword);
        if (c.kind == 2) SetStringRegValue(HKEY_CURRENT_USER, key, L"AppsUseLightTheme", c.text);
        TakeLog();
        EXPECT_EQ(store.isOsUsingDarkmode(), c.dark) << c.what;
        const std::string log = TakeLog();
        EXPECT_NE(log.find(c.dark ? "DarkModeIsOn:  Yes, based on registry." : "DarkModeIsOn:  No, based on registry."),
                  std::string::npos)
            << c.what << "\n" << log;
    }
}

TEST_F(SettingsStoreTest, LocaleFromRegistryThenCacheThenEnglish) {
    IvraSettingsStore store;
    EXPECT_EQ(store.currentLocale(), "en-us");
    EXPECT_NE(TakeLog().find("Unable to get localization from registry or ini. Defaulting to english."),
              std::string::npos);
    ASSERT_EQ(Platform::registry::CreateKey(HKEY_CURRENT_USER, L"Control Panel\\International"), 0);
    ASSERT_EQ(SetStringRegValue(HKEY_CURRENT_USER, L"Control Panel\\International", L"LocaleName", L"de-DE"), 0);
    EXPECT_EQ(store.currentLocale(), "de-DE");
    EXPECT_NE(TakeLog().find("Locale set to 'de-DE'"), std::string::npos);
    EXPECT_NE(ReadIni(MainIni()).find("Locale=de-DE"), std::string::npos);
    ASSERT_EQ(DeleteRegValue(HKEY_CURRENT_USER, L"Control Panel\\International", L"LocaleName"), 0);
    EXPECT_EQ(store.currentLocale(), "de-DE");
    EXPECT_NE(TakeLog().find("Unable to get localization from registry. Using cached value from ini file."),
              std::string::npos);
}

TEST_F(SettingsStoreTest, SystemReadsTheConsoleUsersKeys) {
    if (geteuid() != 0) GTEST_SKIP() << "the service identity needs root";
    setenv("IVRA_SERVICE_IDENTITY", "LocalSystem", 1);
    Ivra_Process::ProcessIdentityTestAccess::ResetUserSystem();
    const std::wstring sid = L"S-1-5-21-0-0-0-1000";
    ASSERT_EQ(Platform::registry::CreateKey(HKEY_USERS, sid + L"\\Control Panel\\International"), 0);
    ASSERT_EQ(SetStringRegValue(HKEY_USERS, sid + L"\\Control Panel\\International", L"LocaleName", L"fr-FR"), 0);
    IvraSettingsStore store;
    // The real console lookup: the login screen is on the console, nobody signed in (after the wait)...
    setenv("IVRA_CONSOLE_SESSION", "4:", 1);
    EXPECT_EQ(store.currentLocale(), "en-us");
    // ...and then the user with id 1000 is.
    setenv("IVRA_CONSOLE_SESSION", "4:1000", 1);
    EXPECT_EQ(store.currentLocale(), "fr-FR");
    unsetenv("IVRA_CONSOLE_SESSION");
    ASSERT_EQ(SetStringRegValue(HKEY_USERS, sid + L"\\Control Panel\\International", L"LocaleName", L"it-IT"), 0);
    int askedWait = -2;
    IvraSettingsStore scripted([&](int wait) {
        askedWait = wait;
        return sid;
    });
    EXPECT_EQ(scripted.currentLocale(), "it-IT");
    EXPECT_EQ(askedWait, 3);
}

}  // namespace
