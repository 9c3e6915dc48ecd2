// The helper dialogs of the real program on a private X server: the Apple service's dialog when the USB
// multiplexer the program uses does not answer (signed in at the test account service), and Ctrl+Shift+D
// writing the diagnostics report with its progress dialog and telling the user where the report went.
#include <gtest/gtest.h>

#include "Subsystems/utility/IvraPasswordHash.h"
#include "tests/program_e2e/ivra_pair_launch.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;
using program_test::ReadFile;
using program_test::WaitUntil;

namespace {

class Helpers : public ::testing::Test {
protected:
    void SetUp() override {
        m_x = std::make_unique<ivra_capture_test::PrivateXServer>(1920, 1080, std::vector<std::string>{"-dpi", "96"});
        if (m_x->Name().empty()) GTEST_SKIP() << "Xvfb could not start";
        m_dir = std::make_unique<program_test::TempFolder>("ivra-e2e-helpers");
        const std::string d = m_dir->Path();
        for (const char* sub : {"root/AppData/Roaming/ivra", "rt", "tmp", "home", "data", "config"})
            ASSERT_TRUE(fs::create_directories(d + "/" + sub));
        for (const char* sub : {"root", "rt", "tmp", "home", "data", "config"}) chmod((d + "/" + sub).c_str(), 0700);
                std::ofstream(d + "/root/AppData/Roaming/ivra/ivra.ini") << "[General]\nOkayToSendAnalytics=0\n";
        m_env = {"DISPLAY=" + m_x->Name(), "IVRA_ROOT=" + d + "/root", "IVRA_RUNTIME_DIR=" + d + "/rt",
                 "XDG_RUNTIME_DIR=" + d + "/rt", "TMPDIR=" + d + "/tmp", "HOME=" + d + "/home",
                 "XDG_DATA_HOME=" + d + "/data", "XDG_CONFIG_HOME=" + d + "/config", "BROWSER=/bin/true",
                 "DBUS_SESSION_BUS_ADDRESS=disabled:",
                 "QT_QPA_PLATFORM=xcb", "LIBGL_ALWAYS_SOFTWARE=1", "IVRA_LOG_LEVEL=2", "IVRA_DISABLE_LISTEN_LOOP=1"};
    }
    void TearDown() override {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            if (program_test::FinishProgram(m_pid, 20000) < 0) ADD_FAILURE() << "the program did not end";
        }
    }
    std::string log() const { return ReadFile(m_dir->Path() + "/tmp/ivra.log"); }
    void start() {
        m_pid = program_test::StartProgram(IVRA_PROGRAM_PATH, {IVRA_PROGRAM_PATH, "/SHOW"}, m_env, m_dir->Path() + "/out.txt");
        ASSERT_GT(m_pid, 0);
        ASSERT_TRUE(WaitUntil([&] {
            m_main = program_test::FindTopWindow(m_x->Name(), "Ivra Display");
            return m_main.id && m_main.width == 940 && m_main.height == 610;
        }, 60000)) << log();
    }

    std::unique_ptr<ivra_capture_test::PrivateXServer> m_x;
    std::unique_ptr<program_test::TempFolder> m_dir;
    std::vector<std::string> m_env;
    program_test::TopWindow m_main;
    pid_t m_pid = -1;
};

// The device listener checks the Apple service while the user is signed in: a multiplexer that does not
// answer (and no usbmuxd on the system bus to ask) shows the dialog, once.
TEST(AppleServiceHelper, AMultiplexerThatDoesNotAnswerShowsTheAppleServiceDialog) {
    program_test::TempFolder folder("ivra-e2e-amds");
    ivra_pair::Pc pc("pc", folder.Path(), 1920, 1080);
    if (!pc.hasDisplay()) GTEST_SKIP() << "Xvfb could not start";
    std::string cert, key;
    ASSERT_TRUE(IvraTestPeer::MakeSelfSignedCertificate(folder.Path(), &cert, &key));
    IvraTestPeer::TestAccountService service;
    service.SetAccount(ivra_pair::kEmail, HashAccountPassword(ivra_pair::kPassword));
    ASSERT_TRUE(service.Start(cert, key));
    pc.storeSignIn(service.BaseUrl(), cert, false);
    pc.store({{"UsbMuxAddress", "127.0.0.1:1"}, {"ignoreAMDSMissing", "false"}, {"ignoreAMDSStopped", "false"}});
    pc.addEnvironment("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + pc.dir() + "/run/no-bus");
    pc.start();
    const char* title = "Ivra cannot detect Apple devices via USB";
    EXPECT_TRUE(WaitUntil([&] { return program_test::FindTopWindow(pc.display(), title).id != 0; }, 60000)) << pc.log();
    EXPECT_TRUE(pc.logHas("Enable UI warning about", 10000));  // stopped, or not installed
    EXPECT_EQ(pc.stop(), 0);
}

TEST_F(Helpers, CtrlShiftDWritesTheDiagnosticsReportAndSaysWhere) {
    start();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the window takes keys once drawn
    Display* d = XOpenDisplay(m_x->Name().c_str());
    ASSERT_NE(d, nullptr);
    XSetInputFocus(d, m_main.id, RevertToParent, CurrentTime);
    XSync(d, False);
    const KeyCode control = XKeysymToKeycode(d, XK_Control_L), shift = XKeysymToKeycode(d, XK_Shift_L),
                  key = XKeysymToKeycode(d, XK_d);
    for (auto [code, down] : std::vector<std::pair<KeyCode, bool>>{
             {control, true}, {shift, true}, {key, true}, {key, false}, {shift, false}, {control, false}}) {
        XTestFakeKeyEvent(d, code, down, CurrentTime);
        XSync(d, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    XCloseDisplay(d);
    // The report lands in the user's folder; the program then tells where (a box of its own).
    std::string report;
    ASSERT_TRUE(WaitUntil([&] {
        for (const auto& e : fs::recursive_directory_iterator(m_dir->Path() + "/home"))
            if (e.path().filename().string().rfind("Ivra Display diagnostics ", 0) == 0) report = e.path().string();
        return !report.empty();
    }, 60000)) << log().substr(log().size() > 3000 ? log().size() - 3000 : 0);
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(report).find("System Information") != std::string::npos; }, 10000));
    Window box = 0;
    EXPECT_TRUE(WaitUntil([&] { return (box = program_test::OtherTopWindow(m_x->Name(), "Ivra Display", m_main.id)) != 0; }, 10000))
        << "no box tells where the report went";
    if (box) program_test::PressKeys(m_x->Name(), box, {XK_Return});
    EXPECT_TRUE(WaitUntil([&] { return program_test::OtherTopWindow(m_x->Name(), "Ivra Display", m_main.id) == 0; }, 10000));
    kill(m_pid, SIGTERM);
    EXPECT_EQ(program_test::FinishProgram(m_pid, 20000), 0);
    m_pid = -1;
    EXPECT_NE(log().find("Diagnostics report written to:  " + report), std::string::npos);
}

}  // namespace
