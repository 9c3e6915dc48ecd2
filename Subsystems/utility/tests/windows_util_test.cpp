#include "Subsystems/utility/Ivra_WindowsUtil.h"
#include "Platform/input/input.h"

#include "Platform/paths/paths.h"
#include "Platform/process/process.h"
#include "Platform/registry/registry.h"
#include "Subsystems/utility/Ivra_Registry.h"
#include "Subsystems/utility/Ivra_Text.h"
#include "Subsystems/utility/tests/system_fixture.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <csignal>
#include <pwd.h>
#include <sys/stat.h>

using namespace Ivra::Utility;
namespace W = Ivra::Utility::Ivra_WindowsUtil;

namespace {

class WindowsUtilTest : public SystemFixture {
protected:
    void SetUp() override {
        SystemFixture::SetUp();
        setenv("XDG_CONFIG_HOME", (m_dir + "/config").c_str(), 1);
        unsetenv("XDG_CURRENT_DESKTOP");
    }
    void TearDown() override {
        for (pid_t pid : m_children) {
            kill(pid, SIGKILL);
            Platform::process::WaitForExit(pid, 10000);
        }
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("XDG_CURRENT_DESKTOP");
        SystemFixture::TearDown();
    }
    // A copy of sleep under the given file name, running.
    pid_t StartProbe(const std::string& folder, const std::string& name) {
        std::filesystem::create_directories(folder);
        const std::string path = folder + "/" + name;
        std::filesystem::copy_file("/bin/sleep", path, std::filesystem::copy_options::overwrite_existing);
        const pid_t pid = Platform::process::Spawn(path, {name, "30"});
        if (pid > 0) m_children.push_back(pid);
        return pid;
    }
    static void MakePolicyKeys() {
        Platform::registry::CreateKey(Platform::registry::Root::LocalMachine, W::kPolicyKey);
        Platform::registry::CreateKey(Platform::registry::Root::LocalMachine, W::kPolicyKey32);
    }
    static std::vector<uint8_t> Approval() {
        std::vector<uint8_t> data;
        GetBinaryRegValue(HKEY_CURRENT_USER, W::kStartupApprovedRunKey, W::kOpenAtLoginValueName, data);
        return data;
    }
    std::vector<pid_t> m_children;
};

}  // namespace

TEST_F(WindowsUtilTest, ProcessesMatchByExactNameAndPathPart) {
    const std::string folder = m_dir + "/Program Files/Probe";
    ASSERT_GT(StartProbe(folder, "IvraProbe.exe"), 0);
    const std::vector<std::wstring> names = {L"ivraprobe.exe", L"NoSuch.exe", L"IvraProbe.exe"};
    EXPECT_EQ(DoesProcessExists(names), 2);
    const std::vector<std::wstring> matching = {L"", L"", L"Program Files/Probe"};
    EXPECT_EQ(DoesProcessExists(names, &matching), 2);
    const std::vector<std::wstring> other = {L"", L"", L"program files/probe"};
    EXPECT_EQ(DoesProcessExists(names, &other), -1);

    EXPECT_TRUE(W::IsProcessRunning(L"IvraProbe.exe", L""));
    EXPECT_TRUE(W::IsProcessRunning(L"IvraProbe.exe", L"/Probe/IvraProbe"));
    EXPECT_FALSE(W::IsProcessRunning(L"IvraProbe.exe", L"Windows\\System32"));
    EXPECT_FALSE(W::IsProcessRunning(L"IVRAPROBE.EXE", L""));
    EXPECT_FALSE(W::IsSecureDesktopProcessRunning());
}

TEST_F(WindowsUtilTest, PathPartTestGoesOnWithLaterProcessesOfTheSameName) {
    ASSERT_GT(StartProbe(m_dir + "/first", "IvraTwin"), 0);
    ASSERT_GT(StartProbe(m_dir + "/second", "IvraTwin"), 0);
    const std::vector<std::wstring> names = {L"IvraTwin"};
    const std::vector<std::wstring> second = {L"/second/"};
    const std::vector<std::wstring> first = {L"/first/"};
    EXPECT_EQ(DoesProcessExists(names, &second), 0);
    EXPECT_EQ(DoesProcessExists(names, &first), 0);
}

