#include "IvraDisplayQt/services/IvraDeviceHelpers.h"
#include "IvraDisplayQt/services/tests/services_test_access.h"
#include "IvraDisplayQt/services/IvraStylusHelp.h"
#include "IvraDisplayQt/services/IvraSystemInfo.h"
#include "Platform/paths/paths.h"
#include "Platform/process/tests/process_test_access.h"
#include "Subsystems/utility/Ivra_Updater.h"
#include "services_test_support.h"

#include <QUrl>

#include <chrono>
#include <fstream>
#include <csignal>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// ---- updates and support ---------------------------------------------------------------------------

class Updates : public ServicesTest {
protected:
    void SetUp() override {
        ServicesTest::SetUp();
        // A fake updater beside the test program that records its arguments, one per line.
        m_name = "ivra-fake-updater-" + std::to_string(getpid());
        m_path = Platform::paths::ExecutableFolder() + "/" + m_name;
        m_record = m_root + "/updater-args";
        std::ofstream(m_path) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " << m_record << ".tmp\nmv " << m_record
                              << ".tmp " << m_record << "\n";
        chmod(m_path.c_str(), 0755);
        m_updater.SetUpdaterFileName(std::wstring(m_name.begin(), m_name.end()));
    }
    void TearDown() override {
        unlink(m_path.c_str());
        unsetenv("IVRA_UPDATER_URL_OVERRIDE");
        ServicesTest::TearDown();
    }
    std::string Recorded() {
        for (int i = 0; i < 500 && access(m_record.c_str(), F_OK) != 0; ++i) std::this_thread::sleep_for(10ms);
        std::ifstream in(m_record);
        std::string all, line;
        while (std::getline(in, line)) all += line + "|";
        unlink(m_record.c_str());
        return all;
    }
    std::string m_name, m_path, m_record;
    Ivra::Utility::Ivra_Updater m_updater;
    RecordingOpener m_opener;
};

TEST_F(Updates, SwitchesReachTheUpdater) {
    IvraUpdatesAndSupport u(m_controller, *m_settings, m_updater, m_opener);
    u.handleCheckForUpdates();
    EXPECT_EQ(Recorded(), "/checknow|-url|https://" IVRA_TEST_UPDATE_HOST "/ivd/force-latest.txt|");
    ASSERT_EQ(m_controller.events.size(), 1u);
    EXPECT_EQ(m_controller.events[0], L"[New UI] Manually Checked for updates");
    setenv("IVRA_UPDATER_URL_OVERRIDE", "https://elsewhere.example/x.txt", 1);
    u.checkForUpdates(true);
    EXPECT_EQ(Recorded(), "/silent|-url|https://elsewhere.example/x.txt|");
    unsetenv("IVRA_UPDATER_URL_OVERRIDE");
    u.handleConfigureUpdtes();
    EXPECT_EQ(Recorded(), "/configure|");
    u.setAutoUpdate(false, 1);
    EXPECT_EQ(Recorded(), "/set|autoupdatepolicy|Disable|");
    u.setAutoUpdate(true, 0);
    EXPECT_EQ(Recorded(), "/set|autoupdatepolicy|Prompt|");

    std::string printed;
    PreRunUpdater(m_updater, false, false, &printed);
    EXPECT_EQ(Recorded(), "/silentcritical|-url|https://" IVRA_TEST_UPDATE_HOST "/ivd/check-infrequent.txt|");
    PreRunUpdater(m_updater, false, true, &printed);
    EXPECT_EQ(Recorded(), "/silent|-url|https://" IVRA_TEST_UPDATE_HOST "/ivd/check-modern.txt|");
    printed.clear();
    PreRunUpdater(m_updater, true, true, &printed);
    EXPECT_EQ(printed, "PreRunUpdater disabled by 'DisableAutoUpdate' registry setting!\n");
}

TEST_F(Updates, MissingUpdaterAndPolicyLeftAlone) {
    IvraUpdatesAndSupport u(m_controller, *m_settings, m_updater, m_opener);
    u.setAutoUpdate(true, 2);  // a prompt policy stays: the updater is not started
    std::this_thread::sleep_for(100ms);
    EXPECT_NE(access(m_record.c_str(), F_OK), 0);
    m_updater.SetUpdaterFileName(L"no-such-updater");
    u.checkForUpdates(false);
    ASSERT_EQ(m_controller.messages.size(), 1u);
    EXPECT_EQ(m_controller.messages[0].rfind(L"Can't find IvraUpdater!", 0), 0u);
}

