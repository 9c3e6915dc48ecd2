#include "Subsystems/utility/Ivra_PrivacyMode.h"

#include "Platform/display/display.h"
#include "Platform/input/input.h"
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

using State = PrivacyMode::State;

class PrivacyModeTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (DISPLAY is not set)";
        m_lock = std::make_unique<Platform::display::ScreenLock>();
        ASSERT_TRUE(m_lock->Ok());
        pi::SwitchInputDesktop(L"Default");
        SetHooks(true);
        SetPrivacyModeSetting(true);
    }
    void TearDown() override {
        if (!m_lock) return;
        disablePrivacyMode();
        EXPECT_TRUE(PrivacyMode::WaitForState(
            [](const State& s) { return s.runningWatchers == 0 && s.runningWindowThreads == 0; }, 10000));
        EXPECT_FALSE(pi::IsLocalInputBlocked());
        pi::SetInjectionObserver(nullptr);
        pi::SwitchInputDesktop(L"Default");
        PrivacyMode::SetHooks({});
        SetPrivacyModeSetting(false);
    }
    void SetHooks(bool system, bool composition = false) {
        PrivacyMode::Hooks hooks;
        hooks.isUserSystem = [system] { return system; };
        hooks.isCompositionEnabled = [composition] { return composition; };
        hooks.consoleUserSid = [] { return std::wstring(L"S-1-5-21-1-2-3-1001"); };
        hooks.setDWORDRegValue = [this](const std::wstring& key, const std::wstring& name, uint32_t value) {
            std::lock_guard<std::mutex> lock(m_writesMutex);
            m_writes.emplace_back(key, name, value);
            return 0L;
        };
        PrivacyMode::SetHooks(hooks);
    }
    static bool WaitFor(const std::function<bool(const State&)>& predicate) {
        return PrivacyMode::WaitForState(predicate, 10000);
    }
    static bool HasDesktops(const State& s, std::vector<std::wstring> names) { return s.desktops == names; }
    std::vector<std::tuple<std::wstring, std::wstring, uint32_t>> Writes() {
        std::lock_guard<std::mutex> lock(m_writesMutex);
        return m_writes;
    }

    std::unique_ptr<Platform::display::ScreenLock> m_lock;
    std::mutex m_writesMutex;
    std::vector<std::tuple<std::wstring, std::wstring, uint32_t>> m_writes;
};

TEST_F(PrivacyModeTest, OnlyForSystemWithTheSettingOn) {
    SetHooks(false);
    EXPECT_FALSE(enablePrivacyMode());
    SetHooks(true);
    SetPrivacyModeSetting(false);
    EXPECT_FALSE(enablePrivacyMode());
    const State s = PrivacyMode::GetState();
    EXPECT_FALSE(s.enabled);
    EXPECT_EQ(s.runningWatchers, 0);
    disablePrivacyMode();  // nothing was created: no registry value
    EXPECT_TRUE(Writes().empty());
}

TEST_F(PrivacyModeTest, WindowBlocksLocalInputAndDisableGivesItBack) {
    SetHooks(true, true);
    ASSERT_TRUE(enablePrivacyMode());
    ASSERT_TRUE(WaitFor([](const State& s) { return HasDesktops(s, {L"Default"}); }));
    ASSERT_TRUE(WaitFor([](const State&) { return pi::IsLocalInputBlocked(); }));
    const uint32_t window = PrivacyMode::WindowOfDesktop(L"Default");
    ASSERT_NE(window, 0u);
    EXPECT_TRUE(Platform::windows::IsExcludedFromCapture(window));

    EXPECT_TRUE(enablePrivacyMode());  // already on: no second watcher
    EXPECT_EQ(PrivacyMode::GetState().runningWatchers, 1);

    disablePrivacyMode();
    EXPECT_TRUE(PrivacyMode::GetState().desktops.empty());
    EXPECT_FALSE(pi::IsLocalInputBlocked());
    ASSERT_TRUE(WaitFor([](const State& s) { return s.runningWatchers == 0 && s.runningWindowThreads == 0; }));
    const auto writes = Writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(std::get<0>(writes[0]), L"S-1-5-21-1-2-3-1001\\Software\\Microsoft\\Windows\\DWM");
    EXPECT_EQ(std::get<1>(writes[0]), L"EnableAeroPeek");
    EXPECT_EQ(std::get<2>(writes[0]), 0u);
    EXPECT_EQ(std::get<2>(writes[1]), 1u);
}

// Without a SID seam the console user comes from the real lookup of the console session.
TEST_F(PrivacyModeTest, AeroPeekIsWrittenForTheConsoleUser) {
    PrivacyMode::Hooks hooks;
    hooks.isUserSystem = [] { return true; };
    hooks.isCompositionEnabled = [] { return true; };
    hooks.setDWORDRegValue = [this](const std::wstring& key, const std::wstring& name, uint32_t value) {
        std::lock_guard<std::mutex> lock(m_writesMutex);
        m_writes.emplace_back(key, name, value);
        return 0L;
    };
    PrivacyMode::SetHooks(hooks);
    setenv("IVRA_CONSOLE_SESSION", "6:1001", 1);
    ASSERT_TRUE(enablePrivacyMode());
    ASSERT_TRUE(WaitFor([](const State& s) { return HasDesktops(s, {L"Default"}); }));
    disablePrivacyMode();
    unsetenv("IVRA_CONSOLE_SESSION");
    const auto writes = Writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(std::get<0>(writes[0]), L"S-1-5-21-0-0-0-1001\\Software\\Microsoft\\Windows\\DWM");
    EXPECT_EQ(std::get<1>(writes[0]), L"EnableAeroPeek");
}

