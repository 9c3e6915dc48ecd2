// The interface's C++ tests: one QApplication for the whole program (the bridge's tray menu is a widget).
// Tests that show windows get a private Xvfb (so no other test's windows or focus get in the way); the
// others run on the offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>
#include <string>

#include "Subsystems/IvraUI/tests/ui_test_support.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const std::string filter = ::testing::GTEST_FLAG(filter);
    const bool wantsDisplay = filter == "*" || filter.find("Window") != std::string::npos ||
                              filter.find("Tray") != std::string::npos || filter.find("Qml") != std::string::npos;
    bool x = false;
    if (wantsDisplay) x = Ivra::UI::Test::StartPrivateXvfb();
    ::setenv("QT_QPA_PLATFORM", x ? "xcb" : "offscreen", 1);
    ::setenv("QSG_RENDER_LOOP", "basic", 0);
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
    // Every test's state under a folder of its own (the user's app-theme value among it).
    Ivra::UI::Test::UseFreshRoots();
    int result;
    {
        QApplication app(argc, argv);
        app.setQuitOnLastWindowClosed(false);
        result = RUN_ALL_TESTS();
    }
    Ivra::UI::Test::StopPrivateXvfb();
    return result;
}