TEST_F(Updates, HelpLinksAndMail) {
    struct Case {
        const wchar_t* code;
        const wchar_t* tail;
    } cases[] = {{L"zh-Hant", L"/help-center?lang=tw"}, {L"zh-Hans", L"/help-center?lang=zh"}, {L"de", L"/help-center?lang=de"},
                 {L"en", L"/help"}, {L"nl", L"/help"}, {L"", L"/help"}};
    for (const Case& c : cases)
        EXPECT_EQ(IvraUpdatesAndSupport::HelpCenterUrl(c.code), L"https://" IVRA_TEST_WEB_SITE_W + std::wstring(c.tail)) << c.code;

    IvraUpdatesAndSupport u(m_controller, *m_settings, m_updater, m_opener);
    u.handleOpenURL("https://example.com/mailto");
    u.handleOpenURL("mailto:someone@example.com");
    u.handleOpenURL("see mailto:x");
    EXPECT_EQ(m_opener.urls, (std::vector<std::wstring>{L"https://example.com/mailto", L"see mailto:x"}));
    EXPECT_EQ(m_opener.mails, (std::vector<std::wstring>{L"mailto:someone@example.com"}));

    // Before any encoding: no GPU and no Encoder line.
    std::string body = u.SupportMailBody(L"Debian GNU/Linux 12 (bookworm)", false, "en-us");
    EXPECT_EQ(body, "I have a question about Ivra.  Here are some details:\n\n\n\n\n" + std::string(80, '-') +
                        "\nInformation about my PC (please don't remove this):\nWindows version : Debian GNU/Linux 12 "
                        "(bookworm)\nIvra version : 3.0.9.1 (user space)\nLocalization : en-us\nIvra statistics : session "
                        "count 0, connection count 0");
    m_settings->setValue(IvraSettingsStore::MainStore, "IvraAdapterDesc", "Soft GPU");
    m_settings->setValue(IvraSettingsStore::MainStore, "IvraLastEncoder", "x264");
    body = u.SupportMailBody(L"", true, "");
    EXPECT_NE(body.find("(system space)\nGPU : Soft GPU\nEncoder : x264\n"), std::string::npos) << body;
    EXPECT_EQ(body.find("Windows version"), std::string::npos);
    u.askQuestion(L"Debian", false, "en-us");
    ASSERT_EQ(m_opener.mails.size(), 2u);
    const QString mail = QString::fromStdWString(m_opener.mails[1]);
    EXPECT_TRUE(mail.startsWith("mailto:?to=")) << mail.toStdString();
    EXPECT_TRUE(mail.contains("&subject=Windows%20Question%20-%203.0.9.1&body=I%20have%20a%20question"));
    EXPECT_FALSE(mail.contains(' ')) << "percent-encoded";
}

TEST(LinkOpener, OnlyWebAndMailLinksOpen) {
    // The desktop's tools are replaced by a program that does nothing.
    Platform::process::DesktopToolsTestAccess::Replace("/bin/true", "/bin/true");
    IvraLinkOpener opener;
    EXPECT_TRUE(opener.OpenURL(L"https://example.com/help"));
    for (const wchar_t* refused : {L"file:///etc/passwd", L"/usr/bin/xterm", L"javascript:alert(1)", L"smb://host/share",
                                   L"https://example.com/\"quoted\""})
        EXPECT_FALSE(opener.OpenURL(refused)) << refused;
    EXPECT_FALSE(opener.OpenMailURI(L"https://not-mail.example"));
    Platform::process::DesktopToolsTestAccess::Restore();
}

// ---- Apple service -----------------------------------------------------------------------------------

class AppleService : public ServicesTest {};

