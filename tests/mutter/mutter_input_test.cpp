// Input in a GNOME Wayland session, against a headless compositor of the test's own: what the layer
// injects reaches a Wayland client on its screen (pointer and buttons at their places, keys through the
// layout and characters by keysym, the wheel, touch contacts, the pen as the pointer), and what it holds
// is released.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <sstream>
#include <thread>

#include "Platform/clipboard/clipboard.h"
#include "Platform/input/input.h"
#include "Platform/input/keymap.h"
#include "Platform/mutter/mutter.h"
#include "tests/mutter/gnome_session.h"

namespace {

using namespace Platform::input;

constexpr int kWidth = 1280, kHeight = 720;

class MutterInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_gnome = std::make_unique<gnome_test::HeadlessGnome>(kWidth, kHeight);
        if (!m_gnome->Ready()) GTEST_SKIP() << "no headless GNOME compositor here: " << m_gnome->Why();
        m_gnome->Apply();
        m_probe = m_gnome->StartClient({IVRA_WLPROBE}, "probe.log");
        ASSERT_TRUE(WaitFor("ready", 20)) << m_gnome->Log("probe.log");
        ASSERT_EQ(BackendName(), "compositor");
    }
    void TearDown() override {
        ReleaseAllInjected();
        Platform::mutter::DesktopSession::Instance().Reset();
        gnome_test::HeadlessGnome::Stop(m_probe);
        m_gnome.reset();
        unsetenv("WAYLAND_DISPLAY");
    }
    // Whether the probe printed a line that starts with prefix after the lines seen so far; those up to
    // it count as seen.
    bool WaitFor(const std::string& prefix, double seconds = 5, std::string* line = nullptr) {
        return gnome_test::HeadlessGnome::WaitFor(
            [&] {
                std::istringstream lines(m_gnome->Log("probe.log"));
                size_t n = 0;
                for (std::string l; std::getline(lines, l); ++n) {
                    if (n < m_seen || l.rfind(prefix, 0) != 0) continue;
                    m_seen = n + 1;
                    if (line) *line = l;
                    return true;
                }
                return false;
            },
            seconds);
    }
    static Input Mouse(uint32_t flags, int32_t dx = 0, int32_t dy = 0, uint32_t data = 0) {
        Input in;
        in.type = kInputMouse;
        in.mi.flags = flags;
        in.mi.dx = dx;
        in.mi.dy = dy;
        in.mi.mouseData = data;
        return in;
    }
    static Input Key(uint16_t vk, uint16_t scan, uint32_t flags) {
        Input in;
        in.type = kInputKeyboard;
        in.ki.vk = vk;
        in.ki.scan = scan;
        in.ki.flags = flags;
        return in;
    }
    // The absolute value of a pixel, as the injection's callers make it.
    static int32_t Abs(int pixel, int size) { return (pixel * 65535 + size - 1) / size; }

    std::unique_ptr<gnome_test::HeadlessGnome> m_gnome;
    pid_t m_probe = -1;
    size_t m_seen = 0;
};

TEST_F(MutterInputTest, PointerButtonsAndWheelReachTheClientAtTheirPlaces) {
    int w = 0, h = 0;
    ASSERT_TRUE(DesktopSize(w, h));
    EXPECT_EQ(w, kWidth);
    EXPECT_EQ(h, kHeight);
    const Input click[] = {Mouse(kMouseMove | kMouseAbsolute, Abs(200, w), Abs(150, h)), Mouse(kMouseLeftDown),
                           Mouse(kMouseLeftUp)};
    ASSERT_EQ(SendInput(3, click, sizeof(Input)), 3u);
    std::string line;
    ASSERT_TRUE(WaitFor("press", 5, &line)) << m_gnome->Log("probe.log");
    EXPECT_EQ(line, "press 1 200 150");
    ASSERT_TRUE(WaitFor("release", 5, &line));
    EXPECT_EQ(line, "release 1 200 150");
    // A move with no button held.
    const Input move[] = {Mouse(kMouseMove | kMouseAbsolute, Abs(300, w), Abs(200, h))};
    ASSERT_EQ(SendInput(1, move, sizeof(Input)), 1u);
    ASSERT_TRUE(WaitFor("move", 5, &line)) << m_gnome->Log("probe.log");
    EXPECT_EQ(line, "move 300 200");
    const Input right[] = {Mouse(kMouseMove | kMouseAbsolute, Abs(640, w), Abs(360, h)), Mouse(kMouseRightDown),
                           Mouse(kMouseRightUp)};
    ASSERT_EQ(SendInput(3, right, sizeof(Input)), 3u);
    ASSERT_TRUE(WaitFor("press", 5, &line));
    EXPECT_EQ(line, "press 2 640 360");
    // One notch away from the user scrolls up (a positive vertical delta to the client).
    const Input wheel[] = {Mouse(kMouseWheel, 0, 0, 120)};
    ASSERT_EQ(SendInput(1, wheel, sizeof(Input)), 1u);
    ASSERT_TRUE(WaitFor("wheel", 5, &line));
    int dx = 0, dy = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "wheel %d %d", &dx, &dy), 2) << line;
    EXPECT_EQ(dx, 0);
    EXPECT_GT(dy, 0);
    const Input down[] = {Mouse(kMouseWheel, 0, 0, static_cast<uint32_t>(-120))};
    ASSERT_EQ(SendInput(1, down, sizeof(Input)), 1u);
    ASSERT_TRUE(WaitFor("wheel", 5, &line));
    ASSERT_EQ(std::sscanf(line.c_str(), "wheel %d %d", &dx, &dy), 2) << line;
    EXPECT_LT(dy, 0);
}

