// bench_viewer_page: how many 1920x1080 BGRA pictures per second the desktop viewer's Qt Quick page shows on
// $DISPLAY, against a minimal QQuickPaintedItem that draws the same QImage in paint(), in the same run
// (each side for the time given, in six turns taken in alternating order).
//
// The viewer is the real one (Ivra_QtDesktopViewerQML with its scene "qrc:/qml/DesktopViewer.qml"), fed
// through PresentImage with a QImage per picture as the decode pipeline feeds it. Each side gets a new
// picture, then the next one only after its window has swapped a frame showing it; the count of pictures
// shown in the fixed time gives the rate. After each turn the window's middle is read back and compared with
// the picture, so a window that shows nothing does not pass for a fast one.
//
//   bench_viewer_page [--seconds S] [--window WxH]
//       ends with: viewer_fps=A painted_fps=B ratio=A/B (goal >= 1) ... ; exit 1 when a window showed
//       something other than the picture.
//
// Run it under the X server it is to measure, e.g. a private Xvfb (software GL: LIBGL_ALWAYS_SOFTWARE=1).
#include <QColor>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QQuickPaintedItem>
#include <QQuickWindow>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "Subsystems/IvraVideo/Viewer/Ivra_QtDesktopViewerQML.h"
#include "Subsystems/IvraVideo/Viewer/Ivra_LocalViewerPorts.h"
#include "Subsystems/IvraVideo/Viewer/Ivra_ViewerSeams.h"

using namespace Ivra::Video;

namespace {

constexpr int kFrameWidth = 1920;
constexpr int kFrameHeight = 1080;
constexpr QRgb kMiddle = 0xff3080c0;  // the colour of each picture's middle block

// A desktop-like test picture: a gradient, a bar that moves with the picture's number, stripes like text
// and a block of one colour in the middle.
QImage TestPicture(int number) {
    QImage image(kFrameWidth, kFrameHeight, QImage::Format_RGB32);
    for (int y = 0; y < kFrameHeight; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < kFrameWidth; ++x) {
            const int v = 40 + x * 120 / kFrameWidth + y * 60 / kFrameHeight;
            line[x] = qRgb(v, v, 255 - v);
        }
    }
    QPainter p(&image);
    p.fillRect((number * 97) % (kFrameWidth - 300), 120, 300, kFrameHeight - 240, QColor(230, 230, 230));
    for (int y = 160; y < kFrameHeight - 160; y += 12) p.fillRect(40, y, 600, 4, QColor(30, 30, 30));
    p.fillRect(kFrameWidth / 2 - 150, kFrameHeight / 2 - 150, 300, 300, QColor(kMiddle));
    return image;
}

bool MiddleShowsPicture(QQuickWindow* window) {
    const QImage shot = window->grabWindow();
    if (shot.isNull()) return false;
    const QRgb c = shot.pixel(shot.width() / 2, shot.height() / 2);
    auto near = [](int a, int b) { return std::abs(a - b) <= 8; };
    return near(qRed(c), qRed(kMiddle)) && near(qGreen(c), qGreen(kMiddle)) && near(qBlue(c), qBlue(kMiddle));
}

// The peer: a Qt Quick item that draws the picture it was given, centred with its aspect ratio kept as the
// viewer's video output does.
class PaintedImageItem : public QQuickPaintedItem {
public:
    explicit PaintedImageItem(QQuickItem* parent) : QQuickPaintedItem(parent) {}
    void setImage(const QImage& image) {
        m_image = image;
        update();
    }
    void paint(QPainter* painter) override {
        if (m_image.isNull()) return;
        const QSize s = m_image.size().scaled(size().toSize(), Qt::KeepAspectRatio);
        painter->drawImage(QRect(QPoint((int(width()) - s.width()) / 2, (int(height()) - s.height()) / 2), s), m_image);
    }

private:
    QImage m_image;
};

// The viewer's ports: its own size, no session, no interface.
using BenchHost = Viewer::Ivra_LocalViewerHost;
using BenchSession = Viewer::Ivra_UnconnectedViewerSession;
using BenchUi = Viewer::Ivra_QuietViewerUi;