TEST_F(AppleService, LabelEachTimeDialogAndEventOnce) {
    IvraAppleServiceHelper h(m_controller, *m_settings, m_elevation);
    AppleServiceState state = AppleServiceState::Stopped;
    AppleServiceHelperTestAccess::SetStateSource(h, [&] { return state; });
    IvraAppleServiceHelper::Update u = h.UpdateAppleServiceState();
    EXPECT_TRUE(u.warningLabel.contains("appears to be stopped"));
    EXPECT_EQ(u.showAmds, std::optional<bool>(false));
    u = h.UpdateAppleServiceState();
    EXPECT_TRUE(u.warningLabel.contains("appears to be stopped")) << "the label follows every check";
    EXPECT_EQ(u.showAmds, std::nullopt) << "the dialog only once per run";
    state = AppleServiceState::Running;
    EXPECT_TRUE(h.UpdateAppleServiceState().warningLabel.isEmpty());
    m_settings->setValue(IvraSettingsStore::MainStore, "ignoreAMDSMissing", true);
    state = AppleServiceState::NotFound;
    u = h.UpdateAppleServiceState();
    EXPECT_TRUE(u.warningLabel.contains("is not installed"));
    EXPECT_EQ(u.showAmds, std::nullopt) << "the user chose not to be asked again";
    EXPECT_EQ(m_controller.events, (std::vector<std::wstring>{L"Detected Apple service in stopped state",
                                                              L"Detected Apple service not installed"}));
    EXPECT_EQ(Value("ignoreAMDSStopped").toString(), "false") << "written as false on first read";
}

TEST_F(AppleService, RestartAfterWakeFallsBackToElevation) {
    IvraAppleServiceHelper h(m_controller, *m_settings, m_elevation);
    AppleServiceHelperTestAccess::SetStateSource(h, [] { return AppleServiceState::Stopped; });
    AppleServiceHelperTestAccess::SetStart(h, [] { return false; });
    m_controller.answer = true;
    h.RestartAppleServiceAfterWakingFromSleep();
    ASSERT_EQ(m_elevation.calls.size(), 1u);
    EXPECT_EQ(m_elevation.calls[0], (std::vector<std::string>{"/usr/bin/systemctl", "start", "usbmuxd.service"}));
    AppleServiceHelperTestAccess::SetStart(h, [] { return true; });
    h.RestartAppleServiceAfterWakingFromSleep();
    EXPECT_EQ(m_elevation.calls.size(), 1u) << "a plain start that works needs no elevation";
}

TEST(AppleServiceProbeTest, SocketThatAnswersIsRunning) {
    char tmpl[] = "/tmp/ivra-mux-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    AppleServiceProbe probe;
    probe.socketPath = std::string(tmpl) + "/usbmuxd";
    probe.daemonPath = std::string(tmpl) + "/no-daemon";
    probe.unitName = "ivra-test-no-such-unit.service";
    EXPECT_EQ(probe.State(), AppleServiceState::NotFound);
    std::ofstream(probe.daemonPath) << "";
    EXPECT_EQ(probe.State(), AppleServiceState::Stopped) << "installed, no socket";
    const int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, probe.socketPath.c_str());
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(s, 4), 0);
    EXPECT_EQ(probe.State(), AppleServiceState::Running);
    close(s);
    EXPECT_EQ(probe.State(), AppleServiceState::Stopped) << "a socket left behind by a dead daemon";
    std::filesystem::remove_all(tmpl);
}

// ---- Android driver page -------------------------------------------------------------------------------

struct FakeBus : Platform::usb::Backend {
    bool ok = true;
    std::vector<Platform::usb::DeviceInfo> devices;
    bool list(std::vector<Platform::usb::DeviceInfo>& out) override {
        out = devices;
        return ok;
    }
    std::unique_ptr<Platform::usb::DeviceHandle> open(const Platform::usb::DeviceInfo&, int*) override { return nullptr; }
};

struct RecordingPower : IvraPowerControl {
    bool result = true;
    int reboots = 0;
    bool Reboot() override {
        ++reboots;
        return result;
    }
};

TEST(AndroidDriver, VendorTable) {
    const auto& ids = AndroidVendorIds();
    ASSERT_EQ(ids.size(), 60u);
    EXPECT_EQ(ids.front(), 0x18D1);
    EXPECT_EQ(ids[33], 0x17EF);
    EXPECT_EQ(ids.back(), 0x03FC);
    EXPECT_TRUE(IsAndroidVendor(0x18D1));
    EXPECT_TRUE(IsAndroidVendor(0x04E8));
    EXPECT_FALSE(IsAndroidVendor(0x046D));
    EXPECT_FALSE(IsAndroidVendor(0x05AC));
}

