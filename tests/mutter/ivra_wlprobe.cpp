// ivra-wlprobe: a Wayland client for the compositor tests. It shows one full-screen window painted with
// the tests' block pattern (with --animate FPS the pattern moves, a new picture every frame, for the
// capture benchmark; with --on-new-screen it moves, full screen, to each monitor that is added) and
// prints, one line each, what reaches it:
//   ready W H | key <keysym hex> <text hex> | keyup <keysym hex> | press|release <button> X Y | move X Y | wheel DX DY
//   touch down|move|up <id> X Y | clipboard <text hex>
// Ctrl+C puts "copied on wayland" on the clipboard.
// ivra-wlprobe --write-pattern W H FILE writes the pattern as a PPM picture instead.
#include <QClipboard>
#include <QEnterEvent>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QRasterWindow>
#include <QScreen>
#include <QTimer>
#include <QTouchEvent>
#include <QWheelEvent>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/stream_test_support.h"

namespace {

QString Hex(const QString& s) { return QString::fromLatin1(s.toUtf8().toHex()); }

void Say(const QString& line) {
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

class Probe : public QRasterWindow {
public:
    explicit Probe(int fps) {
        if (fps <= 0) return;
        auto* timer = new QTimer(this);
        connect(timer, &QTimer::timeout, this, [this] {
            m_shift = (m_shift + 8) % 400;
            update();
        });
        timer->start(1000 / fps);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        // The pattern once, twice as wide as the window, drawn from a moving column.
        if (m_pattern.width() != width() + 400 || m_pattern.height() != height()) {
            m_pattern = QImage(width() + 400, height(), QImage::Format_RGB32);
            for (int y = 0; y < m_pattern.height(); ++y) {
                auto* row = reinterpret_cast<uint32_t*>(m_pattern.scanLine(y));
                for (int x = 0; x < m_pattern.width(); ++x) row[x] = 0xFF000000u | stream_test::PatternAt(x, y);
            }
        }
        QPainter(this).drawImage(0, 0, m_pattern, m_shift, 0, width(), height());
        if (!m_ready && width() > 100) {
            m_ready = true;
            // Once the compositor has had a moment to show the first picture.
            QTimer::singleShot(300, this, [this] { Say(QString("ready %1 %2").arg(width()).arg(height())); });
        }
    }
    void keyPressEvent(QKeyEvent* e) override {
        Say(QString("key %1 %2").arg(e->nativeVirtualKey(), 0, 16).arg(Hex(e->text())));
        // Ctrl+C copies a text of its own.
        if (e->key() == Qt::Key_C && (e->modifiers() & Qt::ControlModifier))
            QGuiApplication::clipboard()->setText("copied on wayland");
    }
    void keyReleaseEvent(QKeyEvent* e) override {
        if (!e->isAutoRepeat()) Say(QString("keyup %1").arg(e->nativeVirtualKey(), 0, 16));
    }
    void mousePressEvent(QMouseEvent* e) override {
        Say(QString("press %1 %2 %3").arg(int(e->button())).arg(e->x()).arg(e->y()));
    }
    void mouseReleaseEvent(QMouseEvent* e) override {
        Say(QString("release %1 %2 %3").arg(int(e->button())).arg(e->x()).arg(e->y()));
    }
    void mouseMoveEvent(QMouseEvent* e) override { Say(QString("move %1 %2").arg(e->x()).arg(e->y())); }

    void wheelEvent(QWheelEvent* e) override {
        Say(QString("wheel %1 %2").arg(e->angleDelta().x()).arg(e->angleDelta().y()));
    }
    bool event(QEvent* e) override {
        // The pointer's first place on the window comes as its entering.
        if (e->type() == QEvent::Enter) {
            const QPointF p = static_cast<QEnterEvent*>(e)->localPos();
            Say(QString("move %1 %2").arg(int(p.x())).arg(int(p.y())));
        }
        if (e->type() == QEvent::TouchBegin || e->type() == QEvent::TouchUpdate || e->type() == QEvent::TouchEnd) {
            for (const QTouchEvent::TouchPoint& p : static_cast<QTouchEvent*>(e)->touchPoints()) {
                const char* what = p.state() == Qt::TouchPointPressed    ? "down"
                                   : p.state() == Qt::TouchPointReleased ? "up"
                                   : p.state() == Qt::TouchPointMoved    ? "move"
                                                                         : nullptr;
                if (what)
                    Say(QString("touch %1 %2 %3 %4").arg(what).arg(p.id()).arg(int(p.pos().x())).arg(int(p.pos().y())));
            }
            e->accept();
            return true;
        }
        return QRasterWindow::event(e);
    }

private:
    bool m_ready = false;
    int m_shift = 0;
    QImage m_pattern;
};

}  // namespace

int main(int argc, char** argv) {
    // ivra-wlprobe --write-pattern W H FILE: the pattern as a picture file (PPM) to compare with, no window.
    if (argc == 5 && std::string(argv[1]) == "--write-pattern") {
        const int w = std::atoi(argv[2]), h = std::atoi(argv[3]);
        FILE* f = std::fopen(argv[4], "wb");
        if (!f || w <= 0 || h <= 0) return 2;
        std::fprintf(f, "P6\n%d %d\n255\n", w, h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const uint32_t p = stream_test::PatternAt(x, y);
                const unsigned char rgb[3] = {uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p)};
                std::fwrite(rgb, 1, 3, f);
            }
        return std::fclose(f) == 0 ? 0 : 1;
    }
    qputenv("QT_QPA_PLATFORM", "wayland");
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int at = args.indexOf("--animate");
    Probe probe(at > 0 && at + 1 < args.size() ? args[at + 1].toInt() : 0);
    probe.setFlag(Qt::FramelessWindowHint);
    probe.showFullScreen();
    if (args.contains("--on-new-screen")) {
        QObject::connect(&app, &QGuiApplication::screenAdded, &probe, [&probe](QScreen* screen) {
            probe.hide();
            probe.setScreen(screen);
            probe.showFullScreen();
            Say(QString("moved %1x%2").arg(screen->geometry().width()).arg(screen->geometry().height()));
        });
    }
    QObject::connect(QGuiApplication::clipboard(), &QClipboard::dataChanged,
                     [] { Say("clipboard " + Hex(QGuiApplication::clipboard()->text())); });
    return app.exec();
}
