// The crossing of keyboard-and-mouse sharing over a synthetic event feed: local monitors, the cursor and the
// window in memory, the remote layout in a recording viewer connection.
#include "Subsystems/sessions/tests/kms_test_support.h"

#include <gtest/gtest.h>

using namespace kms_test;
using Ivra::Sessions::KMSManager;

namespace {

class KmsManagerTest : public ::testing::Test {
protected:
    void SetUp() override { Ivra::Input::resetCaptureState(); }
    void TearDown() override {
        manager.reset();
        Ivra::Input::resetCaptureState();
    }
    void Start(int side, const std::vector<KMSRect>& local, const std::vector<KMSRect>& remote) {
        auto d = std::make_unique<FakeDesktop>();
        desktop = d.get();
        desktop->monitors = local;
        connection.SetRemote(remote);
        manager = std::make_unique<KMSManager>(&connection, std::move(d));
        ASSERT_TRUE(manager->hooked());
        manager->setHostPosition(side);
    }
    // A move to a local point (the cursor follows it, clipped to nothing: the feed says where it goes).
    ph::Verdict MoveTo(int32_t x, int32_t y) {
        ph::MouseEvent e;
        e.x = x, e.y = y;
        e.dx = x - desktop->cx, e.dy = y - desktop->cy;
        desktop->cx = x, desktop->cy = y;
        return desktop->hooks().feedMouse(e);
    }
    // A move while parked: the cursor moves away from the park point by (dx, dy).
    ph::Verdict MoveBy(int32_t dx, int32_t dy) {
        ph::MouseEvent e;
        desktop->cx = desktop->parkX + dx, desktop->cy = desktop->parkY + dy;
        e.x = desktop->cx, e.y = desktop->cy;
        e.dx = dx, e.dy = dy;
        return desktop->hooks().feedMouse(e);
    }
    SentPointer LastPointer() {
        std::lock_guard<std::mutex> l(connection.m);
        return connection.pointers.empty() ? SentPointer{} : connection.pointers.back();
    }
    size_t PointerCount() {
        std::lock_guard<std::mutex> l(connection.m);
        return connection.pointers.size();
    }
    void ExpectLocal() {
        EXPECT_FALSE(manager->overRemote());
        EXPECT_FALSE(desktop->hidden);
        EXPECT_FALSE(desktop->widget);
        EXPECT_FALSE(desktop->parked);
        EXPECT_FALSE(desktop->hooks().swallowWanted());
    }
    void ExpectRemote() {
        EXPECT_TRUE(manager->overRemote());
        EXPECT_TRUE(desktop->hidden);
        EXPECT_TRUE(desktop->widget);
        EXPECT_TRUE(desktop->parked);
        EXPECT_TRUE(desktop->hooks().swallowWanted());
    }

