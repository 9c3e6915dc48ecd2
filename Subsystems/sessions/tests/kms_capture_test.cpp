// Local input capture: the key translation (flags both ways, key ids, text and dead keys over real
// xkbcommon layouts), the mouse table and its positions, the pen angles, and a log that never holds a key.
#include "Subsystems/sessions/kms/Ivra_LocalInputCapture.h"
#include "Subsystems/sessions/tests/kms_test_support.h"
#include "Subsystems/utility/Ivra_Log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <unistd.h>

using namespace kms_test;
namespace ii = Ivra::Input;
using ph::Verdict;

namespace {

constexpr Verdict P = Verdict::Pass, S = Verdict::Swallow;

// Virtual key and X key code of the keys used here.
struct K {
    uint16_t vk;
    uint32_t code;
};
constexpr K kAltL{164, 64}, kTab{9, 23}, kShiftL{160, 50}, kA{'A', 38}, kCaps{20, 66}, kE{'E', 26},
    kDeadAcuteDe{0xBB, 21}, kF5{116, 71}, kLeft{37, 113}, kQ{'Q', 24};

struct KeyStep {
    K key;
    bool down;
    Verdict verdict;
    bool sent;
    uint8_t id;
    std::string text;  // UTF-16LE bytes
    uint8_t flags;
};
struct KeyCase {
    const char* name;
    const char* layout;
    bool sendAll;
    bool independentSpecialKeys;
    std::vector<KeyStep> steps;
};

std::string U16(const char* ascii) {
    std::string s;
    for (const char* p = ascii; *p; ++p) s.push_back(*p), s.push_back('\0');
    return s;
}

TEST(KeyboardCaptureTest, TranslationTable) {
    const std::string tab = U16("\t"), A = U16("A"), a = U16("a");
    const std::vector<KeyCase> cases = {
        {"Alt+Tab with every key sent: both sent, both swallowed", "us", true, false,
         {{kAltL, true, S, true, 55, "", 0x04},
          {kTab, true, S, true, 2, tab, 0x00},
          {kTab, false, S, true, 2, tab, 0x40},
          {kAltL, false, S, true, 55, "", 0x40}}},
        {"Left Shift: sent and passed on", "us", true, false,
         {{kShiftL, true, P, true, 51, "", 0x02}, {kShiftL, false, P, true, 51, "", 0x42}}},
        {"Shift then A: the A carries no shift bit, its text is upper case", "us", true, false,
         {{kShiftL, true, P, true, 51, "", 0x02},
          {kA, true, S, true, 0, A, 0x00},
          {kA, false, S, true, 0, A, 0x40},
          {kShiftL, false, P, true, 51, "", 0x40}}},
        {"Independent special keys: only the up and Caps Lock bits", "us", true, true,
         {{kShiftL, true, P, true, 51, "", 0x00},
          {kA, true, S, true, 0, A, 0x00},
          {kA, false, S, true, 0, A, 0x40},
          {kShiftL, false, P, true, 51, "", 0x40},
          {kCaps, true, P, true, 0, "", 0x00},
          {kCaps, false, P, true, 0, "", 0x40},
          {kA, true, S, true, 0, A, 0x10},
          {kA, false, S, true, 0, A, 0x50}}},
        {"Caps Lock without independent special keys: the lock bit follows the lock", "us", true, false,
         {{kCaps, true, P, true, 0, "", 0x00},
          {kCaps, false, P, true, 0, "", 0x50},
          {kA, true, S, true, 0, A, 0x10},
          {kA, false, S, true, 0, A, 0x50}}},
        {"A dead key: id 0 and no text; the next key gives the composed character", "de", true, false,
         {{kDeadAcuteDe, true, S, true, 0, "", 0x00},
          {kDeadAcuteDe, false, S, true, 0, "", 0x40},
          {kE, true, S, true, 0, std::string("\xe9\x00", 2), 0x00}}},
        {"Key ids: function and arrow keys", "us", true, false,
         {{kF5, true, S, true, 18, "", 0x00}, {kLeft, true, S, true, 4, "", 0x00}}},
        {"Only special keys: other keys pass unsent, special ones are sent", "us", false, false,
         {{kA, true, P, false, 0, "", 0},
          {kTab, true, S, true, 2, tab, 0x00},
          {kShiftL, true, P, true, 51, "", 0x02},
          {kQ, false, P, false, 0, "", 0}}},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        ii::resetCaptureState();
        RecordingConnection conn;
        conn.SetIndependentSpecialKeys(c.independentSpecialKeys);
        ph::InputHooks hooks(ph::InputHooks::kSyntheticOnly);
        auto layout = ph::KeyboardLayout::fromNames(c.layout, "", "en_US.UTF-8");
        ASSERT_TRUE(layout);
        ii::keyboardCapture capture(&conn, c.sendAll, &hooks, std::move(layout));
        ASSERT_TRUE(capture.hooked());
        size_t expectedSent = 0;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const KeyStep& s = c.steps[i];
            EXPECT_EQ(hooks.feedKey({s.key.vk, s.key.code, s.down}), s.verdict);
            if (!s.sent) {
                EXPECT_EQ(conn.keys.size(), expectedSent);
                continue;
            }
            ASSERT_EQ(conn.keys.size(), ++expectedSent);
            EXPECT_EQ(int(conn.keys.back().id), int(s.id));
            EXPECT_EQ(conn.keys.back().text, s.text);
            EXPECT_EQ(int(conn.keys.back().flags), int(s.flags));
        }
    }
    ii::resetCaptureState();
}

