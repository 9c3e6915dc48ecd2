// The device's input through a direct-mode session on an X server of the test's own. Keys (type 151) on
// layouts that setxkbmap sets: every character arrives at a window as the device sent it, whatever key of
// the layout carries it (and characters the layout lacks, or has only behind AltGr, typed as themselves).
// A finger's drag ends with the pointer where the finger lifted and no button held; the old drag (types
// 112, 111) holds the primary button, also with swapped buttons; a finger down hides the cursor and its up
// shows it again.
#include "Subsystems/sessions/direct/IvraDirect.h"
#include "Subsystems/sessions/direct/IvraInstance.h"
#include "Subsystems/sessions/direct/tests/direct_doubles.h"
#include "Platform/input/input.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <tuple>

#include "Platform/input/tests/x_record_window.h"
#include "Subsystems/IvraVideo/tests/x11_capture_support.h"

namespace {

bool SetLayout(const std::string& display, const char* layout) {
    const std::string command = "setxkbmap -display " + display + " " + layout + " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The UTF-16 text as UTF-8, as the window records it.
std::string Utf8(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) out += input_test::XRecordWindow::Utf8(char32_t(c));
    return out;
}

class DirectXInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_server = std::make_unique<ivra_capture_test::PrivateXServer>(640, 480);
        if (m_server->Name().empty()) GTEST_SKIP() << "Xvfb could not be started here";
        // The injection and the session's key map use the server that DISPLAY names: this test's own.
        ::setenv("DISPLAY", m_server->Name().c_str(), 1);
        ::setenv("IVRA_INPUT_BACKEND", "xtest", 1);
        m_services.createDisplay = [](IvraInstance*) { return new IvraDirectTest::FixedDisplay(); };
        m_services.notices = &m_notices;
        m_services.clock = &m_clock;
    }
    void TearDown() override {
        m_instance.reset();
        Platform::input::ReleaseAllInjected();
    }
    static void Send(IvraDirect* link, uint32_t type, const std::vector<uint8_t>& payload) {
        IvraDirectHeader h;
        h.version = 1;
        h.type = type;
        h.length = uint32_t(payload.size());
        link->processPacket(h, payload.data());
    }
    static std::vector<uint8_t> Position(double x, double y, size_t size) {
        std::vector<uint8_t> p(size, 0);
        std::memcpy(p.data(), &x, 8);
        std::memcpy(p.data() + 8, &y, 8);
        return p;
    }
    // Each character as the device sends it: a key record with its code and no modifier, down and up in
    // one; the window reads its events as they come, as a client with an event loop does (characters off
    // the layout borrow spare key codes, which are reused once every spare one was used).
    void Type(IvraDirect* link, const std::u16string& text, input_test::XRecordWindow& window) {
        for (char16_t c : text) {
            std::vector<uint8_t> record(16, 0);
            record[0] = uint8_t(c);
            record[1] = uint8_t(c >> 8);
            IvraDirectHeader h;
            h.version = 1;
            h.type = 151;
            h.length = uint32_t(record.size());
            link->processPacket(h, record.data());
            window.Pump();
        }
    }
    std::unique_ptr<ivra_capture_test::PrivateXServer> m_server;
    IvraDirectTest::NoWaitClock m_clock;
    IvraDirectTest::NoticesDouble m_notices;
    IvraInstanceServices m_services;
    std::unique_ptr<IvraInstance> m_instance;
};

