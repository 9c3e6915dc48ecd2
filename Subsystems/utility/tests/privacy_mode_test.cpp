#include "Subsystems/utility/Ivra_PrivacyMode.h"
#include "Subsystems/utility/tests/privacy_mode_test_access.h"

#include "Platform/display/tests/screen_layout.h"
#include "Platform/input/input.h"
#include "Platform/input/tests/input_test_access.h"
#include "Platform/input/tests/input_test_support.h"
#include "Platform/windows/windows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

using namespace Ivra::Utility;
namespace pi = Platform::input;
using input_test::MouseMove;

namespace {

using State = PrivacyModeTestAccess::State;
using Access = PrivacyModeTestAccess;
using Answers = ScriptedPrivacyModeNeighbours::Answers;

class PrivacyModeTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (DISPLAY is not set)";
        m_lock = std::make_unique<Platform::display::ScreenLock>();
        ASSERT_TRUE(m_lock->Ok());
        pi::SwitchInputDesktop(L"Default");
        SetAnswers(true);
        m_mode = std::make_unique<IvraPrivacyMode>(m_neighbours);
        m_mode->SetSetting(true);
    }
    void TearDown() override {
        if (!m_lock) return;
        if (m_mode) {
            m_mode->Disable();
            EXPECT_TRUE(Access::WaitForState(
                *m_mode, [](const State& s) { return s.runningWatchers == 0 && s.runningWindowThreads == 0; },
                10000));
            m_mode.reset();
        }
        EXPECT_FALSE(pi::IsLocalInputBlocked());
        pi::InputTestAccess::SetInjectionObserver(nullptr);
        pi::SwitchInputDesktop(L"Default");
    }
    void SetAnswers(bool system, bool composition = false) {
        Answers answers;
        answers.isUserSystem = [system] { return system; };
        answers.isCompositionEnabled = [composition] { return composition; };
        answers.consoleUserSid = [] { return std::wstring(L"S-1-5-21-1-2-3-1001"); };
        answers.setDWORDRegValue = RecordWrites();
        m_neighbours.Set(answers);
    }
    std::function<long(const std::wstring&, const std::wstring&, uint32_t)> RecordWrites() {
        return [this](const std::wstring& key, const std::wstring& name, uint32_t value) {
            std::lock_guard<std::mutex> lock(m_writesMutex);
            m_writes.emplace_back(key, name, value);
            return 0L;
        };
    }
    bool WaitFor(const std::function<bool(const State&)>& predicate) {
        return Access::WaitForState(*m_mode, predicate, 10000);
    }
    State GetState() const { return Access::GetState(*m_mode); }
    static bool HasDesktops(const State& s, std::vector<std::wstring> names) { return s.desktops == names; }
    std::vector<std::tuple<std::wstring, std::wstring, uint32_t>> Writes() {
        std::lock_guard<std::mutex> lock(m_writesMutex);
        return m_writes;
    }

    std::unique_ptr<Platform::display::ScreenLock> m_lock;
    std::mutex m_writesMutex;
    std::vector<std::tuple<std::wstring, std::wstring, uint32_t>> m_writes;
    ScriptedPrivacyModeNeighbours m_neighbours;
    std::unique_ptr<IvraPrivacyMode> m_mode;
};

TEST_F(PrivacyModeTest, OnlyForSystemWithTheSettingOn) {
    SetAnswers(false);
    EXPECT_FALSE(m_mode->Enable());
    SetAnswers(true);
    m_mode->SetSetting(false);
    EXPECT_FALSE(m_mode->Enable());
    const State s = GetState();
    EXPECT_FALSE(s.enabled);
    EXPECT_EQ(s.runningWatchers, 0);
    m_mode->Disable();  // nothing was created: no registry value
    EXPECT_TRUE(Writes().empty());
}

TEST_F(PrivacyModeTest, WindowBlocksLocalInputAndDisableGivesItBack) {
    SetAnswers(true, true);
    ASSERT_TRUE(m_mode->Enable());
    ASSERT_TRUE(WaitFor([](const State& s) { return HasDesktops(s, {L"Default"}); }));
    ASSERT_TRUE(WaitFor([](const State&) { return pi::IsLocalInputBlocked(); }));
    const uint32_t window = Access::WindowOfDesktop(*m_mode, L"Default");
    ASSERT_NE(window, 0u);
    EXPECT_TRUE(Platform::windows::IsExcludedFromCapture(window));

    EXPECT_TRUE(m_mode->Enable());  // already on: no second watcher
    EXPECT_EQ(GetState().runningWatchers, 1);

    m_mode->Disable();
    EXPECT_TRUE(GetState().desktops.empty());
    EXPECT_FALSE(pi::IsLocalInputBlocked());
    ASSERT_TRUE(WaitFor([](const State& s) { return s.runningWatchers == 0 && s.runningWindowThreads == 0; }));
    const auto writes = Writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(std::get<0>(writes[0]), L"S-1-5-21-1-2-3-1001\\Software\\Microsoft\\Windows\\DWM");
    EXPECT_EQ(std::get<1>(writes[0]), L"EnableAeroPeek");
    EXPECT_EQ(std::get<2>(writes[0]), 0u);
    EXPECT_EQ(std::get<2>(writes[1]), 1u);
}

