#include "Subsystems/IvraVideo/Viewer/Ivra_D3D11DesktopViewer.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QRasterWindow>
#include <QResizeEvent>
#include <QScreen>
#include <QTabletEvent>
#include <QThread>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

#include "Subsystems/IvraVideo/Viewer/Ivra_ViewerInputMapping.h"
#include "Subsystems/IvraVideo/Viewer/Ivra_ViewerSeams.h"
#include "Subsystems/utility/Ivra_Time.h"

namespace Ivra::Video::Viewer {

namespace {

bool OnGui() {
    QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void RunOnGui(const std::shared_ptr<std::atomic<bool>>& alive, std::function<void()> fn) {
    if (OnGui()) {
        fn();
        return;
    }
    if (!QCoreApplication::instance()) return;
    std::weak_ptr<std::atomic<bool>> w = alive;
    QMetaObject::invokeMethod(QCoreApplication::instance(), [w, fn = std::move(fn)] {
        auto a = w.lock();
        if (a && *a) fn();
    }, Qt::QueuedConnection);
}

std::atomic<uint64_t> g_lastSendMs{0};
std::atomic<uint32_t> g_tapCount{1};

}  // namespace

class SoftwareSwapWindow : public QRasterWindow {
public:
    explicit SoftwareSwapWindow(Ivra_D3D11DesktopViewer* v) : m_viewer(v) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        std::lock_guard<std::mutex> lock(m_viewer->m_renderMutex);
        if (m_viewer->m_staging.isNull()) {
            p.fillRect(QRect(0, 0, width(), height()), Qt::black);
        } else {
            p.drawImage(QRect(0, 0, width(), height()), m_viewer->m_staging);  // stretched over the client area
        }
    }
    void mousePressEvent(QMouseEvent* e) override { Mouse(e, 0); }
    void mouseDoubleClickEvent(QMouseEvent* e) override { Mouse(e, 0, 2); }
    void mouseReleaseEvent(QMouseEvent* e) override { Mouse(e, 2); }
    void mouseMoveEvent(QMouseEvent* e) override { Mouse(e, 1); }
    void wheelEvent(QWheelEvent* e) override {
        Send(4, 0, 0, e->angleDelta().y(), 0, 1, true);
    }
    void keyPressEvent(QKeyEvent* e) override {
        Ivra_ViewerSession* s = &m_viewer->m_session;
        if (!isActive()) return;
        uint8_t special = 0, flags = 0;
        std::string text;
        const QByteArray utf8 = e->text().toUtf8();
        if (D3DTranslateKey(VirtualKeyFromKeysym(e->nativeVirtualKey(), false), utf8.toStdString(),
                            e->modifiers() & Qt::ShiftModifier, e->modifiers() & Qt::ControlModifier,
                            e->modifiers() & Qt::AltModifier, special, text, flags)) {
            s->sendKeyEvent(special, text, flags);
        }
    }
    void tabletEvent(QTabletEvent* e) override { m_viewer->OnTablet(e, width(), height()); }
    void resizeEvent(QResizeEvent* e) override {
        QRasterWindow::resizeEvent(e);
        m_viewer->OnUserResize(e->oldSize(), e->size());
    }
    bool event(QEvent* e) override {
        if (e->type() == QEvent::Close) {
            m_viewer->m_session.closeConnection();
        }
        // Proximity comes to the application; a window that gets it treats it as the pen's enter and leave.
        if (e->type() == QEvent::TabletEnterProximity || e->type() == QEvent::TabletLeaveProximity) {
            m_viewer->OnTablet(static_cast<QTabletEvent*>(e), width(), height());
            return true;
        }
        return QRasterWindow::event(e);
    }

private:
    void Mouse(QMouseEvent* e, uint32_t touchType, uint32_t tap = 1) {
        if (width() <= 0 || height() <= 0) return;
        const Qt::MouseButtons b = touchType == 2 ? Qt::MouseButtons(e->button()) : e->buttons();
        const uint32_t button = (b & Qt::LeftButton) ? 0 : (b & Qt::RightButton) ? 1 : (b & Qt::MiddleButton) ? 2 : 3;
        if (touchType == 0) g_tapCount = tap;
        const double x = e->localPos().x() / width(), y = e->localPos().y() / height();
        Send(touchType, button, x, y, 128, g_tapCount, touchType == 1);
    }
    void Send(uint32_t t, uint32_t b, double x, double y, uint32_t pressure, uint32_t tap, bool limited) {
        const uint64_t now = GetTimeMs();
        if (limited && now - g_lastSendMs < 9) return;
        g_lastSendMs = now;
        m_viewer->m_session.sendPointerEvent(t, b, x, y, pressure, tap);
    }
    Ivra_D3D11DesktopViewer* m_viewer;
};

Ivra_D3D11DesktopViewer::Ivra_D3D11DesktopViewer(Ivra_DesktopViewerHost& host, Ivra_ViewerSession& session)
    : m_host(host), m_session(session), m_alive(std::make_shared<std::atomic<bool>>(true)) {}

Ivra_D3D11DesktopViewer::~Ivra_D3D11DesktopViewer() {
    auto destroy = [this] {
        *m_alive = false;
        m_ready = false;
        delete m_window.data();
    };
    if (OnGui() || !QCoreApplication::instance()) {
        destroy();
    } else {
        QMetaObject::invokeMethod(QCoreApplication::instance(), destroy, Qt::BlockingQueuedConnection);
    }
}

QRasterWindow* Ivra_D3D11DesktopViewer::GetWindow() const { return m_window.data(); }

void Ivra_D3D11DesktopViewer::ResetFrame() {
    if (QScreen* s = QGuiApplication::primaryScreen()) {
        m_screenWidth = s->geometry().width();
        m_screenHeight = s->geometry().height();
    }
}

void Ivra_D3D11DesktopViewer::Start() {
    RunOnGui(m_alive, [this] {
        if (m_window) return;  // started once
        ResetFrame();
        int32_t w = 0, h = 0;
        D3DInitialClientSize(m_streamWidth, m_streamHeight, w, h);
        m_window = new SoftwareSwapWindow(this);
        m_window->setTitle(QStringLiteral("Ivra View Window"));
        m_window->resize(w, h);
        if (QScreen* s = QGuiApplication::primaryScreen()) {
            const QRect g = s->geometry();
            m_window->setPosition(g.x() + (g.width() - w) / 2, g.y() + (g.height() - h) / 2);
        }
        {
            std::lock_guard<std::mutex> lock(m_renderMutex);
            m_staging = QImage(GetWidth() > 0 ? GetWidth() : w, GetHeight() > 0 ? GetHeight() : h, QImage::Format_RGB32);
            m_staging.fill(Qt::black);
        }
        m_window->show();
        m_ready = true;
    });
}

void Ivra_D3D11DesktopViewer::Close() {
    RunOnGui(m_alive, [this] {
        m_ready = false;
        if (m_window) m_window->close();
    });
}

QImage* Ivra_D3D11DesktopViewer::CreateFrameImage(int32_t width, int32_t height) {
    if (width <= 0 || height <= 0) return nullptr;
    return new QImage(width, height, QImage::Format_RGB32);
}

bool Ivra_D3D11DesktopViewer::PresentDecodedFrame(void* picture, uint64_t size) {
    if (!picture) return false;
    {
        std::lock_guard<std::mutex> lock(m_renderMutex);
        if (!m_ready || m_staging.isNull()) return false;
        D3DCopyFrame(static_cast<const uint8_t*>(picture), static_cast<size_t>(size), m_staging.width(),
                     m_staging.height(), m_staging.bits(), static_cast<size_t>(m_staging.bytesPerLine()),
                     m_staging.height());
    }
    RunOnGui(m_alive, [this] {
        if (m_window) m_window->update();
    });
    return true;
}

bool Ivra_D3D11DesktopViewer::PenFeaturesOn() const {
    return m_host.settingValue("IvraEnablePenFeatures") == "true";
}

void Ivra_D3D11DesktopViewer::OnTablet(QTabletEvent* e, int width, int height) {
    // Pens only (the eraser end is a pen too); pucks and the like are ignored.
    if (e->pointerType() != QTabletEvent::Pen && e->pointerType() != QTabletEvent::Eraser) return;
    e->accept();
    Ivra_ViewerSession* s = &m_session;
    if (width <= 0 || height <= 0) return;
    const bool penFeatures = PenFeaturesOn();
    const double x = e->posF().x() / width, y = e->posF().y() / height;
    const uint32_t raw = static_cast<uint32_t>(std::lround(std::clamp(e->pressure(), 0.0, 1.0) * 1024));
    const double pressure = D3DPenPressure(raw, penFeatures);
    double azimuth = 0, altitude = 0;
    if (penFeatures) D3DPenAngles(e->xTilt(), e->yTilt(), azimuth, altitude);
    const uint32_t buttons = (e->buttons() & (Qt::MiddleButton | Qt::RightButton)) ? 2 : 0;
    const uint64_t now = GetTimeMs();
    bool trailChanged = false;
    switch (e->type()) {
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
        // Down and up are never held back.
        trailChanged = m_trail.Size() != 0;
        m_trail.Clear();
        s->sendStylusEvent(e->type() == QEvent::TabletPress ? 0 : 2, buttons, x, y, pressure, azimuth, altitude);
        break;
    case QEvent::TabletMove:
        if (e->pressure() > 0 || (e->buttons() & Qt::LeftButton)) {
            // In contact: a point of the trail, in the frame's pixels, and a pen move on the pen's own limit.
            const double fw = m_lastFrame.isNull() ? GetWidth() : m_lastFrame.width();
            const double fh = m_lastFrame.isNull() ? GetHeight() : m_lastFrame.height();
            m_trail.Add(TrailPoint{x * fw, y * fh, now, pressure, azimuth, altitude});
            trailChanged = true;
            if (now - m_lastPenMoveMs >= 9) {
                m_lastPenMoveMs = now;
                s->sendStylusEvent(1, buttons, x, y, pressure, azimuth, altitude);
            }
            break;
        }
        [[fallthrough]];  // hovering: as the pen coming near
    case QEvent::TabletEnterProximity:
        trailChanged = m_trail.Size() != 0;
        m_trail.Clear();
        if (now - g_lastSendMs >= 9) {
            g_lastSendMs = now;
            s->sendPointerEvent(1, 3, x, y, 0, 0);
        }
        break;
    case QEvent::TabletLeaveProximity:
        trailChanged = m_trail.Size() != 0;
        m_trail.Clear();
        s->sendPointerEvent(2, 3, x, y, 0, 0);
        break;
    default:
        break;
    }
    // The lead line follows the pen between frames.
    if (trailChanged && m_ready && penFeatures) Redraw();
}

void Ivra_D3D11DesktopViewer::OnUserResize(const QSize& from, const QSize& to) {
    if (!from.isValid() || from.isEmpty() || to.isEmpty() || m_streamWidth <= 0 || m_streamHeight <= 0) return;
    if (to == m_aspectTarget) return;  // the correction itself
    const double aspect = static_cast<double>(m_streamWidth) / m_streamHeight;
    if (std::abs(to.width() - to.height() * aspect) < 1.0) return;
    // The dragged dimension decides: an edge moves the other one (centred), a corner the dominant one.
    const bool wide = to.width() != from.width(), tall = to.height() != from.height();
    const int edge = wide && tall ? 8 : wide ? 2 : 6;
    const QRect g = m_window->geometry();
    DragRect r{g.left(), g.top(), g.left() + to.width(), g.top() + to.height()};
    D3DKeepAspectWhileSizing(r, edge, aspect, 0, 0);
    m_aspectTarget = QSize(r.right - r.left, r.bottom - r.top);
    m_window->setGeometry(QRect(r.left, r.top, r.right - r.left, r.bottom - r.top));
}

void Ivra_D3D11DesktopViewer::DrawOverlays(QImage& frame) {
    QPainter p(&frame);
    if (m_drawCursor && !m_cursor.isNull()) {
        p.drawImage(QPointF(frame.width() * m_cursorX - m_cursorHotX, frame.height() * m_cursorY - m_cursorHotY), m_cursor);
    }
    const bool lines = m_host.settingValue("IvraEnablePenFeatures") == "true" &&
                       m_host.settingValue("IvraEnableLineLead") == "true";
    const auto points = m_trail.PointsToDraw(GetTimeMs());
    if (lines && points.size() >= 2) {
        p.setPen(QPen(QColor(140, 170, 220), 2));
        for (size_t i = 1; i < points.size(); ++i) {
            p.drawLine(QPointF(points[i - 1].x, points[i - 1].y), QPointF(points[i].x, points[i].y));
        }
    }
}

void Ivra_D3D11DesktopViewer::Redraw() {
    if (m_lastFrame.isNull()) return;
    QImage frame = m_lastFrame.copy();
    DrawOverlays(frame);
    if (frame.size() != m_staging.size()) frame = frame.scaled(m_staging.size());
    PresentDecodedFrame(frame.bits(), static_cast<uint64_t>(frame.sizeInBytes()));
}

void Ivra_D3D11DesktopViewer::PresentImage(QImage* image) {
    if (!image) return;
    std::unique_ptr<QImage> owned(image);
    m_lastFrame = owned->convertToFormat(QImage::Format_RGB32);
    Redraw();
}

void Ivra_D3D11DesktopViewer::SetCursorImage(const QPixmap& pixmap, int32_t hotX, int32_t hotY, int32_t, int32_t) {
    m_cursor = pixmap.toImage();
    if (m_cursor.width() > 256 || m_cursor.height() > 256) m_cursor = m_cursor.scaled(256, 256, Qt::KeepAspectRatio);
    m_cursorHotX = hotX;
    m_cursorHotY = hotY;
}

void Ivra_D3D11DesktopViewer::SetCursorPosition(float x, float y, bool hidden) {
    m_cursorX = x;
    m_cursorY = y;
    m_drawCursor = !hidden;
    if (m_ready) Redraw();
}

void Ivra_D3D11DesktopViewer::ShowSecureDesktopLock() {
    const int w = GetWidth() > 0 ? GetWidth() : 1280, h = GetHeight() > 0 ? GetHeight() : 720;
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(Qt::black);
    QPainter p(&img);
    p.setOpacity(0.8);
    QLinearGradient g(0, 0, 0, h);
    g.setColorAt(0, QColor(0xe0, 0xe0, 0xe0));
    g.setColorAt(1, QColor(0xbc, 0xbc, 0xbc));
    p.fillRect(img.rect(), g);
    p.setOpacity(1.0);
    QPen pen(Qt::black, 25, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin);
    p.setPen(pen);
    const QRectF body(w * 0.45, h * 0.45, w * 0.10, h * 0.10);
    p.drawRoundedRect(body, 5, 5);
    p.drawArc(QRectF(body.left() + body.width() * 0.2, body.top() - body.height() * 0.6, body.width() * 0.6,
                     body.height() * 1.2), 0, 180 * 16);
    p.end();
    PresentDecodedFrame(img.bits(), static_cast<uint64_t>(img.sizeInBytes()));
}

}  // namespace Ivra::Video::Viewer