TEST_F(MutterInputTest, KeysGoThroughTheLayoutAndCharactersByKeysym) {
    // The key labelled A on a US keyboard, by virtual key and by scan code; then a character by its
    // keysym, which the compositor types with the shift level that gives it. (The compositor has no spare
    // key for a character that no key of its layout gives: such a character is lost.)
    const Input a[] = {Key(0x41, 0, 0), Key(0x41, 0, kKeyUp)};
    ASSERT_EQ(SendInput(2, a, sizeof(Input)), 2u);
    std::string line;
    ASSERT_TRUE(WaitFor("key ", 5, &line)) << m_gnome->Log("probe.log");
    EXPECT_EQ(line, "key 61 61");
    ASSERT_TRUE(WaitFor("keyup", 5, &line));
    const Input s[] = {Key(0, 0x1F, kKeyScanCode), Key(0, 0x1F, kKeyScanCode | kKeyUp)};
    ASSERT_EQ(SendInput(2, s, sizeof(Input)), 2u);
    ASSERT_TRUE(WaitFor("key ", 5, &line));
    EXPECT_EQ(line, "key 73 73");
    const Input at[] = {Key(0, '@', kKeyUnicode), Key(0, '@', kKeyUnicode | kKeyUp)};
    ASSERT_EQ(SendInput(2, at, sizeof(Input)), 2u);
    ASSERT_TRUE(WaitFor("key 40", 5, &line)) << m_gnome->Log("probe.log");
    EXPECT_EQ(line, "key 40 40");
    // A key left down is let go by ReleaseAllInjected.
    const Input hold[] = {Key(0x42, 0, 0)};
    ASSERT_EQ(SendInput(1, hold, sizeof(Input)), 1u);
    ASSERT_TRUE(WaitFor("key ", 5, &line));
    EXPECT_EQ(line, "key 62 62");
    ReleaseAllInjected();
    ASSERT_TRUE(WaitFor("keyup", 5, &line));
    EXPECT_EQ(line, "keyup 62");
}

TEST_F(MutterInputTest, TouchContactsGoDownMoveAndLift) {
    TouchContact c;
    c.pointerId = 7;
    c.pointerFlags = kPointerFlagDown | kPointerFlagInRange | kPointerFlagInContact;
    c.x = 400;
    c.y = 300;
    ASSERT_TRUE(InjectTouch(1, &c));
    std::string line;
    ASSERT_TRUE(WaitFor("touch down", 5, &line)) << m_gnome->Log("probe.log");
    int id = -1, x = 0, y = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "touch down %d %d %d", &id, &x, &y), 3);
    EXPECT_EQ(x, 400);
    EXPECT_EQ(y, 300);
    // A second finger beside the first, then both move and lift.
    TouchContact two[2] = {c, c};
    two[0].pointerFlags = kPointerFlagUpdate | kPointerFlagInRange | kPointerFlagInContact;
    two[0].x = 420;
    two[0].y = 310;
    two[1].pointerId = 8;
    two[1].x = 800;
    two[1].y = 500;
    ASSERT_TRUE(InjectTouch(2, two));
    ASSERT_TRUE(WaitFor("touch move", 5, &line));
    ASSERT_TRUE(WaitFor("touch down", 5, &line));
    ASSERT_EQ(std::sscanf(line.c_str(), "touch down %d %d %d", &id, &x, &y), 3);
    EXPECT_EQ(x, 800);
    EXPECT_EQ(y, 500);
    two[0].pointerFlags = kPointerFlagUp;
    two[1].pointerFlags = kPointerFlagUp;
    ASSERT_TRUE(InjectTouch(2, two));
    ASSERT_TRUE(WaitFor("touch up", 5, &line));
    ASSERT_TRUE(WaitFor("touch up", 5, &line));
}