TEST_F(ServicesTest, AndroidListFilterAndInstall) {
    FakeBus bus;
    RecordingPower power;
    IvraAndroidDriverHelper h(m_controller, m_elevation, power, &bus);
    EXPECT_EQ(h.handleAndroidFilterCheckboxChanged(true), std::nullopt) << "no device: nothing is sent";
    bus.ok = false;
    EXPECT_EQ(h.handleAndroidFilterCheckboxChanged(true), std::nullopt);
    bus.ok = true;
    Platform::usb::DeviceInfo pixel;
    pixel.vendorId = 0x18D1;
    pixel.productId = 0x4EE7;
    pixel.manufacturer = "Google";
    pixel.product = "Pixel 7";
    pixel.serial = "28 A1 B";
    Platform::usb::DeviceInfo mouse;
    mouse.vendorId = 0x046D;
    mouse.productId = 0xC077;
    mouse.portPath = "1-4";
    bus.devices = {pixel, mouse};
    auto filtered = h.handleAndroidFilterCheckboxChanged(true);
    ASSERT_TRUE(filtered);
    ASSERT_EQ(filtered->size(), 1u);
    EXPECT_EQ((*filtered)[0].description, "Google Pixel 7");
    EXPECT_EQ((*filtered)[0].instanceId, "USB\\VID_18D1&PID_4EE7\\28 A1 B");
    auto all = h.handleAndroidFilterCheckboxChanged(false);
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[1].description, "USB device 046D:C077");
    EXPECT_EQ((*all)[1].instanceId, "USB\\VID_046D&PID_C077\\1-4");

    using R = IvraAndroidDriverHelper::InstallResult;
    EXPECT_EQ(h.handleAndroidInstallDriver(""), R::Refused);
    EXPECT_EQ(h.handleAndroidInstallDriver("USB\\VID_18D1&PID_4EE7\\other"), R::Refused) << "not in the list";
    EXPECT_EQ(h.handleAndroidInstallDriver("USB\\VID_18D1\" --evil \""), R::Refused);
    EXPECT_TRUE(m_elevation.calls.empty());
    m_controller.answer = true;
    EXPECT_EQ(h.handleAndroidInstallDriver("USB\\VID_18D1&PID_4EE7\\28 A1 B"), R::Rebooting);
    ASSERT_EQ(m_elevation.calls.size(), 1u);
    EXPECT_EQ(m_elevation.calls[0], (std::vector<std::string>{IvraAndroidDriverHelper::InstallerPath(), "USB\\VID_18D1&PID_4EE7\\28 A1 B"}))
        << "the id with its blanks is one argument";
    EXPECT_EQ(power.reboots, 1);
    power.result = false;
    EXPECT_EQ(h.handleAndroidInstallDriver("USB\\VID_046D&PID_C077\\1-4"), R::RebootFailed);
    m_controller.answer = false;
    EXPECT_EQ(h.handleAndroidInstallDriver("USB\\VID_046D&PID_C077\\1-4"), R::NoReboot);
    m_elevation.result = false;
    EXPECT_EQ(h.handleAndroidInstallDriver("USB\\VID_046D&PID_C077\\1-4"), R::InstallFailed);
    EXPECT_EQ(power.reboots, 2) << "no reboot offer when the installer failed or the user said no";
}

TEST(AndroidDriver, LibusbListDoesNotFail) {
    Platform::usb::Backend* bus = Platform::usb::LibusbBackend();
    if (!bus) GTEST_SKIP() << "libusb cannot start here";
    std::vector<Platform::usb::DeviceInfo> devices;
    bus->list(devices);  // an empty list (no USB access) is an answer too
    for (const auto& d : devices) EXPECT_NE(d.vendorId, 0) << d.portPath;
}

// ---- stylus and driver notices ---------------------------------------------------------------------------

