// The viewer glue: the error texts, the cursor's scaling and its hand-over before the first frame, the
// clipboard's gates, the peer's cursor bounds, and the three threads meeting while the viewer goes away.
#include "IvraDisplayQt/app/controller/IvraConnectedControls.h"
#include "IvraDisplayQt/app/controller/IvraViewerGlue.h"
#include "controller_doubles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

using namespace IvraController;
using namespace ControllerTest;

namespace {

struct Glue : ::testing::Test {
    FreshStore fresh;
    UiSignals& ui = *UiSignals::instance();
    RecordingEngine engine;
    SharedState state;
    RecordingMessages messages;
    ConnectedControls controls{ui, *fresh.store, engine, state};
    ViewerGlue glue{ui, *fresh.store, engine, state, controls, messages};
    RecordingViewer viewer;
    UiRecorder rec{ui};

    static QImage Frame(int w, int h) {
        QImage f(w, h, QImage::Format_RGB32);
        f.fill(Qt::black);
        return f;
    }
    static QImage Cursor(int w, int h) {
        QImage c(w, h, QImage::Format_ARGB32);
        c.fill(Qt::white);
        return c;
    }
};

}  // namespace

TEST_F(Glue, ConnectErrorTexts) {
    struct Case { QString in; const char* out; };
    for (const Case& k : {Case{QString::fromLatin1(ViewerGlue::kProxyDisabledText), ViewerGlue::kProxyDisabledText},
                          Case{QStringLiteral("socket closed"), "Connection failed."},
                          Case{QString(), "Connection failed."},
                          Case{QStringLiteral("Connection failed: RDP Proxy connections are disabled"), "Connection failed."}})
        EXPECT_EQ(ViewerGlue::connectErrorText(k.in).toStdString(), k.out) << k.in.toStdString();
}

TEST_F(Glue, AConnectErrorShowsOneDialogAndAlwaysEndsTheStartingState) {
    state.connectionStarting = true;
    // A second failure while the first dialog waits: no second dialog over it.
    messages.whileShown = [this] { glue.desktopConnectError(QStringLiteral("again")); };
    glue.desktopConnectError(QStringLiteral("x"));
    EXPECT_EQ(messages.shown, (std::vector<std::string>{"Ivra Display|Connection failed."}));
    EXPECT_EQ(rec.count("toUI_connectionEnded"), 2);
    EXPECT_FALSE(state.connectionStarting.load());
}

TEST_F(Glue, PaintingModeScalesTheCursorToTheFrame) {
    state.viewerDrawsCursor = false;
    glue.setViewer(&viewer, QStringLiteral("v1"));
    glue.presentFrame(Frame(1920, 1080));
    glue.setCursorImage(Cursor(32, 32), 10, 6, 3840, 2160);
    const auto k = glue.kept();
    EXPECT_EQ(k.cursorSize, QSize(16, 16));
    EXPECT_EQ(k.hotX, 5);
    EXPECT_EQ(k.hotY, 3);
    // Painted at the position less the hot spot.
    glue.setCursorPosition(0.5f, 0.5f, false);
    glue.presentFrame(Frame(1920, 1080));
    std::lock_guard<std::mutex> l(viewer.lock);
    EXPECT_EQ(viewer.last.pixel(955 + 8, 537 + 8), QColor(Qt::white).rgb());
    EXPECT_EQ(viewer.last.pixel(955 - 2, 537 - 2), QColor(Qt::black).rgb());
}

TEST_F(Glue, ACursorPositionBeforeTheViewerIsAppliedWithTheFirstFrame) {
    state.viewerDrawsCursor = true;
    glue.setCursorImage(Cursor(16, 16), 1, 1, 1920, 1080);
    glue.setCursorPosition(0.25f, 0.75f, false);
    EXPECT_TRUE(glue.kept().pendingCursorPosition);
    glue.setViewer(&viewer, QStringLiteral("v1"));
    glue.presentFrame(Frame(64, 64));
    {
        std::lock_guard<std::mutex> l(viewer.lock);
        EXPECT_EQ(viewer.calls, (std::vector<std::string>{"SetCursorImage", "SetCursorPosition 0.250000 0.750000 false"}));
        EXPECT_EQ(viewer.presented, 1);
    }
    EXPECT_FALSE(glue.kept().pendingCursorPosition);
    // Later positions go straight to the viewer.
    glue.setCursorPosition(0.5f, 0.5f, true);
    std::lock_guard<std::mutex> l(viewer.lock);
    EXPECT_EQ(viewer.calls.back(), "SetCursorPosition 0.500000 0.500000 true");
}