TEST_F(WindowsUtilTest, InstallPathAndRunAsService) {
    EXPECT_TRUE(W::GetInstallPath().empty());
    EXPECT_FALSE(W::SetRunAsService(true));  // the key must exist
    MakePolicyKeys();
    ASSERT_EQ(SetStringRegValue(HKEY_LOCAL_MACHINE, W::kPolicyKey32, L"Path", L"/opt/ivra32/"), 0);
    EXPECT_EQ(W::GetInstallPath(), L"/opt/ivra32/");
    ASSERT_EQ(SetStringRegValue(HKEY_LOCAL_MACHINE, W::kPolicyKey, L"Path64", L"/opt/ivra/"), 0);
    EXPECT_EQ(W::GetInstallPath(), L"/opt/ivra/");

    EXPECT_FALSE(W::IsRunAsService());
    for (uint32_t value : {2u, 0u}) {
        ASSERT_EQ(SetDWORDRegValue(HKEY_LOCAL_MACHINE, W::kPolicyKey, L"RunAsService", value), 0);
        EXPECT_FALSE(W::IsRunAsService()) << value;
    }
    ASSERT_TRUE(W::SetRunAsService(true));
    EXPECT_TRUE(W::IsRunAsService());
    ASSERT_TRUE(W::SetRunAsService(false));
    EXPECT_FALSE(W::IsRunAsService());
}

