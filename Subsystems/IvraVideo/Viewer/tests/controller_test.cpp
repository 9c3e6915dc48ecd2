// The viewer window's scene controller: change signals once per change, the video surface hand-over, and
// which events it swallows.
#include <gtest/gtest.h>

#include <QAbstractVideoSurface>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTouchEvent>
#include <QVideoSurfaceFormat>

#include <cmath>

#include "Subsystems/IvraVideo/Viewer/DesktopViewerController.h"

namespace {

class RecordingSurface : public QAbstractVideoSurface {
public:
    explicit RecordingSurface(std::vector<std::string>* log, const char* name) : m_log(log), m_name(name) {}
    QList<QVideoFrame::PixelFormat> supportedPixelFormats(QAbstractVideoBuffer::HandleType) const override {
        return {QVideoFrame::Format_RGB32};
    }
    bool present(const QVideoFrame&) override { return true; }
    void stop() override {
        m_log->push_back(std::string("stop ") + m_name);
        QAbstractVideoSurface::stop();
    }

private:
    std::vector<std::string>* m_log;
    const char* m_name;
};

}  // namespace

TEST(DesktopViewerController, PropertiesSignalOncePerChange) {
    DesktopViewerController c;
    QSignalSpy x(&c, &DesktopViewerController::cursorXChanged);
    c.setCursorX(10.0f);
    c.setCursorX(10.0f);
    EXPECT_EQ(x.count(), 1);
    c.setCursorX(NAN);
    c.setCursorX(NAN);
    EXPECT_EQ(x.count(), 3) << "NaN is never equal";
    QSignalSpy o(&c, &DesktopViewerController::displayOrientationChanged);
    c.setDisplayOrientation(2);
    ASSERT_EQ(o.count(), 1);
    EXPECT_EQ(o.at(0).at(0).toInt(), 2);
    QSignalSpy img(&c, &DesktopViewerController::cursorImageChanged);
    c.setCursorImage("data:a");
    c.setCursorImage("data:a");
    EXPECT_EQ(img.count(), 1);
    // Start values and the meta-object's order of the change signals.
    DesktopViewerController d;
    EXPECT_EQ(d.videoSurface(), nullptr);
    EXPECT_FALSE(d.drawCursor());
    EXPECT_EQ(d.displayOrientation(), 0);
    const QMetaObject* mo = d.metaObject();
    const char* order[] = {"cursorImageChanged", "cursorXChanged", "cursorYChanged", "drawCursorChanged",
                           "localCursorIsOutsideImageBoundsChanged", "secureDesktopLockVisibleChanged",
                           "displayOrientationChanged", "viewerInFakePortraitOrientationChanged",
                           "fitScreenOverlayVisibleChanged", "signalVideoSurfaceChanged"};
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(mo->method(mo->methodOffset() + i).name().toStdString(), order[i]);
    }
    EXPECT_NE(qobject_cast<DesktopViewerController*>(&d), nullptr);
}

TEST(DesktopViewerController, NewSurfaceStopsTheOldFirstAndTheSameSurfaceKeepsRunning) {
    std::vector<std::string> log;
    RecordingSurface a(&log, "a"), b(&log, "b");
    DesktopViewerController c;
    QObject::connect(&c, &DesktopViewerController::signalVideoSurfaceChanged, [&] { log.push_back("changed"); });
    c.setVideoSurface(&a);
    ASSERT_TRUE(a.start(QVideoSurfaceFormat(QSize(4, 4), QVideoFrame::Format_RGB32)));
    c.setVideoSurface(&a);
    EXPECT_TRUE(a.isActive()) << "the same surface set twice does not stop the output";
    c.setVideoSurface(&b);
    EXPECT_EQ(log, (std::vector<std::string>{"changed", "stop a", "changed"}));
    EXPECT_EQ(c.videoSurface(), &b);
}

TEST(DesktopViewerController, TouchIsSwallowedAfterTheCallbackOtherEventsPassOn) {
    DesktopViewerController c;
    std::vector<QEvent::Type> seen;
    c.setEventCallback([&](QObject*, QEvent* e) { seen.push_back(e->type()); });
    QObject target;
    QTouchEvent touch(QEvent::TouchBegin);
    EXPECT_TRUE(c.eventFilter(&target, &touch));
    QMouseEvent mouse(QEvent::MouseButtonPress, QPointF(1, 1), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    EXPECT_FALSE(c.eventFilter(&target, &mouse));
    EXPECT_EQ(seen, (std::vector<QEvent::Type>{QEvent::TouchBegin, QEvent::MouseButtonPress}));
    long result = 0;
    EXPECT_FALSE(c.nativeEventFilter("xcb_generic_event_t", nullptr, &result));
    c.setNativeEventCallback([](const QByteArray&, void*, long*) { return true; });
    EXPECT_TRUE(c.nativeEventFilter("xcb_generic_event_t", nullptr, &result));
}