TEST_F(DirectXInputTest, TypedTextIsTheSentTextOnFrenchAndGermanLayouts) {
    if (std::system("command -v setxkbmap >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "setxkbmap is not installed (x11-xkb-utils)";
    const struct {
        const char* layout;
        std::u16string text;
    } cases[] = {
        // Letters that sit elsewhere than on a US keyboard, digits behind Shift, accented letters on keys
        // of their own, characters behind AltGr and one the layout lacks.
        {"fr", u"azerty qwerty AZERTY wxcvbn 1234567890 \u00e9\u00e8\u00e7\u00e0 &(-_)= @#\u20ac\u00df"},
        {"de", u"qwertz yxcvb QWERTZ 1234567890 \u00fc\u00f6\u00e4\u00df\u00dc @\u20ac{[]}\\|<> z\u00e9"},
        // And back to the US layout in the same session: the key map follows the server.
        {"us", u"Hello, World! azerty 123"},
    };
    m_instance = std::make_unique<IvraInstance>(m_services, 5);
    IvraDirect* link = m_instance->link();
    ASSERT_NE(link, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout);
        ASSERT_TRUE(SetLayout(m_server->Name(), c.layout));
        input_test::XRecordWindow window(m_server->Name().c_str(), 0, 0, 640, 480);
        ASSERT_TRUE(window.Ok());
        Type(link, c.text, window);
        const std::string want = Utf8(c.text);
        EXPECT_EQ(window.WaitText(want.size()), want);
    }
}

TEST_F(DirectXInputTest, AFingersDragEndsWhereItLiftedWithNoButtonHeld) {
    m_instance = std::make_unique<IvraInstance>(m_services, 5);
    IvraDirect* link = m_instance->link();
    input_test::XRecordWindow window(m_server->Name().c_str(), 0, 0, 640, 480);
    ASSERT_TRUE(window.Ok());
    auto finger = [](double x, double y) {
        std::vector<uint8_t> r(72, 0);
        const double v[] = {x, y, -1};
        std::memcpy(r.data() + 8, v, sizeof v);
        return r;
    };
    // Sent back to back, as packets that queued up arrive: the injector keeps each of them.
    Send(link, 135, finger(100, 100));
    for (int i = 1; i <= 40; ++i) Send(link, 133, finger(100 + 5 * i, 100 + 2 * i));
    Send(link, 134, finger(300, 180));
    auto pointer = [&] {
        Window root, child;
        int x = -1, y = -1, wx, wy;
        unsigned mask = 0;
        XQueryPointer(window.Dpy(), DefaultRootWindow(window.Dpy()), &root, &child, &x, &y, &wx, &wy, &mask);
        return std::make_tuple(x, y, (mask & Button1Mask) != 0);
    };
    for (int i = 0; i < 400 && pointer() != std::make_tuple(300, 180, false); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(pointer(), std::make_tuple(300, 180, false));
    EXPECT_EQ(window.Presses(1), 1);
}

TEST_F(DirectXInputTest, OldDragHoldsThePrimaryButtonAlsoWithSwappedButtons) {
    m_instance = std::make_unique<IvraInstance>(m_services, 5);
    IvraDirect* link = m_instance->link();
    for (const bool swapped : {false, true}) {
        SCOPED_TRACE(swapped ? "swapped" : "right-handed");
        input_test::XRecordWindow window(m_server->Name().c_str(), 0, 0, 640, 480);
        ASSERT_TRUE(window.Ok());
        unsigned char map[3] = {1, 2, 3};
        if (swapped) map[0] = 3, map[2] = 1;
        ASSERT_EQ(XSetPointerMapping(window.Dpy(), map, 3), MappingSuccess);
        XSync(window.Dpy(), False);
        Send(link, 112, Position(50, 50, 16));  // drag began
        Send(link, 111, Position(80, 60, 16));  // drag ended
        for (int i = 0; i < 200 && window.Presses(1) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(window.Presses(1), 1);
        EXPECT_EQ(window.Presses(3), 0);
    }
}

TEST_F(DirectXInputTest, AFingerHidesTheCursorWhileItIsDown) {
    m_instance = std::make_unique<IvraInstance>(m_services, 5);
    IvraDirect* link = m_instance->link();
    EXPECT_FALSE(Platform::input::CursorHidden());
    std::vector<uint8_t> finger(72, 0);
    const double at[] = {100, 100, -1};  // x, y, force: a finger
    std::memcpy(finger.data() + 8, at, sizeof at);
    Send(link, 135, finger);
    EXPECT_TRUE(Platform::input::CursorHidden());
    Send(link, 134, finger);
    EXPECT_FALSE(Platform::input::CursorHidden());
    // A down whose up never comes: the session's end shows the cursor again.
    Send(link, 135, finger);
    EXPECT_TRUE(Platform::input::CursorHidden());
    m_instance.reset();
    EXPECT_FALSE(Platform::input::CursorHidden());
}

}  // namespace