TEST_F(ServicesTest, StylusAndDriverNotices) {
    bool photoshopFix = true;
    IvraStylusHelp help(m_controller, [&] { return photoshopFix; });
    EXPECT_EQ(help.showStylusHelpNotification(L"photoshop.exe", {}), std::nullopt) << "names are compared exactly";
    auto krita = help.showStylusHelpNotification(L"krita.exe", {});
    ASSERT_TRUE(krita);
    EXPECT_EQ(krita->position, 0);
    EXPECT_EQ(krita->screenIndex, 0);
    EXPECT_EQ(krita->text, "We notice you are using Ivra Display with Krita for the first time.  Would you like to view a "
                           "guide to ensure your Ivra Stylus is set up properly?");
    EXPECT_EQ(krita->checkboxSettingKey, "shownKritaStylusHelpNotification");
    EXPECT_TRUE(krita->showCheckbox && krita->yesNoWithHelp && krita->framed);
    EXPECT_EQ(krita->helpUrl, "https://" IVRA_TEST_WEB_SITE "/help-center/ivra-windows-stylus-guide-for-krita");
    auto zbrush = help.showStylusHelpNotification(L"ZBrush.exe", {true, 2});
    EXPECT_EQ(zbrush->position, 2);
    EXPECT_EQ(zbrush->screenIndex, 2);
    photoshopFix = false;
    EXPECT_EQ(help.showStylusHelpNotification(L"Photoshop.exe", {}), std::nullopt);
    EXPECT_EQ(m_controller.events, (std::vector<std::wstring>{L"Showing Stylus Help Notification: krita.exe",
                                                              L"Showing Stylus Help Notification: ZBrush.exe"}));
    const IvraNotice driver = help.showDisplayDriverNotFoundDialog();
    EXPECT_EQ(driver.title, "Ivra Display Error");
    EXPECT_FALSE(driver.showCheckbox || driver.yesNoWithHelp);
    const IvraNotice dxgi = help.showUnableToStartDXGINotification();
    EXPECT_TRUE(dxgi.yesNoWithHelp);
    EXPECT_TRUE(dxgi.helpUrl.endsWith("/help-center/mirror-pc-with-multiple-gpus-help-guide"));
    EXPECT_EQ(help.showGPUDriverOutdatedDialog("old driver 1.2"), "old driver 1.2");
    const auto pending = IvraStylusHelp::PendingApplications([](const char* key) {
        return std::string(key) == "shownKritaStylusHelpNotification";
    });
    EXPECT_EQ(pending, (std::vector<std::wstring>{L"Photoshop.exe", L"ZBrush.exe", L"CLIPStudioPaint.exe", L"drawpile.exe"}));
}

// ---- system information ----------------------------------------------------------------------------------

TEST(SysInfoHelpers, ArchitectureAdaptersAndProcesses) {
    EXPECT_EQ(IvraSystemInfo::ArchitectureText(true, 0x8664), "x64");
    EXPECT_EQ(IvraSystemInfo::ArchitectureText(true, 0xAA64), "ARM64");
    EXPECT_EQ(IvraSystemInfo::ArchitectureText(true, 0x1C4), "Unknown 452");
    EXPECT_EQ(IvraSystemInfo::ArchitectureText(false, 0), "Unknown");
    Platform::gfx::AdapterDesc a;
    a.Description = L"Software Adapter";
    a.DeviceId = 140;
    a.Revision = 3;
    a.DedicatedVideoMemory = 256ull * 1048576;
    EXPECT_EQ(IvraSystemInfo::AdapterPropertyText(a), "Software Adapter-(140:3) memory=256 MB");
    std::map<std::string, std::string> props;
    IvraSystemInfo::ReportSystemInfo({a}, [&](const std::string& n, const std::string& v) { props[n] = v; });
    EXPECT_EQ(props["GPU Adapter [0]"], "Software Adapter-(140:3) memory=256 MB");
    EXPECT_TRUE(props["Hyperthreading Enabled"] == "Yes" || props["Hyperthreading Enabled"] == "No");
    EXPECT_FALSE(props["Total Physical Memory"].empty());
    IvraSystemInfo::CollectSystemArch([&](const std::string& n, const std::string& v) { props[n] = v; });
    EXPECT_FALSE(props["Architecture"].empty());

    // A program of a name no other process has: absent, then seen while it runs (case and a Windows-style
    // ending do not matter), then gone once it ended.
    char folder[] = "/tmp/ivra-probe-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string name = "ivp" + std::to_string(getpid());
    const std::string program = std::string(folder) + "/" + name;
    std::filesystem::copy_file("/bin/sleep", program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    std::wstring wide(name.begin(), name.end());
    EXPECT_FALSE(IvraSystemInfo::IsProcessRunning(wide));
    const pid_t child = fork();
    if (child == 0) {
        execl(program.c_str(), name.c_str(), "30", nullptr);
        _exit(1);
    }
    std::wstring shouted = L"IVP" + wide.substr(3) + L".exe";
    bool seen = false;
    for (int i = 0; i < 500 && !seen; ++i) {
        seen = IvraSystemInfo::IsProcessRunning(shouted);
        if (!seen) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(seen);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_FALSE(IvraSystemInfo::IsProcessRunning(wide));
    std::filesystem::remove_all(folder);
}

}  // namespace