// Without an answer of the test the console user comes from the real lookup of the console session.
TEST_F(PrivacyModeTest, AeroPeekIsWrittenForTheConsoleUser) {
    Answers hooks;
    hooks.isUserSystem = [] { return true; };
    hooks.isCompositionEnabled = [] { return true; };
    hooks.setDWORDRegValue = RecordWrites();
    m_neighbours.Set(hooks);
    setenv("IVRA_CONSOLE_SESSION", "6:1001", 1);
    ASSERT_TRUE(m_mode->Enable());
    ASSERT_TRUE(WaitFor([](const State& s) { return HasDesktops(s, {L"Default"}); }));
    m_mode->Disable();
    unsetenv("IVRA_CONSOLE_SESSION");
    const auto writes = Writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(std::get<0>(writes[0]), L"S-1-5-21-0-0-0-1001\\Software\\Microsoft\\Windows\\DWM");
    EXPECT_EQ(std::get<1>(writes[0]), L"EnableAeroPeek");
}

TEST_F(PrivacyModeTest, InjectionRunsOnTheDesktopsThread) {
    std::mutex mutex;
    std::vector<std::thread::id> injectors;
    pi::InputTestAccess::SetInjectionObserver([&](uint32_t) {
        std::lock_guard<std::mutex> lock(mutex);
        injectors.push_back(std::this_thread::get_id());
    });
    const pi::Input move = MouseMove(100, 100);
    EXPECT_EQ(m_mode->SendInput(1, &move, sizeof(pi::Input)), 1u);  // off: on this thread

    ASSERT_TRUE(m_mode->Enable());
    ASSERT_TRUE(WaitFor([](const State& s) { return HasDesktops(s, {L"Default"}); }));
    EXPECT_EQ(m_mode->SendInput(1, &move, sizeof(pi::Input)), 1u);
    const pi::TouchContact touch{0, pi::kPointerFlagDown | pi::kPointerFlagUp, 5, 5, 0};
    EXPECT_TRUE(m_mode->SendTouchInput(1, &touch));
    EXPECT_EQ(m_mode->SendInput(1, &move, 3), 0u);  // a bad record size still fails there

    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(injectors.size(), 3u);
    EXPECT_EQ(injectors[0], std::this_thread::get_id());
    EXPECT_NE(injectors[1], std::this_thread::get_id());
    EXPECT_EQ(injectors[2], injectors[1]);
}

TEST_F(PrivacyModeTest, DesktopSwitchGetsItsOwnWindowAndWinlogonNeverBlocks) {
    ASSERT_TRUE(m_mode->Enable());
    ASSERT_TRUE(WaitFor([](const State& s) { return HasDesktops(s, {L"Default"}); }));
    ASSERT_TRUE(WaitFor([](const State&) { return pi::IsLocalInputBlocked(); }));

    pi::SwitchInputDesktop(L"Winlogon");
    ASSERT_TRUE(WaitFor([](const State& s) { return HasDesktops(s, {L"Default", L"Winlogon"}); }));
    ASSERT_TRUE(WaitFor([](const State&) { return !pi::IsLocalInputBlocked(); }));
    const pi::Input move = MouseMove(0, 0);
    EXPECT_EQ(m_mode->SendInput(1, &move, sizeof(pi::Input)), 1u);  // through the Winlogon window
    EXPECT_FALSE(pi::IsLocalInputBlocked());

    pi::SwitchInputDesktop(L"Default");
    ASSERT_TRUE(WaitFor([](const State&) { return pi::IsLocalInputBlocked(); }));
    EXPECT_EQ(GetState().desktops.size(), 2u);

}

