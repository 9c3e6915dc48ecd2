// The widget message box: corner placement, the automatic close, and links in the text.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QTimer>

#include "Subsystems/IvraUI/Ivra_QMessageBox.h"

namespace {

using Ivra::UI::Ivra_QMessageBox;

TEST(MessageBox, CornerArithmetic) {
    const QRect screen(0, 0, 1920, 1080);
    const QRect second(1920, 0, 1280, 1024);
    const struct {
        int position;
        QRect screen;
        QPoint at;  // (-1, -1): no move
    } rows[] = {
        {1, screen, {0, 0}},         {2, screen, {1520, 0}},       {3, screen, {1520, 930 - 31}},
        {4, screen, {0, 930 - 31}},  {0, screen, {-1, -1}},        {5, screen, {-1, -1}},
        {2, second, {2800, 0}},      {3, second, {2800, 874 - 31}},
    };
    for (const auto& r : rows) {
        QPoint at(-1, -1);
        const bool moves = Ivra_QMessageBox::CornerPosition(r.position, r.screen, QSize(400, 150), 31, &at);
        EXPECT_EQ(moves, r.at != QPoint(-1, -1)) << r.position;
        if (moves) {
            EXPECT_EQ(at, r.at) << r.position;
        }
    }
}

// Runs the box with a watchdog that closes it after `limitMs` (result 99), so no test can hang.
int RunWithWatchdog(Ivra_QMessageBox& box, const QString& text, int limitMs, qint64* elapsedMs) {
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, &box, [&box] { box.done(99); });
    watchdog.start(limitMs);
    QElapsedTimer clock;
    clock.start();
    box.ShowMessage("Notice", text, QString(), QIcon());
    *elapsedMs = clock.elapsed();
    return box.m_result;
}

TEST(MessageBox, AutoCloseAfterItsSeconds) {
    const struct {
        bool autoClose;
        int seconds;
        int result;
        int minMs;
    } rows[] = {
        {true, 2, 0, 1900},
        {true, 0, 0, 900},   // 0 closes at the first tick
        {false, 1, 99, 2400},  // never closes by itself: the watchdog does
    };
    for (const auto& r : rows) {
        Ivra_QMessageBox box;
        box.m_autoClose = r.autoClose;
        box.m_autoCloseSeconds = r.seconds;
        qint64 ms = 0;
        EXPECT_EQ(RunWithWatchdog(box, "Closing soon", 2500, &ms), r.result) << r.seconds;
        EXPECT_GE(ms, r.minMs) << r.seconds;
    }
}

TEST(MessageBox, LinksAreFollowableAndCornerUsesTheChosenOrPrimaryScreen) {
    QScreen* primary = QGuiApplication::primaryScreen();
    ASSERT_NE(primary, nullptr);
    for (const int screenIndex : {0, 7, -1}) {  // 7 and -1 name no screen: the primary one is used
        Ivra_QMessageBox box;
        box.m_autoClose = true;
        box.m_autoCloseSeconds = 1;
        box.m_position = 2;
        box.m_framed = false;
        box.m_screenIndex = screenIndex;
        QPoint shownAt;
        QTimer::singleShot(300, &box, [&] { shownAt = box.pos(); });
        qint64 ms = 0;
        RunWithWatchdog(box, "See <a href=\"https://example.org/help\">help</a>", 3000, &ms);
        EXPECT_EQ(shownAt, QPoint(primary->geometry().right() + 1 - box.width(), primary->geometry().top()))
            << screenIndex;
        EXPECT_TRUE(box.textInteractionFlags() & Qt::LinksAccessibleByMouse);
        EXPECT_TRUE(box.textInteractionFlags() & Qt::TextSelectableByMouse);
        EXPECT_TRUE(box.windowFlags() & Qt::FramelessWindowHint);
        EXPECT_TRUE(box.windowFlags() & Qt::WindowStaysOnTopHint);
        EXPECT_TRUE(box.text().startsWith("<p style='line-height:125%'>"));
    }
    Ivra_QMessageBox plain;
    const Qt::TextInteractionFlags before = plain.textInteractionFlags();
    plain.m_autoClose = true;
    qint64 ms = 0;
    RunWithWatchdog(plain, "No link here", 3000, &ms);
    EXPECT_EQ(plain.textInteractionFlags(), before);
}

}  // namespace