void WaitExposed(QQuickWindow* window) {
    QElapsedTimer t;
    t.start();
    while (!window->isExposed() && t.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

struct Tally {
    long shown = 0;
    double seconds = 0;
    double fps() const { return seconds > 0 ? shown / seconds : 0; }
};

// Hands the window picture after picture, each after the previous one was swapped to the screen, for
// `seconds` (after a short warm-up), and adds the pictures shown and the time taken to the tally.
void Measure(QQuickWindow* window, const std::function<void(int)>& present, double seconds, Tally* tally) {
    long swaps = 0;
    QEventLoop loop;
    const auto connection = QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] {
        ++swaps;
        loop.quit();
    });
    QTimer guard;  // a window that never swaps again ends the wait
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
    auto showOne = [&](int number) {
        const long before = swaps;
        present(number);
        guard.start(2000);
        while (swaps == before && guard.isActive()) loop.exec();
        return swaps != before;
    };
    int number = 0;
    for (int i = 0; i < 20; ++i) showOne(number++);
    QElapsedTimer clock;
    clock.start();
    long count = 0;
    while (clock.nsecsElapsed() < static_cast<qint64>(seconds * 1e9)) {
        if (!showOne(number++)) break;
        ++count;
    }
    tally->seconds += clock.nsecsElapsed() / 1e9;
    tally->shown += count;
    QObject::disconnect(connection);
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 5;
    int ww = 1280, wh = 720;  // the viewer page's size when first shown
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--seconds") {
            seconds = std::atof(next().c_str());
        } else if (a == "--window") {
            if (std::sscanf(next().c_str(), "%dx%d", &ww, &wh) != 2) ww = 0;
        } else {
            std::fprintf(stderr, "usage: bench_viewer_page [--seconds S] [--window WxH]\n");
            return 2;
        }
    }
    if (seconds <= 0 || ww < 64 || wh < 64 || ww > 8192 || wh > 8192) {
        std::fprintf(stderr, "bench_viewer_page: bad --seconds or --window\n");
        return 2;
    }
    ::setenv("QSG_RENDER_LOOP", "basic", 0);
    // Without this the platform paces update requests by a timer (about 60 a second on xcb), and both sides
    // would measure the timer rather than their work.
    ::setenv("QT_QPA_UPDATE_IDLE_TIME", "0", 0);
    QGuiApplication app(argc, argv);
    const QImage pictures[2] = {TestPicture(0), TestPicture(1)};

    // The viewer page, fed as the decode pipeline feeds it: a heap QImage per picture, owned by the viewer.
    BenchHost host;
    BenchSession session;
    BenchUi ui;
    Viewer::Ivra_QtDesktopViewerQML viewer(host, session, ui);
    host.setViewer(&viewer);
    QCoreApplication::processEvents();
    QQuickWindow* viewerWindow = viewer.GetWindow();
    if (!viewerWindow) {
        std::fprintf(stderr, "bench_viewer_page: no viewer window\n");
        return 1;
    }
    viewer.Initialize(kFrameWidth, kFrameHeight, nullptr);
    viewer.ResetFrame();
    viewer.Start();
    viewerWindow->setPosition(0, 0);
    viewerWindow->resize(ww, wh);

    // The peer: the same pictures drawn by a painted item in a plain Qt Quick window of the same size.
    QQuickWindow paintedWindow;
    paintedWindow.setColor(Qt::black);
    paintedWindow.setGeometry(0, 0, ww, wh);
    PaintedImageItem item(paintedWindow.contentItem());
    item.setSize(QSizeF(ww, wh));

    // The two take turns in rounds, in alternating order, so a change in the machine's load meets both;
    // only the window being measured is shown.
    constexpr int kRounds = 6;
    Tally viewerTally, paintedTally;
    bool viewerOk = true, paintedOk = true;
    auto runViewer = [&] {
        paintedWindow.hide();
        viewerWindow->show();
        WaitExposed(viewerWindow);
        Measure(viewerWindow, [&](int n) { viewer.PresentImage(new QImage(pictures[n % 2])); }, seconds / kRounds,
                &viewerTally);
        viewerOk = viewerOk && MiddleShowsPicture(viewerWindow);
    };
    auto runPainted = [&] {
        viewerWindow->hide();
        paintedWindow.show();
        WaitExposed(&paintedWindow);
        Measure(&paintedWindow, [&](int n) { item.setImage(pictures[n % 2]); }, seconds / kRounds, &paintedTally);
        paintedOk = paintedOk && MiddleShowsPicture(&paintedWindow);
    };
    for (int round = 0; round < kRounds; ++round) {
        if (round % 2 == 0) {
            runViewer();
            runPainted();
        } else {
            runPainted();
            runViewer();
        }
    }
    paintedWindow.hide();
    host.setViewer(nullptr);

    if (!viewerOk) std::fprintf(stderr, "bench_viewer_page: the viewer window did not show the picture\n");
    if (!paintedOk) std::fprintf(stderr, "bench_viewer_page: the painted item did not show the picture\n");
    const double viewerFps = viewerTally.fps(), paintedFps = paintedTally.fps();
    std::printf("viewer_fps=%.1f painted_fps=%.1f ratio=%.2f (goal >= 1) frames=%dx%d window=%dx%d seconds=%.1f "
                "viewer_shown=%ld painted_shown=%ld\n",
                viewerFps, paintedFps, paintedFps > 0 ? viewerFps / paintedFps : 0.0, kFrameWidth, kFrameHeight, ww,
                wh, seconds, viewerTally.shown, paintedTally.shown);
    return viewerOk && paintedOk ? 0 : 1;
}