    RecordingConnection connection;
    FakeDesktop* desktop = nullptr;
    std::unique_ptr<KMSManager> manager;
};

const KMSRect kFullHd{0, 0, 1920, 1080};

// One step of a crossing case: a local move to (a, b), or a parked move by (a, b); then the state expected.
struct Step {
    bool parked;
    int32_t a, b;
    bool overRemote;
    int32_t remoteX, remoteY;  // after the step while over remote; the cursor's position once back
};
struct CrossingCase {
    const char* name;
    int side;
    std::vector<KMSRect> local;
    std::vector<KMSRect> remote;
    std::vector<Step> steps;
};

TEST_F(KmsManagerTest, CrossingCases) {
    const std::vector<CrossingCase> cases = {
        {"right side: an inner edge stays, the outer edge enters at the remote left bound",
         KMSManager::kSideRight,
         {{0, 0, 1920, 1080}, {1920, 0, 3840, 1080}},
         {kFullHd},
         {{false, 1925, 500, false, 1925, 500}, {false, 3845, 500, true, 0, 500}}},
        {"two remote monitors: a shared edge stays over remote",
         KMSManager::kSideRight,
         {kFullHd},
         {{0, 0, 1920, 1080}, {1920, 0, 3840, 1080}},
         {{false, 1925, 500, true, 0, 500}, {true, 1919, 0, true, 1919, 500}, {true, 2, 0, true, 1921, 500}}},
        {"two remote monitors with a gap: moving into the gap leaves",
         KMSManager::kSideRight,
         {kFullHd},
         {{0, 0, 1920, 1080}, {2000, 0, 3920, 1080}},
         {{false, 1925, 500, true, 0, 500}, {true, 1900, 0, true, 1900, 500}, {true, 95, 0, false, 1919, 500}}},
        {"right side: top, right and bottom hold; the left edge returns at y plus the monitor's top, clamped",
         KMSManager::kSideRight,
         {{0, 0, 1920, 1080}, {1920, 200, 3840, 1280}},
         {kFullHd},
         {{false, 3845, 700, true, 0, 700},
          {true, 0, -900, true, 0, 0},
          {true, 5000, 0, true, 1920, 0},
          {true, 0, 2000, true, 1920, 1080},
          {true, -1925, 0, false, 3839, 1279}}},
        {"top side: enters at the remote bottom bound and returns at the desktop's top",
         KMSManager::kSideTop,
         {kFullHd},
         {{0, 0, 2560, 1440}},
         {{false, 800, -3, true, 800, 1440}, {true, 0, -40, true, 800, 1400}, {true, 0, 45, false, 800, 0}}},
        {"no remote monitors: the first move returns at once",
         KMSManager::kSideRight,
         {kFullHd},
         {},
         {{false, 1925, 300, true, 0, 300}, {true, 1, 0, false, 1919, 300}}},
    };
    for (const CrossingCase& c : cases) {
        SCOPED_TRACE(c.name);
        manager.reset();
        Ivra::Input::resetCaptureState();
        Start(c.side, c.local, c.remote);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step& s = c.steps[i];
            const bool wasRemote = manager->overRemote();
            const size_t before = PointerCount();
            const ph::Verdict v = s.parked ? MoveBy(s.a, s.b) : MoveTo(s.a, s.b);
            ASSERT_EQ(manager->overRemote(), s.overRemote);
            if (s.overRemote) {
                ExpectRemote();
                int32_t rx = 0, ry = 0;
                manager->remotePosition(rx, ry);
                EXPECT_EQ(rx, s.remoteX);
                EXPECT_EQ(ry, s.remoteY);
                // Every move over remote reaches the peer at the remote position, and no local program sees it.
                ASSERT_EQ(PointerCount(), before + 1);
                EXPECT_EQ(LastPointer().kind, 1u);
                EXPECT_EQ(LastPointer().x, s.remoteX);
                EXPECT_EQ(LastPointer().y, s.remoteY);
                EXPECT_EQ(LastPointer().flags, 128);
                EXPECT_EQ(v, ph::Verdict::Swallow);
                // The cursor stays parked in the middle of the monitor it left.
                EXPECT_EQ(desktop->cx, desktop->parkX);
                EXPECT_EQ(desktop->cy, desktop->parkY);
            } else {
                ExpectLocal();
                if (wasRemote) {  // back: the leaving move is swallowed and not sent
                    EXPECT_EQ(v, ph::Verdict::Swallow);
                    EXPECT_EQ(PointerCount(), before);
                    EXPECT_EQ(desktop->cx, s.remoteX);
                    EXPECT_EQ(desktop->cy, s.remoteY);
                } else {
                    EXPECT_EQ(v, ph::Verdict::Pass);
                    EXPECT_EQ(PointerCount(), before);
                }
            }
        }
    }
}

TEST_F(KmsManagerTest, AnEventDuringACrossingIsSwallowed) {
    Start(KMSManager::kSideRight, {kFullHd}, {kFullHd});
    ph::Verdict during = ph::Verdict::Pass;
    desktop->onShow = [&] {
        ph::MouseEvent e;
        e.x = 1930, e.y = 10;
        during = manager->mouseHook(e);
    };
    MoveTo(1925, 10);
    EXPECT_EQ(during, ph::Verdict::Swallow);
    EXPECT_TRUE(manager->overRemote());
}