TEST_F(WindowsUtilTest, OpenAtLoginEntryAndApproval) {
    EXPECT_FALSE(W::IsOpenAtLoginEnabled());
    EXPECT_FALSE(W::SetOpenAtLogin());  // no install folder: nothing written
    EXPECT_FALSE(W::IsOpenAtLoginRegistered());
    EXPECT_FALSE(W::DisableOpenAtLoginApproval());
    EXPECT_FALSE(W::ResetOpenAtLoginApproval());

    MakePolicyKeys();
    ASSERT_EQ(SetStringRegValue(HKEY_LOCAL_MACHINE, W::kPolicyKey, L"Path64", L"/opt/Ivra Display/"), 0);
    ASSERT_TRUE(W::SetOpenAtLogin());
    std::wstring run;
    ASSERT_EQ(GetStringRegValue(HKEY_CURRENT_USER, W::kRunKey, W::kOpenAtLoginValueName, run), 0);
    EXPECT_EQ(run, L"\"/opt/Ivra Display/ivra-launch\"");
    EXPECT_TRUE(W::IsOpenAtLoginRegistered());
    EXPECT_TRUE(W::HasRunValue(L"Ivra Display"));
    EXPECT_TRUE(W::IsOpenAtLoginEnabled());
    // No desktop session and no autostart folder: no autostart entry.
    EXPECT_FALSE(std::filesystem::exists(W::AutostartEntryPath()));

    // Reset without an approval value deletes nothing and succeeds.
    EXPECT_TRUE(W::ResetOpenAtLoginApproval());
    ASSERT_TRUE(W::DisableOpenAtLoginApproval());
    EXPECT_EQ(Approval(), (std::vector<uint8_t>{3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(W::IsOpenAtLoginEnabled());
    // Already disabled: nothing is written.
    const std::vector<uint8_t> seven = {7, 1, 2};
    ASSERT_EQ(SetBinaryRegValue(HKEY_CURRENT_USER, W::kStartupApprovedRunKey, W::kOpenAtLoginValueName, seven), 0);
    EXPECT_FALSE(W::DisableOpenAtLoginApproval());
    EXPECT_EQ(Approval(), seven);

    struct Case {
        std::vector<uint8_t> approval;
        bool enabled;
    } cases[] = {{{3}, false}, {{7, 0}, false}, {{2, 0, 0}, true}, {{6}, true}, {{}, true}};
    for (const Case& c : cases) {
        ASSERT_EQ(SetBinaryRegValue(HKEY_CURRENT_USER, W::kStartupApprovedRunKey, W::kOpenAtLoginValueName, c.approval), 0);
        EXPECT_EQ(W::IsOpenAtLoginEnabled(), c.enabled) << (c.approval.empty() ? -1 : c.approval[0]);
    }

    ASSERT_TRUE(W::ResetOpenAtLoginApproval());
    EXPECT_FALSE(Ivra_Registry::RegValueExists(HKEY_CURRENT_USER, W::kStartupApprovedRunKey, W::kOpenAtLoginValueName));
    EXPECT_TRUE(W::IsOpenAtLoginEnabled());
}

TEST_F(WindowsUtilTest, AutostartEntryFollowsTheApproval) {
    setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
    MakePolicyKeys();
    ASSERT_EQ(SetStringRegValue(HKEY_LOCAL_MACHINE, W::kPolicyKey, L"Path64", L"/opt/a \"b\" $c/"), 0);
    ASSERT_TRUE(W::SetOpenAtLogin());
    const std::string path = W::AutostartEntryPath();
    EXPECT_EQ(path, m_dir + "/config/autostart/ivra-display.desktop");
    auto read = [&] {
        std::ifstream f(path);
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    };
    std::string entry = read();
    EXPECT_NE(entry.find("Exec=\"/opt/a \\\"b\\\" \\$c/ivra-launch\"\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("Hidden=false\n"), std::string::npos);
    ASSERT_TRUE(W::DisableOpenAtLoginApproval());
    entry = read();
    EXPECT_NE(entry.find("Hidden=true\n"), std::string::npos);
    EXPECT_NE(entry.find("Exec=\"/opt/a \\\"b\\\" \\$c/ivra-launch\"\n"), std::string::npos);
    ASSERT_TRUE(W::ResetOpenAtLoginApproval());
    EXPECT_NE(read().find("Hidden=false\n"), std::string::npos);
    // An entry that the desktop's own tools removed comes back when the switch is turned on.
    std::filesystem::remove(path);
    ASSERT_TRUE(W::ResetOpenAtLoginApproval());
    entry = read();
    EXPECT_NE(entry.find("Exec=\"/opt/a \\\"b\\\" \\$c/ivra-launch\"\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("Hidden=false\n"), std::string::npos) << entry;
}

TEST_F(WindowsUtilTest, HardwareAndMemoryFigures) {
    EXPECT_EQ(W::GetCPUVendorString().size(), 12u);
    const std::string brand = W::GetCPUBrandString();
    EXPECT_LE(brand.size(), 48u);
    EXPECT_EQ(brand.find('\0'), std::string::npos);
    uint16_t arch = 0, level = 0, revision = 0;
    uint32_t logical = 0, type = 0;
    ASSERT_TRUE(W::GetProcessorInfo(&arch, &logical, &type, &level, &revision));
    EXPECT_EQ(arch, 9);
    EXPECT_EQ(type, 8664u);
    EXPECT_EQ(logical, static_cast<uint32_t>(sysconf(_SC_NPROCESSORS_ONLN)));

    uint64_t ws = 0, priv = 0, total = 0, used = 0, free = 0;
    W::GetProcessMemoryMB(&ws, &priv);
    W::GetSystemMemoryMB(&total, &used, &free);
    EXPECT_GT(total, 0u);
    EXPECT_LE(used, total);
    EXPECT_EQ(free, total - used);
    EXPECT_LE(ws, total);

    std::vector<std::string> descriptions;
    std::vector<uint32_t> speeds;
    W::GetNetworkInterfaceList(&descriptions, &speeds);
    ASSERT_EQ(descriptions.size(), speeds.size());
    for (size_t i = 0; i < speeds.size(); ++i) {
        EXPECT_EQ(descriptions[i].size(), 256u);
        EXPECT_NE(speeds[i], 0u);
    }
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(W::IsWindows11OrLater());
    // Logged, once for the five calls.
    const std::string log = Log();
    const std::string line = "Could not retrieve Windows OS version information";
    const size_t first = log.find(line);
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(log.find(line, first + 1), std::string::npos);
}

TEST_F(WindowsUtilTest, SubdirectoriesWithoutLinksAndFiles) {
    const std::string base = m_dir + "/tree";
    std::filesystem::create_directories(base + "/alpha");
    std::filesystem::create_directories(base + "/.hidden");
    std::filesystem::create_directories(base + "/beta");
    std::ofstream(base + "/file.txt") << "x";
    std::filesystem::create_directory_symlink(base + "/alpha", base + "/link");
    std::vector<std::wstring> names = {L"stale"};
    W::ListSubdirectories(Utf8ToWide(base + "/*"), &names);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::wstring>{L".hidden", L"alpha", L"beta"}));
    W::ListSubdirectories(Utf8ToWide(m_dir + "/missing/*"), &names);
    EXPECT_TRUE(names.empty());
}

TEST_F(WindowsUtilTest, UserName) {
    const passwd* pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(username(), Utf8ToWide(pw->pw_name));
    EXPECT_EQ(W::GetModulePath(), Utf8ToWide(Platform::paths::ExecutablePath()));
}

// Functions of the display: they need an X server (the test script starts one).
class WindowsUtilDisplayTest : public WindowsUtilTest {
protected:
    void SetUp() override {
        WindowsUtilTest::SetUp();
        m_display = XOpenDisplay(nullptr);
        if (!m_display) GTEST_SKIP() << "no X display";
    }
    void TearDown() override {
        if (m_display) XCloseDisplay(m_display);
        WindowsUtilTest::TearDown();
    }
    Window MakeWindow(bool withPid, bool map) {
        const Window w = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 50, 50, 0, 0, 0);
        if (withPid) {
            const unsigned long pid = static_cast<unsigned long>(getpid());
            XChangeProperty(m_display, w, XInternAtom(m_display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                            PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
        }
        if (map) XMapWindow(m_display, w);
        XSync(m_display, False);
        return w;
    }
    std::string Variant(Window w) {
        Atom type = 0;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(m_display, w, XInternAtom(m_display, "_GTK_THEME_VARIANT", False), 0, 16, False,
                           AnyPropertyType, &type, &format, &n, &after, &data);
        std::string out = data ? std::string(reinterpret_cast<char*>(data), n) : std::string();
        if (data) XFree(data);
        return out;
    }
    Display* m_display = nullptr;
};

TEST_F(WindowsUtilDisplayTest, DarkTitleBarAndVisibility) {
    const Window shown = MakeWindow(true, true);
    const Window hidden = MakeWindow(true, false);
    W::SetDarkTitleBar(shown, true);
    W::SetDarkTitleBar(hidden, true);
    EXPECT_EQ(Variant(shown), "dark");
    EXPECT_EQ(Variant(hidden), "dark");
    XWindowAttributes a;
    ASSERT_TRUE(XGetWindowAttributes(m_display, shown, &a));
    EXPECT_EQ(a.map_state, IsViewable);
    ASSERT_TRUE(XGetWindowAttributes(m_display, hidden, &a));
    EXPECT_EQ(a.map_state, IsUnmapped);
    W::SetDarkTitleBar(shown, false);
    EXPECT_EQ(Variant(shown), "light");
}

TEST_F(WindowsUtilDisplayTest, WindowAccess) {
    EXPECT_TRUE(W::IsWindowAccessible(MakeWindow(true, false)));
    EXPECT_FALSE(W::IsWindowAccessible(MakeWindow(false, false)));
    EXPECT_FALSE(W::IsWindowAccessible(0));
    EXPECT_FALSE(W::IsWindowAccessible(0x7FFFFFF));
    const Window parent = MakeWindow(true, true);
    const Window child = XCreateSimpleWindow(m_display, parent, 0, 0, 5, 5, 0, 0, 0);
    XSync(m_display, False);
    EXPECT_FALSE(W::IsWindowAccessible(child));
}

TEST_F(WindowsUtilDisplayTest, DisplayFigures) {
    EXPECT_GE(GetActiveMonitors(), 1);
    EXPECT_EQ(W::GetInputDesktopName(), L"Default");
    // One source of truth: the input layer's desktop.
    Platform::input::SwitchInputDesktop(L"Winlogon");
    EXPECT_EQ(W::GetInputDesktopName(), L"Winlogon");
    Platform::input::SwitchInputDesktop(L"Default");
    EXPECT_EQ(W::GetInputDesktopName(), L"Default");
    EXPECT_EQ(W::GetUserObjectName(m_display), Utf8ToWide(DisplayString(m_display)));
    EXPECT_TRUE(W::GetUserObjectName(nullptr).empty());
    int major = 0, minor = 0;
    EXPECT_FALSE(GetOpenGLVersion(nullptr, &minor));
    EXPECT_NE(Log().find("Null pointer passed into GetOpenGLVersion, returning false"), std::string::npos);
    ASSERT_TRUE(GetOpenGLVersion(&major, &minor));
    EXPECT_GE(major, 1);
    EXPECT_NE(Log().find("Successfully retrieved OpenGL Version " + std::to_string(major) + "." + std::to_string(minor)),
              std::string::npos);
}
