// Fit to screen with a fake clock: what goes to the host when, the follow of resizes, the overlay's delay.
#include "IvraDisplayQt/app/controller/IvraConnectedControls.h"
#include "IvraDisplayQt/app/controller/IvraFitScreen.h"
#include "controller_doubles.h"

#include <gtest/gtest.h>

using namespace IvraController;
using namespace ControllerTest;

namespace {

struct Fit : ::testing::Test {
    FreshStore fresh;
    UiSignals& ui = *UiSignals::instance();
    RecordingEngine engine;
    SharedState state;
    RecordingMessages messages;
    ConnectedControls controls{ui, *fresh.store, engine, state};
    ViewerGlue glue{ui, *fresh.store, engine, state, controls, messages};
    RecordingOverlay overlay;
    FakeClock clock;
    FitScreen fit{*fresh.store, engine, glue, overlay, clock};
    RecordingViewer viewer;

    Fit() {
        ConnectionState c;
        c.session = true;
        engine.connections[QStringLiteral("v1")] = c;
        glue.setWindowListener(&fit);
        viewer.width = 1280;
        viewer.height = 720;
    }
    bool fitStored() { return fresh.store->value(IvraSettingsStore::MainStore, QStringLiteral("IvraFitScreen"), false).toBool(); }
};

}  // namespace

TEST_F(Fit, EnabledBeforeTheWindowSendsNothingUntilItStartsThenOnce) {
    fit.fitToScreen(true, QStringLiteral("v1"));
    EXPECT_TRUE(engine.calls.empty());
    EXPECT_TRUE(fitStored());
    glue.setViewer(&viewer, QStringLiteral("v1"));
    glue.showDesktopViewerWindow();
    const std::vector<std::string> once{"setConnectionScreenSize 1280x720", "sendPrimaryPacket ddet", "sendFitScreenChange true"};
    EXPECT_EQ(engine.calls, once);
    glue.showDesktopViewerWindow();  // a second start sends nothing more
    EXPECT_EQ(engine.calls, once);
}

TEST_F(Fit, WithAViewerTheSizeGoesBeforeTheExtendAdd) {
    glue.setViewer(&viewer, QStringLiteral("v1"));
    fit.fitToScreen(true, QStringLiteral("v1"));
    EXPECT_EQ(engine.calls, (std::vector<std::string>{"setConnectionScreenSize 1280x720", "sendPrimaryPacket ddet",
                                                      "sendFitScreenChange true"}));
    EXPECT_EQ(overlay.changes, (std::vector<bool>{true}));
    clock.advance(FitScreen::kOverlayHideMs);
    EXPECT_EQ(overlay.changes, (std::vector<bool>{true, false}));
}

TEST_F(Fit, DisableSendsTheNoFitChangeAndLaterResizesSendNothing) {
    glue.setViewer(&viewer, QStringLiteral("v1"));
    fit.fitToScreen(true, QStringLiteral("v1"));
    engine.calls.clear();
    fit.fitToScreen(false, QStringLiteral("v1"));
    EXPECT_EQ(engine.calls, (std::vector<std::string>{"sendFitScreenChange false"}));
    EXPECT_FALSE(fitStored());
    engine.calls.clear();
    fit.userResizeFinished();
    fit.fullscreenChanged();
    EXPECT_TRUE(engine.calls.empty());
}

TEST_F(Fit, EachResizeSendsOnceAndTheOverlayGoesAfterTheLastChange) {
    glue.setViewer(&viewer, QStringLiteral("v1"));
    fit.fitToScreen(true, QStringLiteral("v1"));
    for (int i = 0; i < 10; ++i) {
        fit.fitToScreen(false, QStringLiteral("v1"));
        fit.fitToScreen(true, QStringLiteral("v1"));
    }
    engine.calls.clear();
    overlay.changes.clear();
    clock.advance(3000);
    viewer.width = 1600;
    fit.userResizeFinished();
    EXPECT_EQ(engine.calls, (std::vector<std::string>{"setConnectionScreenSize 1600x720", "sendPrimaryPacket ddmt"}));
    // The first hide timer (started 3000 ms ago) must not take the overlay away early.
    clock.advance(1000);
    EXPECT_EQ(overlay.changes, (std::vector<bool>{true}));
    clock.advance(2999);
    EXPECT_EQ(overlay.changes, (std::vector<bool>{true}));
    clock.advance(1);
    EXPECT_EQ(overlay.changes, (std::vector<bool>{true, false}));
    engine.calls.clear();
    fit.fullscreenChanged();
    EXPECT_EQ(engine.calls, (std::vector<std::string>{"setConnectionScreenSize 1600x720", "sendPrimaryPacket ddmt"}));
}

TEST_F(Fit, WithoutTheSessionNothingIsStored) {
    fit.fitToScreen(true, QStringLiteral("nobody"));
    EXPECT_FALSE(fitStored());
    engine.rdp = false;
    fit.fitToScreen(true, QStringLiteral("v1"));
    EXPECT_FALSE(fitStored());
    EXPECT_TRUE(engine.calls.empty());
}