// Pictures the viewer shows as the decoder's planes never pass the glue: the question asked before each
// one tells whether they may, and hands the early cursor over in place of the first frame.
TEST_F(Glue, PicturesGoUnchangedOnlyWhileTheViewerDrawsTheCursorAndTheEarlyCursorStillArrives) {
    state.viewerDrawsCursor = false;
    glue.setViewer(&viewer, QStringLiteral("v1"));
    EXPECT_FALSE(glue.takesPicturesUnchanged());
    glue.setViewer(nullptr, QString());
    state.viewerDrawsCursor = true;
    glue.setCursorImage(Cursor(16, 16), 1, 1, 1920, 1080);
    glue.setCursorPosition(0.25f, 0.75f, false);
    EXPECT_TRUE(glue.takesPicturesUnchanged());
    EXPECT_TRUE(glue.kept().pendingCursorPosition);  // no viewer yet: kept
    glue.setViewer(&viewer, QStringLiteral("v1"));
    EXPECT_TRUE(glue.takesPicturesUnchanged());
    EXPECT_FALSE(glue.kept().pendingCursorPosition);
    std::lock_guard<std::mutex> l(viewer.lock);
    EXPECT_EQ(viewer.calls, (std::vector<std::string>{"SetCursorImage", "SetCursorPosition 0.250000 0.750000 false"}));
    EXPECT_EQ(viewer.presented, 0);
}

TEST_F(Glue, ThePeersCursorIsBounded) {
    state.viewerDrawsCursor = false;
    glue.setCursorImage(QImage(), 0, 0, 1920, 1080);
    glue.setCursorImage(Cursor(257, 16), 0, 0, 1920, 1080);
    glue.setCursorImage(Cursor(16, 4096), 0, 0, 1920, 1080);
    EXPECT_FALSE(glue.kept().haveCursorImage);
    // Remote width 0 (and a hot spot outside the image) neither divide by zero nor leave the image.
    glue.setViewer(&viewer, QString());
    glue.presentFrame(Frame(100, 100));
    glue.setCursorImage(Cursor(16, 16), 400, -3, 0, 0);
    const auto k = glue.kept();
    EXPECT_TRUE(k.haveCursorImage);
    EXPECT_LE(k.hotX, k.cursorSize.width());
    EXPECT_GE(k.hotY, 0);
    glue.setCursorPosition(std::nanf(""), 2.0f, false);  // ignored
    glue.setCursorPosition(7.0f, -1.0f, false);          // held at the edges
    glue.presentFrame(Frame(100, 100));
}

TEST_F(Glue, TheClipboardLeavesOnlyWhenAllowedByUserPolicyAndGrant) {
    const char text[] = "secret";
    struct Case { bool allow; bool policy; int access; bool sent; };
    for (const Case& k : {Case{true, false, 0, true}, Case{false, false, 0, false}, Case{true, true, 0, false},
                          Case{true, false, 1, false}, Case{true, false, 2, true}}) {
        engine.clipboard.clear();
        state.allowClipboardSync = k.allow;
        fresh.store->m_disableClipboardSync = k.policy;
        engine.accessLevel = k.access;
        glue.clipboardChanged(1, text, sizeof text);
        ASSERT_EQ(engine.clipboard.size(), k.sent ? 1u : 0u) << k.allow << k.policy << k.access;
        if (k.sent) {
            EXPECT_EQ(engine.clipboard[0], QByteArray("secret"));
        }
    }
    engine.clipboard.clear();
    fresh.store->m_disableClipboardSync = false;
    engine.accessLevel = 0;
    glue.clipboardChanged(1, "x", 1);     // one byte: only the terminator
    glue.clipboardChanged(2, text, sizeof text);  // not text
    EXPECT_TRUE(engine.clipboard.empty());
}

TEST_F(Glue, ClosingAConnectionClosesOnlyItsOwnViewer) {
    glue.setViewer(&viewer, QStringLiteral("mine"));
    glue.desktopConnectionClosed(QStringLiteral("other"));
    {
        std::lock_guard<std::mutex> l(viewer.lock);
        EXPECT_TRUE(viewer.calls.empty());
    }
    glue.desktopConnectionClosed(QStringLiteral("mine"));
    std::lock_guard<std::mutex> l(viewer.lock);
    EXPECT_EQ(viewer.calls, (std::vector<std::string>{"Close"}));
}

TEST_F(Glue, FramesAndCursorFromTheirThreadsWhileTheSessionReplacesTheViewer) {
    state.viewerDrawsCursor = false;
    std::atomic<bool> stop{false};
    std::thread decode([&] {
        const QImage f = Frame(320, 200);
        while (!stop) glue.presentFrame(f);
    });
    std::thread cursor([&] {
        const QImage c = Cursor(8, 8);
        float x = 0;
        while (!stop) {
            glue.setCursorImage(c, 1, 1, 640, 400);
            glue.setCursorPosition(x, 1 - x, false);
            x = x > 1 ? 0 : x + 0.01f;
        }
    });
    while (!glue.kept().haveFrame) std::this_thread::yield();
    // The session makes and deletes viewers: each is deleted right after it was taken away.
    int presented = 0;
    for (int i = 0; i < 200; ++i) {
        auto v = std::make_unique<RecordingViewer>();
        glue.setViewer(v.get(), QStringLiteral("s"));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        glue.setViewer(nullptr, QString());
        presented += v->presented;
        v.reset();
    }
    stop = true;
    decode.join();
    cursor.join();
    EXPECT_GT(presented, 0);
}
