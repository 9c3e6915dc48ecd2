// The viewer tests' program: a GUI application on $DISPLAY when there is one (the window tests need it),
// else on the offscreen platform (the window tests then skip).
#include <gtest/gtest.h>

#include <QGuiApplication>

#include <cstdlib>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    else ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    // Frames rendered on this thread: a test sees each one before it looks at the screen.
    ::setenv("QSG_RENDER_LOOP", "basic", 0);
    QGuiApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
