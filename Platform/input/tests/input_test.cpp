#include "Platform/input/input.h"

#include "Platform/display/display.h"
#include "Platform/input/tests/input_test_support.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#undef None
#undef Bool

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>
#include <map>
#include <memory>
#include <string>

namespace pi = Platform::input;
using input_test::MouseMove;

namespace {

class InputTest : public input_test::XInputTest {
protected:
    void TearDown() override {
        pi::BlockLocalInput(false);
        XInputTest::TearDown();
    }
    void Pointer(int& x, int& y) {
        Window root, child;
        int wx, wy;
        unsigned mask;
        XQueryPointer(m_display, DefaultRootWindow(m_display), &root, &child, &x, &y, &wx, &wy, &mask);
    }
    // Enabled state of every slave device: name -> enabled.
    std::map<std::string, bool> Devices() {
        std::map<std::string, bool> out;
        int n = 0;
        XIDeviceInfo* devices = XIQueryDevice(m_display, XIAllDevices, &n);
        for (int i = 0; i < n; ++i) {
            if (devices[i].use == XISlavePointer || devices[i].use == XISlaveKeyboard ||
                devices[i].use == XIFloatingSlave) {
                out[devices[i].name] = devices[i].enabled;
            }
        }
        XIFreeDeviceInfo(devices);
        return out;
    }
};

TEST_F(InputTest, InjectionMovesThePointerAndTypes) {
    const pi::Input moves[] = {MouseMove(0, 0), MouseMove(65535 / 2, 65535 / 4)};
    EXPECT_EQ(pi::SendInput(2, moves, sizeof(pi::Input)), 2u);
    int x = 0, y = 0;
    Pointer(x, y);
    const int w = DisplayWidth(m_display, DefaultScreen(m_display));
    EXPECT_NEAR(x, (w - 1) / 2, 1);
    EXPECT_EQ(pi::SendInput(1, moves, 3), 0u);  // wrong record size

    pi::Input keys[2];
    keys[0].type = keys[1].type = pi::kInputKeyboard;
    keys[0].ki.vk = keys[1].ki.vk = 'A';
    keys[1].ki.flags = pi::kKeyUp;
    EXPECT_EQ(pi::SendInput(2, keys, sizeof(pi::Input)), 2u);
    keys[0].ki.vk = 0xFF;  // no key
    EXPECT_EQ(pi::SendInput(1, keys, sizeof(pi::Input)), 0u);

    const pi::TouchContact touch{0, pi::kPointerFlagDown | pi::kPointerFlagInContact, 10, 20, 512};
    EXPECT_TRUE(pi::InjectTouch(1, &touch));
    const pi::TouchContact up{0, pi::kPointerFlagUp, 10, 20, 0};
    EXPECT_TRUE(pi::InjectTouch(1, &up));
    Pointer(x, y);
    EXPECT_EQ(x, 10);
    EXPECT_EQ(y, 20);
}

TEST_F(InputTest, BlockingDisablesLocalDevicesButNotInjection) {
    ASSERT_TRUE(pi::BlockLocalInput(true));
    EXPECT_TRUE(pi::IsLocalInputBlocked());
    bool sawLocal = false;
    for (const auto& [name, enabled] : Devices()) {
        if (name.find("XTEST") != std::string::npos) {
            EXPECT_TRUE(enabled) << name;
        } else {
            EXPECT_FALSE(enabled) << name;
            sawLocal = true;
        }
    }
    EXPECT_TRUE(sawLocal);
    const pi::Input move = MouseMove(0, 0);
    EXPECT_EQ(pi::SendInput(1, &move, sizeof(pi::Input)), 1u);
    int x = -1, y = -1;
    Pointer(x, y);
    EXPECT_EQ(x, 0);

    ASSERT_TRUE(pi::BlockLocalInput(false));
    EXPECT_FALSE(pi::IsLocalInputBlocked());
    for (const auto& [name, enabled] : Devices()) EXPECT_TRUE(enabled) << name;
}

// A process that ends while it blocks local input gives it back on its way out, however it ends. The child is
// this test program started again with a marker in its environment: it blocks, reports on its standard
// output, then returns from main, crashes, or waits to be killed.
const int s_childExitCode = [] {
    const char* mode = std::getenv("IVRA_INPUT_TEST_BLOCK_AND");
    if (!mode) return 0;
    if (!pi::BlockLocalInput(true) || !pi::IsLocalInputBlocked()) std::_Exit(3);
    if (write(1, "B", 1) != 1) std::_Exit(4);
    if (std::strcmp(mode, "crash") == 0) std::abort();
    if (std::strcmp(mode, "segv") == 0) raise(SIGSEGV);
    if (std::strcmp(mode, "wait") == 0) {
        for (;;) pause();
    }
    std::exit(0);
}();

class InputEndTest : public InputTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(InputEndTest, ProgramEndUnblocks) {
    const std::string mode = GetParam();
    int out = -1;
    const pid_t pid = input_test::SpawnSelf("IVRA_INPUT_TEST_BLOCK_AND=" + mode, &out);
    ASSERT_GT(pid, 0) << "the child did not start";
    char c = 0;
    ASSERT_EQ(read(out, &c, 1), 1) << "the child could not block input";
    close(out);
    if (mode == "wait") {
        bool sawDisabled = false;
        for (const auto& [name, enabled] : Devices()) sawDisabled |= !enabled;
        EXPECT_TRUE(sawDisabled);
        kill(pid, SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (mode == "exit") {
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    } else {
        EXPECT_TRUE(WIFSIGNALED(status));
    }
    // The guard works after its owner is gone: wait (generously) until every device is enabled again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto allEnabled = [&] {
        for (const auto& [name, enabled] : Devices()) {
            if (!enabled) return false;
        }
        return true;
    };
    while (!allEnabled() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (const auto& [name, enabled] : Devices()) EXPECT_TRUE(enabled) << name << " after " << mode;
}

INSTANTIATE_TEST_SUITE_P(Ends, InputEndTest, ::testing::Values("exit", "crash", "segv", "wait"));

TEST(InputDesktopTest, SwitchesAreAnnouncedAndThreadsAttach) {
    EXPECT_EQ(pi::InputDesktopName(), L"Default");
    int calls = 0;
    const int id = pi::AddDesktopSwitchListener([&] { ++calls; });
    pi::SwitchInputDesktop(L"Winlogon");
    EXPECT_EQ(pi::InputDesktopName(), L"Winlogon");
    pi::SwitchInputDesktop(L"Default");
    pi::RemoveDesktopSwitchListener(id);
    pi::SwitchInputDesktop(L"Default");
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(pi::ThreadDesktop(), L"");
    EXPECT_TRUE(pi::SetThreadDesktop(L"Default"));
    EXPECT_EQ(pi::ThreadDesktop(), L"Default");
    EXPECT_FALSE(pi::SetThreadDesktop(L""));
}

}  // namespace
