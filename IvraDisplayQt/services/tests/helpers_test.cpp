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
    EXPECT_TRUE(m_controller.messages.empty());
    EXPECT_EQ(h.handleAndroidInstallDriver("USB\\VID_046D&PID_C077\\1-4"), R::InstallFailed);
    EXPECT_EQ(m_controller.messages.size(), 1u) << "a failed installer is told to the user";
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
    // No tablet database and no devices: the notices do not depend on the machine's tablets.
    const std::string none = m_root + "/no-such-folder";
    IvraStylusHelp help(m_controller, [&] { return photoshopFix; }, IvraPenTablets({none, none, none}));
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

// ---- pen tablets: the tablet database against the kernel's devices ---------------------------------------

namespace fs = std::filesystem;

const char* const kIntuosFile = R"(# Wacom
# Intuos Pro 2 M
[Device]
Name=Wacom Intuos Pro M
ModelName=PTH-660
DeviceMatch=usb:056a:0357;bluetooth:056a:0360;
Styli=@intuos5;
[Features]
Stylus=true
Touch=true
Buttons=9
[Buttons]
Left=A;B;C;D;E;F;G;H;I
)";

// A fake tablet database and sysfs tree under the test's folder.
class PenTablets : public ServicesTest {
public:  // the case table arranges its trees through these
    void SetUp() override {
        ServicesTest::SetUp();
        m_paths = {m_root + "/libwacom", m_root + "/sys/bus/usb/devices", m_root + "/sys/class/input"};
        Reset();
    }
    // The database with one tablet file, and no devices.
    void Reset() {
        fs::remove_all(m_root + "/sys");
        fs::remove_all(m_paths.database);
        fs::create_directories(m_paths.database);
        fs::create_directories(m_paths.usbDevices);
        fs::create_directories(m_paths.inputDevices);
        WriteFile(m_paths.database + "/intuos-pro-2-m.tablet", kIntuosFile);
    }
    static void WriteFile(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    // Binds a device folder to a driver the way sysfs shows it: a "driver" link into the drivers folder.
    void Bind(const fs::path& device, const std::string& driver) {
        const fs::path target = m_root + "/sys/bus/drivers/" + driver;
        fs::create_directories(target);
        fs::create_directory_symlink(target, device / "driver");
    }
    // A USB device with one HID interface; hidDriver empty: nothing has the HID device.
    void AddUsb(const std::string& port, const std::string& vendor, const std::string& product, const std::string& hidDriver) {
        const fs::path dev = fs::path(m_paths.usbDevices) / port;
        WriteFile(dev / "idVendor", vendor + "\n");
        WriteFile(dev / "idProduct", product + "\n");
        const fs::path iface = dev / (port + ":1.0");
        fs::create_directories(iface);
        Bind(iface, "usbhid");
        const fs::path hid = iface / ("0003:" + vendor + ":" + product + ".0001");
        fs::create_directories(hid);
        if (!hidDriver.empty()) Bind(hid, hidDriver);
    }
    void AddInput(const std::string& node, const std::string& bustype, const std::string& vendor, const std::string& product,
                  const std::string& name, const std::string& driver) {
        const fs::path in = fs::path(m_paths.inputDevices) / node;
        WriteFile(in / "id" / "bustype", bustype + "\n");
        WriteFile(in / "id" / "vendor", vendor + "\n");
        WriteFile(in / "id" / "product", product + "\n");
        WriteFile(in / "name", name + "\n");
        fs::create_directories(in / "device");
        if (!driver.empty()) Bind(in / "device", driver);
    }
    IvraPenTablets::Paths m_paths;
};

TEST_F(PenTablets, DevicesMatchedAgainstTheDatabaseDecideTheNotices) {
    const QString baseText = "We notice you are using Ivra Display with Krita for the first time.  Would you like to view "
                                 "a guide to ensure your Ivra Stylus is set up properly?";
    struct Case {
        const char* what;
        std::function<void(PenTablets&)> arrange;
        std::string model;       // of the first connected device; empty: unknown to the database
        std::string driver;      // bound to it
        size_t penTablets;       // known ones with a pen
        bool driverNotice;       // a notice names the missing driver
    };
    const std::vector<Case> cases = {
        {"known tablet, wacom driver bound",
         [](PenTablets& t) { t.AddUsb("1-1", "056a", "0357", "wacom"); }, "Wacom Intuos Pro M", "wacom", 1, false},
        {"known tablet, only the USB HID transport bound",
         [](PenTablets& t) { t.AddUsb("1-1", "056a", "0357", ""); }, "Wacom Intuos Pro M", "", 1, true},
        {"known tablet over Bluetooth, its input device bound",
         [](PenTablets& t) { t.AddInput("input7", "0005", "056a", "0360", "Wacom Intuos Pro M Pen", "wacom"); },
         "Wacom Intuos Pro M", "wacom", 1, false},
        {"unknown device without a driver",
         [](PenTablets& t) { t.AddUsb("2-1", "1234", "5678", ""); }, "", "", 0, false},
        {"garbled file for the connected tablet",
         [](PenTablets& t) {
             fs::remove(t.m_paths.database + "/intuos-pro-2-m.tablet");
             WriteFile(t.m_paths.database + "/broken.tablet",
                       std::string("[Device]\nName=Broken\nDeviceMatch=usb:056a:0357\n\x01\x02 noise\n"));
             t.AddUsb("1-1", "056a", "0357", "");
         },
         "", "", 0, false},
        {"oversized file for the connected tablet",
         [](PenTablets& t) {
             fs::remove(t.m_paths.database + "/intuos-pro-2-m.tablet");
             WriteFile(t.m_paths.database + "/huge.tablet",
                       std::string(kIntuosFile) + std::string(IvraPenTablets::kMaxDatabaseFileBytes, '#'));
             t.AddUsb("1-1", "056a", "0357", "");
         },
         "", "", 0, false},
        {"no database folder",
         [](PenTablets& t) {
             fs::remove_all(t.m_paths.database);
             t.AddUsb("1-1", "056a", "0357", "");
         },
         "", "", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        c.arrange(*this);
        const IvraPenTablets tablets(m_paths);
        const auto connected = tablets.Connected();
        ASSERT_EQ(connected.size(), 1u);
        EXPECT_EQ(connected[0].modelName, c.model);
        EXPECT_EQ(connected[0].driver, c.driver);
        EXPECT_EQ(tablets.ConnectedPenTablets().size(), c.penTablets);

        IvraStylusHelp help(m_controller, [] { return true; }, tablets);
        const auto notice = help.showPenTabletDriverNotice();
        const auto offer = help.showStylusHelpNotification(L"krita.exe", {});
        ASSERT_TRUE(offer);
        EXPECT_EQ(notice.has_value(), c.driverNotice);
        if (c.driverNotice) {
            EXPECT_TRUE(notice->text.contains("Wacom Intuos Pro M")) << notice->text.toStdString();
            EXPECT_TRUE(notice->text.contains("kernel's wacom driver")) << notice->text.toStdString();
            EXPECT_TRUE(offer->text.startsWith(baseText));
            EXPECT_TRUE(offer->text.contains("Your Wacom Intuos Pro M is connected, but the kernel's wacom driver"))
                << offer->text.toStdString();
        } else {
            EXPECT_EQ(offer->text, baseText) << "the offer stays as it is while no known tablet lacks its driver";
        }
    }
}

TEST_F(PenTablets, DatabaseFilesAreReadWithinBoundsAndGarbledOnesSkipped) {
    WriteFile(m_paths.database + "/old-form.tablet", "[Device]\nName=Old Form\nDeviceMatch=usb|056a|00b9;usb|056a:00ba\n");
    WriteFile(m_paths.database + "/generic.tablet", "[Device]\nName=Generic\nDeviceMatch=generic\n");
    WriteFile(m_paths.database + "/no-name.tablet", "[Device]\nDeviceMatch=usb:056a:0001\n");
    const char binary[] = "[Device]\nName=X\0Y\nDeviceMatch=usb:056a:0002\n";
    WriteFile(m_paths.database + "/binary.tablet", std::string(binary, sizeof binary - 1));
    WriteFile(m_paths.database + "/notes.txt", "[Device]\nName=Not A Tablet File\nDeviceMatch=usb:056a:0003\n");
    fs::create_directories(m_paths.database + "/folder.tablet");
    const auto models = IvraPenTablets(m_paths).Models();
    std::vector<std::string> names;
    for (const auto& m : models) names.push_back(m.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Wacom Intuos Pro M", "Old Form"}));
    ASSERT_EQ(models.size(), 2u);
    EXPECT_TRUE(models[0].stylus && models[0].touch);
    ASSERT_EQ(models[0].matches.size(), 2u);
    EXPECT_EQ(models[0].matches[1].bus, "bluetooth");
    EXPECT_EQ(models[0].matches[1].product, 0x0360);
    ASSERT_EQ(models[1].matches.size(), 2u) << "both separators of the match list are understood";
    EXPECT_EQ(models[1].matches[1].product, 0x00ba);
    EXPECT_FALSE(models[1].stylus) << "a pen is only assumed where the file says so";

    struct Parse { const char* text; bool ok; };
    for (const Parse& p : std::vector<Parse>{
             {"[Device]\nName=A\nDeviceMatch=i2c:04f3:29f5\n", true},
             {"[Device]\nName=A\nDeviceMatch=i2c:004f3:23db\n", true},      // a leading zero too many
             {"Name=A\nDeviceMatch=usb:056a:0357\n", false},                  // no section
             {"[Device\nName=A\nDeviceMatch=usb:056a:0357\n", false},         // broken section
             {"[Device]\nName=A\nDeviceMatch=usb:056a:12345\n", false},       // product out of range
             {"[Device]\nName=A\nDeviceMatch=usb:zz:0357\n", false},          // not hex
             {"", false},
         }) {
        EXPECT_EQ(IvraPenTablets::ParseModel(p.text).has_value(), p.ok) << p.text;
    }
}

TEST_F(PenTablets, NoMoreThanTheFileLimitIsRead) {
    fs::remove_all(m_paths.database);
    const size_t files = IvraPenTablets::kMaxDatabaseFiles + 10;
    for (size_t i = 0; i < files; ++i) {
        char name[32];
        snprintf(name, sizeof name, "/t%05zu.tablet", i);
        WriteFile(m_paths.database + name, "[Device]\nName=T\nDeviceMatch=usb:1234:0001\n");
    }
    EXPECT_EQ(IvraPenTablets(m_paths).Models().size(), IvraPenTablets::kMaxDatabaseFiles);
}

TEST_F(PenTablets, DevicesSeenTwiceAreOneAndOtherBusesAreLeftOut) {
    AddUsb("1-1", "056a", "0357", "wacom");
    AddInput("input3", "0003", "056a", "0357", "Wacom Intuos Pro M Pen", "wacom");
    AddInput("input4", "0003", "056a", "0357", "Wacom Intuos Pro M Pad", "wacom");
    AddInput("input5", "0011", "0001", "0001", "AT Translated Set 2 keyboard", "atkbd");  // i8042: not a tablet bus
    AddInput("event3", "0003", "056a", "0357", "not an input device folder", "");
    WriteFile(fs::path(m_paths.usbDevices) / "usb1" / "idVendor", "1d6b\n");  // a hub without product id
    const auto connected = IvraPenTablets(m_paths).Connected();
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_EQ(connected[0].kernelName, "Wacom Intuos Pro M Pen");
    EXPECT_EQ(connected[0].driver, "wacom");
    EXPECT_EQ(IvraPenTablets::DriverFor(0x056a), "wacom");
    EXPECT_EQ(IvraPenTablets::DriverFor(0x256c), "hid-generic");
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