TEST_F(MutterInputTest, ThePenMovesThePointerAndPressesWhileInContact) {
    PenFrame f;
    f.pointerFlags = kPointerFlagInRange;
    f.x = 500;
    f.y = 400;
    f.pressure = 600;
    ASSERT_TRUE(InjectPen(f));
    f.pointerFlags = kPointerFlagInRange | kPointerFlagInContact | kPointerFlagDown;
    ASSERT_TRUE(InjectPen(f));
    std::string line;
    ASSERT_TRUE(WaitFor("press", 5, &line)) << m_gnome->Log("probe.log");
    EXPECT_EQ(line, "press 1 500 400");
    f.pointerFlags = kPointerFlagInRange | kPointerFlagUp;
    ASSERT_TRUE(InjectPen(f));
    ASSERT_TRUE(WaitFor("release", 5, &line));
    EXPECT_EQ(line, "release 1 500 400");
}

TEST_F(MutterInputTest, ACompositorThatRestartsGetsANewSession) {
    const Input a[] = {Key(0x41, 0, 0), Key(0x41, 0, kKeyUp)};
    ASSERT_EQ(SendInput(2, a, sizeof(Input)), 2u);
    ASSERT_TRUE(WaitFor("key ", 5));
    gnome_test::HeadlessGnome::Stop(m_probe);
    m_gnome.reset();
    // No compositor: nothing is injected, and nothing hangs.
    EXPECT_EQ(SendInput(2, a, sizeof(Input)), 0u);
    m_gnome = std::make_unique<gnome_test::HeadlessGnome>(kWidth, kHeight);
    ASSERT_TRUE(m_gnome->Ready()) << m_gnome->Why();
    m_gnome->Apply();
    m_seen = 0;
    m_probe = m_gnome->StartClient({IVRA_WLPROBE}, "probe.log");
    ASSERT_TRUE(WaitFor("ready", 20)) << m_gnome->Log("probe.log");
    ASSERT_TRUE(gnome_test::HeadlessGnome::WaitFor([&] { return SendInput(2, a, sizeof(Input)) == 2u; }, 5));
    ASSERT_TRUE(WaitFor("key ", 5)) << m_gnome->Log("probe.log");
}

TEST_F(MutterInputTest, ClipboardTextGoesBothWays) {
    // Text put on the clipboard reaches the client.
    ASSERT_EQ(Platform::clipboard::WriteText("hello from ivra"), Platform::clipboard::kOk);
    std::string line;
    ASSERT_TRUE(WaitFor("clipboard 68656c6c6f2066726f6d2069767261", 5, &line)) << m_gnome->Log("probe.log");
    EXPECT_TRUE(Platform::clipboard::OffersText(1000));
    std::string text;
    EXPECT_EQ(Platform::clipboard::ReadText(text, 1024, 2000), Platform::clipboard::kOk);
    EXPECT_EQ(text, "hello from ivra");
    // The client copies (Ctrl+C): the watcher sees the new owner and its text is read.
    auto watcher = Platform::clipboard::Watcher::Create();
    ASSERT_TRUE(watcher);
    EXPECT_EQ(watcher->Wait(200), Platform::clipboard::Watcher::kTimedOut);
    const Input copy[] = {Key(0x11, 0, 0), Key(0x43, 0, 0), Key(0x43, 0, kKeyUp), Key(0x11, 0, kKeyUp)};
    ASSERT_EQ(SendInput(4, copy, sizeof(Input)), 4u);
    ASSERT_EQ(watcher->Wait(5000), Platform::clipboard::Watcher::kChanged);
    ASSERT_TRUE(gnome_test::HeadlessGnome::WaitFor([] { return Platform::clipboard::OffersText(1000); }, 5));
    EXPECT_EQ(Platform::clipboard::ReadText(text, 1024, 2000), Platform::clipboard::kOk);
    EXPECT_EQ(text, "copied on wayland");
    EXPECT_EQ(Platform::clipboard::ReadText(text, 4, 2000), Platform::clipboard::kErrorTooLarge);
    // Stop wakes a waiting watcher.
    watcher->Stop();
    EXPECT_EQ(watcher->Wait(5000), Platform::clipboard::Watcher::kStopped);
}

TEST_F(MutterInputTest, KeysHeldByAKilledProcessAreReleased) {
    // Another process of this program holds B down and is killed.
    const pid_t child = m_gnome->StartClient(
        {"/proc/self/exe", "--gtest_also_run_disabled_tests", "--gtest_filter=MutterInputChild.DISABLED_HoldsAKey"},
        "child.log");
    std::string line;
    ASSERT_TRUE(WaitFor("key ", 20, &line)) << m_gnome->Log("child.log");
    EXPECT_EQ(line, "key 62 62");
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(WaitFor("keyup", 5, &line)) << m_gnome->Log("probe.log");
    EXPECT_EQ(line, "keyup 62");
}

// Run by the test above in a process of its own: presses B and waits to be killed.
TEST(MutterInputChild, DISABLED_HoldsAKey) {
    Input b;
    b.type = kInputKeyboard;
    b.ki.vk = 0x42;
    ASSERT_EQ(SendInput(1, &b, sizeof(Input)), 1u);
    std::this_thread::sleep_for(std::chrono::seconds(60));
}

}  // namespace