TEST(KeyboardCaptureTest, PassThroughSendsNothingAndTheDestructorRemovesTheHook) {
    ii::resetCaptureState();
    RecordingConnection conn;
    ph::InputHooks hooks(ph::InputHooks::kSyntheticOnly);
    {
        ii::keyboardCapture capture(&conn, true, &hooks, ph::KeyboardLayout::fromNames("us", "", "C"));
        capture.setPassThrough(true);
        EXPECT_EQ(hooks.feedKey({kTab.vk, kTab.code, true}), P);
        EXPECT_TRUE(conn.keys.empty());
        capture.setPassThrough(false);
        EXPECT_EQ(hooks.feedKey({kTab.vk, kTab.code, true}), S);
        EXPECT_EQ(conn.keys.size(), 1u);
    }
    // Gone with its object: the next event reaches no hook.
    EXPECT_EQ(hooks.feedKey({kTab.vk, kTab.code, true}), P);
    EXPECT_EQ(conn.keys.size(), 1u);
    EXPECT_TRUE(ii::captureState().keyboardPassThrough);
    ii::resetCaptureState();
}

TEST(KeyboardCaptureTest, TwoCapturesEachReachOnlyThemselves) {
    ii::resetCaptureState();
    RecordingConnection first, second;
    ph::InputHooks hooks(ph::InputHooks::kSyntheticOnly);
    auto older = std::make_unique<ii::keyboardCapture>(&first, false, &hooks, ph::KeyboardLayout::fromNames("us", "", "C"));
    auto newer = std::make_unique<ii::keyboardCapture>(&second, false, &hooks, ph::KeyboardLayout::fromNames("us", "", "C"));
    newer.reset();  // the newer one goes first: the older one's hook must not reach it
    older->setPassThrough(false);  // the newer one's end left the process in pass-through
    EXPECT_EQ(hooks.feedKey({kShiftL.vk, kShiftL.code, true}), P);
    EXPECT_EQ(first.keys.size(), 1u);
    EXPECT_TRUE(second.keys.empty());
    ii::resetCaptureState();
}

TEST(KeyboardCaptureTest, KeysAndTextsNeverReachTheLog) {
    ii::resetCaptureState();
    char dir[] = "/tmp/kms-log-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string path = std::string(dir) + "/capture.log";
    log_enable_all_modules(true);
    log_start(std::wstring(path.begin(), path.end()).c_str(), 3);
    {
        RecordingConnection conn;
        ph::InputHooks hooks(ph::InputHooks::kSyntheticOnly);
        ii::keyboardCapture capture(&conn, true, &hooks, ph::KeyboardLayout::fromNames("de", "", "en_US.UTF-8"));
        for (const K& k : {kDeadAcuteDe, kE, kQ, kF5}) {
            hooks.feedKey({k.vk, k.code, true});
            hooks.feedKey({k.vk, k.code, false});
        }
        ASSERT_EQ(conn.keys.size(), 8u);
        EXPECT_EQ(conn.keys[2].text, std::string("\xe9\x00", 2));
    }
    log_stop();
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string log = text.str();
    EXPECT_NE(log.find("HandleKeyPressEvent"), std::string::npos);  // the path did log, at the finest level
    EXPECT_NE(log.find("Unable to get unicode value for key."), std::string::npos);
    EXPECT_EQ(log.find("\xc3\xa9"), std::string::npos);
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("inputCapture") == std::string::npos) continue;
        EXPECT_TRUE(line.find("HandleKeyPressEvent") != std::string::npos ||
                    line.find("Unable to get unicode value for key.") != std::string::npos)
            << line;
    }
    unlink(path.c_str());
    rmdir(dir);
    ii::resetCaptureState();
}

