// The help and support links of the real program: clicking "FAQ/Help Desk" and "Email Us" in the main
// window's navigation pane (signed out, as a first-time user finds them) opens the help centre and the
// support mail through the desktop's opener, which here is a BROWSER script that records what it is given.
#include <gtest/gtest.h>

#include "Subsystems/utility/IvraSettingsStore.h"
#include "Subsystems/IvraVideo/tests/x11_capture_support.h"
#include "tests/program_e2e/x_window_support.h"
#include "tests/program_test_support.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;
using program_test::ReadFile;
using program_test::WaitUntil;

namespace {

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream s(text);
    std::string line;
    while (std::getline(s, line))
        if (!line.empty()) out.push_back(line);
    return out;
}

// A click of the left button at a point of the screen.
void Click(const std::string& display, int x, int y) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return;
    XTestFakeMotionEvent(d, DefaultScreen(d), x, y, CurrentTime);
    XSync(d, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XSync(d, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);
    XCloseDisplay(d);
}

TEST(SupportLinks, HelpDeskAndEmailUsOpenTheHelpCentreAndTheSupportMail) {
    ivra_capture_test::PrivateXServer x(1920, 1080, {"-dpi", "96"});
    if (x.Name().empty()) GTEST_SKIP() << "Xvfb could not start";
    program_test::TempFolder dir("ivra-e2e-links");
    const std::string d = dir.Path();
    for (const char* sub : {"root/AppData/Roaming/ivra", "rt", "tmp", "home", "data", "config"}) {
        ASSERT_TRUE(fs::create_directories(d + "/" + sub));
    }
    for (const char* sub : {"root", "rt", "tmp", "home", "data", "config"}) chmod((d + "/" + sub).c_str(), 0700);
    std::ofstream(d + "/root/AppData/Roaming/ivra/ivra.ini") << "[General]\nOkayToSendAnalytics=0\n";
    // The browser (and the mail program, which xdg-email hands to it) records every link, one a line.
    const std::string opened = d + "/opened.txt", browser = d + "/browser.sh";
    std::ofstream(browser) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened << "'\n";
    chmod(browser.c_str(), 0700);
    const std::vector<std::string> env = {
        "DISPLAY=" + x.Name(), "IVRA_ROOT=" + d + "/root", "IVRA_RUNTIME_DIR=" + d + "/rt", "XDG_RUNTIME_DIR=" + d + "/rt",
        "TMPDIR=" + d + "/tmp", "HOME=" + d + "/home", "XDG_DATA_HOME=" + d + "/data", "XDG_DATA_DIRS=" + d + "/data",
        "XDG_CONFIG_HOME=" + d + "/config", "XDG_CONFIG_DIRS=" + d + "/config", "XDG_CURRENT_DESKTOP=", "DESKTOP_SESSION=",
        "KDE_FULL_SESSION=", "GNOME_DESKTOP_SESSION_ID=", "BROWSER=" + browser, "DBUS_SESSION_BUS_ADDRESS=disabled:",
        "QT_QPA_PLATFORM=xcb", "LIBGL_ALWAYS_SOFTWARE=1", "LANGUAGE=", "LC_ALL=", "LC_MESSAGES=", "LANG=C.UTF-8",
        "IVRA_DISABLE_LISTEN_LOOP=1"};
    const pid_t ivra = program_test::StartProgram(IVRA_PROGRAM_PATH, {IVRA_PROGRAM_PATH, "/SHOW"}, env, d + "/out.txt");
    ASSERT_GT(ivra, 0);
    program_test::TopWindow main;
    ASSERT_TRUE(WaitUntil([&] {
        main = program_test::FindTopWindow(x.Name(), "Ivra Display");
        return main.id && main.width == 940 && main.height == 610;
    }, 60000)) << ReadFile(d + "/tmp/ivra.log");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the first frame drawn

    // The pane's two links near the foot of the window: Settings, FAQ/Help Desk, Email Us, then Quit Ivra (there
    // is no tray on this display).
    Click(x.Name(), main.x + 90, main.y + 457);
    EXPECT_TRUE(WaitUntil([&] { return Lines(ReadFile(opened)).size() >= 1; }, 15000)) << ReadFile(d + "/tmp/ivra.log");
    Click(x.Name(), main.x + 75, main.y + 507);
    EXPECT_TRUE(WaitUntil([&] { return Lines(ReadFile(opened)).size() >= 2; }, 15000)) << ReadFile(d + "/tmp/ivra.log");

    kill(ivra, SIGTERM);
    EXPECT_EQ(program_test::FinishProgram(ivra, 30000), 0);
    const std::vector<std::string> links = Lines(ReadFile(opened));
    ASSERT_EQ(links.size(), 2u) << ReadFile(opened);
    EXPECT_EQ(links[0], "https://" IVRA_TEST_WEB_SITE "/help");
    const std::string mail = links[1];
    EXPECT_EQ(mail.rfind("mailto:", 0), 0u) << mail;
    EXPECT_NE(mail.find("support%40ivradisplay.com"), std::string::npos) << mail;
    EXPECT_NE(mail.find("subject=Windows%20Question%20-%20"), std::string::npos) << mail;
    EXPECT_NE(mail.find("I%20have%20a%20question%20about%20Ivra."), std::string::npos) << mail;
    EXPECT_NE(mail.find("Ivra%20statistics%20%3A%20session%20count%201"), std::string::npos) << mail;
}

}  // namespace