TEST_F(KmsManagerTest, ALostConnectionBringsTheMouseBackAndSwallowsNothing) {
    Start(KMSManager::kSideRight, {kFullHd}, {kFullHd});
    MoveTo(1925, 400);
    ASSERT_TRUE(manager->overRemote());
    MoveBy(300, 0);
    connection.Drop();
    const size_t before = PointerCount();
    EXPECT_EQ(MoveBy(10, 0), ph::Verdict::Pass);
    ExpectLocal();
    EXPECT_EQ(desktop->cx, 1919);  // the re-entry point on the edge it left by
    EXPECT_EQ(desktop->cy, 400);
    EXPECT_EQ(PointerCount(), before);
    // Nothing crosses over again while there is no connection.
    EXPECT_EQ(MoveTo(1930, 400), ph::Verdict::Pass);
    EXPECT_FALSE(manager->overRemote());
}

TEST_F(KmsManagerTest, AKeyAfterTheConnectionWentAwayAlsoBringsTheMouseBack) {
    Start(KMSManager::kSideRight, {kFullHd}, {kFullHd});
    MoveTo(1925, 400);
    ASSERT_TRUE(manager->overRemote());
    connection.Drop();
    EXPECT_EQ(desktop->hooks().feedKey({'A', 38, true}), ph::Verdict::Pass);
    ExpectLocal();
    std::lock_guard<std::mutex> l(connection.m);
    EXPECT_TRUE(connection.keys.empty());
}

TEST_F(KmsManagerTest, KeysAreSentAndSwallowedOnlyWhileOverRemote) {
    Start(KMSManager::kSideRight, {kFullHd}, {kFullHd});
    EXPECT_EQ(desktop->hooks().feedKey({'A', 38, true}), ph::Verdict::Pass);
    MoveTo(1925, 400);
    EXPECT_EQ(desktop->hooks().feedKey({'A', 38, true}), ph::Verdict::Swallow);
    EXPECT_EQ(desktop->hooks().feedKey({'A', 38, false}), ph::Verdict::Swallow);
    std::lock_guard<std::mutex> l(connection.m);
    ASSERT_EQ(connection.keys.size(), 2u);
    EXPECT_EQ(connection.keys[1].flags & 0x40, 0x40);
}

TEST_F(KmsManagerTest, DeletingWhileOverRemoteEndsLocal) {
    Start(KMSManager::kSideRight, {kFullHd}, {kFullHd});
    MoveTo(1925, 400);
    ASSERT_TRUE(manager->overRemote());
    bool hidden = true, widget = true, parked = true, swallow = true;
    desktop->onDestroy = [&](const FakeDesktop& d) {
        hidden = d.hidden, widget = d.widget, parked = d.parked;
        swallow = const_cast<FakeDesktop&>(d).hooks().swallowWanted();
    };
    manager.reset();
    desktop = nullptr;
    EXPECT_FALSE(hidden);
    EXPECT_FALSE(widget);
    EXPECT_FALSE(parked);
    EXPECT_FALSE(swallow);
    EXPECT_FALSE(Ivra::Input::captureState().captureActive);
    EXPECT_FALSE(Ivra::Input::captureState().positionValid);
    EXPECT_TRUE(Ivra::Input::captureState().keyboardPassThrough);
}

TEST_F(KmsManagerTest, SideOutOfRangeKeepsTheOldSide) {
    Start(KMSManager::kSideLeft, {kFullHd}, {kFullHd});
    manager->setHostPosition(7);
    EXPECT_EQ(manager->hostSide(), KMSManager::kSideLeft);
    EXPECT_EQ(MoveTo(1925, 10), ph::Verdict::Pass);
    EXPECT_FALSE(manager->overRemote());
    EXPECT_EQ(MoveTo(-5, 10), ph::Verdict::Swallow);  // sent as the entry point by the mouse capture
    EXPECT_TRUE(manager->overRemote());
    int32_t rx = 0, ry = 0;
    manager->remotePosition(rx, ry);
    EXPECT_EQ(rx, 1920);
    EXPECT_EQ(ry, 10);
}

}  // namespace