TEST_F(PrivacyModeTest, InjectionRunsOnTheDesktopsThread) {
    std::mutex mutex;
    std::vector<std::thread::id> injectors;
    pi::SetInjectionObserver([&](uint32_t) {
        std::lock_guard<std::mutex> lock(mutex);
        injectors.push_back(std::this_thread::get_id());
    });
    const pi::Input move = MouseMove(100, 100);
    EXPECT_EQ(PrivacyMode::sendInput(1, &move, sizeof(pi::Input)), 1u);  // off: on this thread

    ASSERT_TRUE(enablePrivacyMode());
    ASSERT_TRUE(WaitFor([](const State& s) { return HasDesktops(s, {L"Default"}); }));
    EXPECT_EQ(PrivacyMode::sendInput(1, &move, sizeof(pi::Input)), 1u);
    const pi::TouchContact touch{0, pi::kPointerFlagDown | pi::kPointerFlagUp, 5, 5, 0};
    EXPECT_TRUE(PrivacyMode::sendTouchInput(1, &touch));
    EXPECT_EQ(PrivacyMode::sendInput(1, &move, 3), 0u);  // a bad record size still fails there

    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(injectors.size(), 3u);
    EXPECT_EQ(injectors[0], std::this_thread::get_id());
    EXPECT_NE(injectors[1], std::this_thread::get_id());
    EXPECT_EQ(injectors[2], injectors[1]);
}

TEST_F(PrivacyModeTest, DesktopSwitchGetsItsOwnWindowAndWinlogonNeverBlocks) {
    ASSERT_TRUE(enablePrivacyMode());
    ASSERT_TRUE(WaitFor([](const State& s) { return HasDesktops(s, {L"Default"}); }));
    ASSERT_TRUE(WaitFor([](const State&) { return pi::IsLocalInputBlocked(); }));

    pi::SwitchInputDesktop(L"Winlogon");
    ASSERT_TRUE(WaitFor([](const State& s) { return HasDesktops(s, {L"Default", L"Winlogon"}); }));
    ASSERT_TRUE(WaitFor([](const State&) { return !pi::IsLocalInputBlocked(); }));
    const pi::Input move = MouseMove(0, 0);
    EXPECT_EQ(PrivacyMode::sendInput(1, &move, sizeof(pi::Input)), 1u);  // through the Winlogon window
    EXPECT_FALSE(pi::IsLocalInputBlocked());

    pi::SwitchInputDesktop(L"Default");
    ASSERT_TRUE(WaitFor([](const State&) { return pi::IsLocalInputBlocked(); }));
    EXPECT_EQ(PrivacyMode::GetState().desktops.size(), 2u);

}

TEST_F(PrivacyModeTest, InjectionIsDroppedWhileTheDesktopHasNoWindow) {
    // The window thread finds no desktop name, so no window ever exists; the watcher backs off.
    std::atomic<int> calls{0};
    PrivacyMode::Hooks hooks;
    hooks.isUserSystem = [] { return true; };
    hooks.inputDesktopName = [&calls] { return calls++ % 2 == 0 ? std::wstring(L"Default") : std::wstring(); };
    PrivacyMode::SetHooks(hooks);
    ASSERT_TRUE(enablePrivacyMode());
    ASSERT_TRUE(WaitFor([](const State& s) {
        auto it = s.failures.find(L"Default");
        return it != s.failures.end() && it->second >= 2;
    }));
    hooks.inputDesktopName = [] { return std::wstring(L"Default"); };
    PrivacyMode::SetHooks(hooks);
    // Until the next try the desktop has no window: input is dropped and reported as such.
    const pi::Input move = MouseMove(0, 0);
    if (PrivacyMode::GetState().desktops.empty()) {
        EXPECT_EQ(PrivacyMode::sendInput(1, &move, sizeof(pi::Input)), 0u);
    }
    // After the pause the window comes, and the failures are forgotten.
    ASSERT_TRUE(WaitFor([](const State& s) { return HasDesktops(s, {L"Default"}) && s.failures.empty(); }));
    EXPECT_EQ(PrivacyMode::sendInput(1, &move, sizeof(pi::Input)), 1u);

    EXPECT_EQ(PrivacyMode::BackoffDelayMsForTest(1), 100u);
    EXPECT_EQ(PrivacyMode::BackoffDelayMsForTest(2), 200u);
    EXPECT_EQ(PrivacyMode::BackoffDelayMsForTest(5), 1600u);
    EXPECT_EQ(PrivacyMode::BackoffDelayMsForTest(7), 5000u);
    EXPECT_EQ(PrivacyMode::BackoffDelayMsForTest(40), 5000u);
}

TEST_F(PrivacyModeTest, QuickTogglesLeaveOneWatcherAndNoStaleEntry) {
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(enablePrivacyMode());
        disablePrivacyMode();  // often before the window thread has entered its window
    }
    ASSERT_TRUE(WaitFor([](const State& s) { return s.runningWatchers == 0 && s.runningWindowThreads == 0; }));
    EXPECT_TRUE(PrivacyMode::GetState().desktops.empty());
    EXPECT_FALSE(pi::IsLocalInputBlocked());

    ASSERT_TRUE(enablePrivacyMode());
    disablePrivacyMode();
    ASSERT_TRUE(enablePrivacyMode());
    ASSERT_TRUE(WaitFor([](const State& s) { return s.runningWatchers == 1 && HasDesktops(s, {L"Default"}); }));
    ASSERT_TRUE(WaitFor([](const State&) { return pi::IsLocalInputBlocked(); }));
}

}  // namespace