TEST(MouseCaptureTest, MessageTableAndPositions) {
    ii::resetCaptureState();
    RecordingConnection conn;
    ph::InputHooks hooks(ph::InputHooks::kSyntheticOnly);
    ii::mouseCapture capture(&conn, &hooks);
    auto feed = [&](ph::MouseMessage m, int32_t x, int32_t y, int32_t dx = 0, int32_t dy = 0, int32_t wheel = 0) {
        ph::MouseEvent e;
        e.message = m, e.x = x, e.y = y, e.dx = dx, e.dy = dy, e.wheelDelta = wheel;
        return hooks.feedMouse(e);
    };
    using M = ph::MouseMessage;
    struct Row {
        M message;
        uint32_t kind, button, tap;
    };
    // Without position valid the point is sent; without capture active everything is passed on.
    const Row rows[] = {{M::Move, 1, 3, 0},     {M::LeftDown, 0, 0, 1},  {M::Move, 1, 0, 0},
                        {M::LeftUp, 2, 0, 1},   {M::RightDown, 0, 1, 1}, {M::RightUp, 2, 1, 1},
                        {M::MiddleDown, 0, 2, 1}, {M::MiddleUp, 2, 2, 1}};
    for (const Row& r : rows) {
        EXPECT_EQ(feed(r.message, 10, 20), P);
        ASSERT_FALSE(conn.pointers.empty());
        const SentPointer& p = conn.pointers.back();
        EXPECT_EQ(p.kind, r.kind);
        EXPECT_EQ(p.button, r.button);
        EXPECT_EQ(p.tapCount, r.tap);
        EXPECT_EQ(p.x, 10);
        EXPECT_EQ(p.y, 20);
        EXPECT_EQ(p.flags, 128);
    }
    // Capturing: the capture position first, then the movements added to it; moves and clicks swallowed.
    ii::captureState().captureActive = true;
    ii::setCapturePosition(500, 600);
    EXPECT_EQ(feed(M::Move, 960, 540, 7, -3), S);
    EXPECT_EQ(conn.pointers.back().x, 500);
    EXPECT_EQ(conn.pointers.back().y, 600);
    EXPECT_EQ(feed(M::Move, 967, 537, 7, -3), S);
    EXPECT_EQ(conn.pointers.back().x, 507);
    EXPECT_EQ(conn.pointers.back().y, 597);
    EXPECT_EQ(feed(M::LeftDown, 960, 540), S);
    EXPECT_EQ(conn.pointers.back().x, 507);
    // The wheel is sent as kind 4 and passed on.
    EXPECT_EQ(feed(M::Wheel, 960, 540, 0, 0, -120), P);
    EXPECT_EQ(conn.pointers.back().kind, 4u);
    EXPECT_EQ(conn.pointers.back().x, 0);
    EXPECT_EQ(conn.pointers.back().y, -120);
    EXPECT_EQ(feed(M::HWheel, 960, 540, 0, 0, 120), P);
    EXPECT_EQ(conn.pointers.back().x, 120);
    EXPECT_EQ(conn.pointers.back().y, 0);
    // Off: nothing sent, everything passed on.
    const size_t count = conn.pointers.size();
    capture.setCaptureOn(false);
    EXPECT_EQ(feed(M::Move, 1, 1, 1, 1), P);
    EXPECT_EQ(feed(M::Wheel, 1, 1, 0, 0, 120), P);
    EXPECT_EQ(conn.pointers.size(), count);
    ii::resetCaptureState();
}

TEST(StylusCaptureTest, PenAnglesAndPressure) {
    struct Row {
        int tx, ty;
        double azimuth, altitude;
    };
    const Row rows[] = {
        {0, 0, 0, M_PI / 2},                   // upright
        {0, -30, 3 * M_PI / 2, M_PI / 3},      // toward negative y
        {-30, 0, M_PI, M_PI / 3},              // toward negative x
        {30, 0, 0, M_PI / 3},
        {0, 45, M_PI / 2, M_PI / 4},
        {30, 30, M_PI / 4, M_PI / 2 - std::acos(0.75)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.tx) + "," + std::to_string(r.ty));
        double az = -1, alt = -1;
        ii::stylusCapture::penAngles(r.tx, r.ty, az, alt);
        EXPECT_NEAR(az, r.azimuth, 1e-9);
        EXPECT_NEAR(alt, r.altitude, 1e-9);
        EXPECT_GE(az, 0);
        EXPECT_LT(az, 2 * M_PI);
    }
    RecordingConnection conn;
    ii::stylusCapture pen(&conn);
    pen.handlePointerEvent(0, true, 100, 200, 512, 0, 0, false, 2);
    pen.handlePointerEvent(2, false, 100, 200, 512, 0, 0, true, 2);
    ASSERT_EQ(conn.pens.size(), 2u);
    EXPECT_EQ(conn.pens[0].buttons, 2u);
    EXPECT_DOUBLE_EQ(conn.pens[0].pressure, Ivra::Input::pressureCurve(0.5, 2));
    EXPECT_EQ(conn.pens[0].x, 100);
    EXPECT_EQ(conn.pens[1].buttons, 0u);
    EXPECT_EQ(conn.pens[1].pressure, -1);
    EXPECT_EQ(conn.pens[1].phase, 2u);
}

}  // namespace