TEST_F(PrivacyModeTest, InjectionIsDroppedWhileTheDesktopHasNoWindow) {
    // The window thread finds no desktop name, so no window ever exists; the watcher backs off.
    std::atomic<int> calls{0};
    Answers hooks;
    hooks.isUserSystem = [] { return true; };
    hooks.inputDesktopName = [&calls] { return calls++ % 2 == 0 ? std::wstring(L"Default") : std::wstring(); };
    m_neighbours.Set(hooks);
    ASSERT_TRUE(m_mode->Enable());
    ASSERT_TRUE(WaitFor([](const State& s) {
        auto it = s.failures.find(L"Default");
        return it != s.failures.end() && it->second >= 2;
    }));
    hooks.inputDesktopName = [] { return std::wstring(L"Default"); };
    m_neighbours.Set(hooks);
    // Until the next try the desktop has no window: input is dropped and reported as such.
    const pi::Input move = MouseMove(0, 0);
    if (GetState().desktops.empty()) {
        EXPECT_EQ(m_mode->SendInput(1, &move, sizeof(pi::Input)), 0u);
    }
    // After the pause the window comes, and the failures are forgotten.
    ASSERT_TRUE(WaitFor([](const State& s) { return HasDesktops(s, {L"Default"}) && s.failures.empty(); }));
    EXPECT_EQ(m_mode->SendInput(1, &move, sizeof(pi::Input)), 1u);

    EXPECT_EQ(Access::BackoffDelayMs(1), 100u);
    EXPECT_EQ(Access::BackoffDelayMs(2), 200u);
    EXPECT_EQ(Access::BackoffDelayMs(5), 1600u);
    EXPECT_EQ(Access::BackoffDelayMs(7), 5000u);
    EXPECT_EQ(Access::BackoffDelayMs(40), 5000u);
}

TEST_F(PrivacyModeTest, QuickTogglesLeaveOneWatcherAndNoStaleEntry) {
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(m_mode->Enable());
        m_mode->Disable();  // often before the window thread has entered its window
    }
    ASSERT_TRUE(WaitFor([](const State& s) { return s.runningWatchers == 0 && s.runningWindowThreads == 0; }));
    EXPECT_TRUE(GetState().desktops.empty());
    EXPECT_FALSE(pi::IsLocalInputBlocked());

    ASSERT_TRUE(m_mode->Enable());
    m_mode->Disable();
    ASSERT_TRUE(m_mode->Enable());
    ASSERT_TRUE(WaitFor([](const State& s) { return s.runningWatchers == 1 && HasDesktops(s, {L"Default"}); }));
    ASSERT_TRUE(WaitFor([](const State&) { return pi::IsLocalInputBlocked(); }));
}

// Destroying the privacy mode ends it, also at once after it started: its threads are gone when the
// destructor returns, so the neighbours (which need only outlive the object) are asked nothing after.
TEST_F(PrivacyModeTest, DestructionEndsTheThreadsBeforeTheNeighboursGo) {
    for (const bool waitForWindow : {false, true}) {
        SCOPED_TRACE(waitForWindow ? "with a window" : "at once");
        if (!m_mode) m_mode = std::make_unique<IvraPrivacyMode>(m_neighbours);
        m_mode->SetSetting(true);
        ASSERT_TRUE(m_mode->Enable());
        if (waitForWindow) {
            ASSERT_TRUE(WaitFor([](const State& s) { return HasDesktops(s, {L"Default"}); }));
            ASSERT_TRUE(WaitFor([](const State&) { return pi::IsLocalInputBlocked(); }));
        }
        m_mode.reset();
        const int questions = m_neighbours.Questions();
        std::this_thread::sleep_for(std::chrono::milliseconds(700));  // longer than a watcher's round
        EXPECT_EQ(m_neighbours.Questions(), questions);
        EXPECT_FALSE(pi::IsLocalInputBlocked());
    }
}

// The process's privacy mode answers with the real neighbours: a test process is not SYSTEM, so privacy
// mode stays off and the wrappers inject on the calling thread.
TEST_F(PrivacyModeTest, TheProcessPrivacyModeUsesTheRealNeighbours) {
    std::atomic<int> injected{0};
    pi::InputTestAccess::SetInjectionObserver([&](uint32_t count) { injected += int(count); });
    SetPrivacyModeSetting(true);
    EXPECT_TRUE(GetPrivacyModeSetting());
    EXPECT_FALSE(enablePrivacyMode());
    const pi::Input move = MouseMove(10, 10);
    EXPECT_EQ(PrivacyMode::sendInput(1, &move, sizeof(pi::Input)), 1u);
    const pi::TouchContact touch{0, pi::kPointerFlagDown | pi::kPointerFlagUp, 5, 5, 0};
    EXPECT_TRUE(PrivacyMode::sendTouchInput(1, &touch));
    EXPECT_EQ(injected.load(), 2);
    disablePrivacyMode();
    SetPrivacyModeSetting(false);
}

}  // namespace
