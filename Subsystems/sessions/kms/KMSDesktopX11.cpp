// The sharing's desktop on the X server: the process's input hooks, the RandR monitors and the full-screen
// transparent window (Qt Widgets, shown on the GUI thread).
#include "Subsystems/sessions/kms/KMSManager.h"

#include "Subsystems/utility/Ivra_MonitorUtil.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QPalette>
#include <QPointer>
#include <QScreen>
#include <QThread>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <thread>

namespace Ivra::Sessions {

class KMSManager::TransparentWidget : public QWidget {
public:
    TransparentWidget() : QWidget(nullptr) {
        setAttribute(Qt::WA_TranslucentBackground, true);
        setAttribute(Qt::WA_NoSystemBackground, true);
        setAttribute(Qt::WA_OpaquePaintEvent, false);
        QPalette p = palette();
        p.setColor(QPalette::Active, QPalette::Base, Qt::transparent);
        p.setColor(QPalette::Inactive, QPalette::Base, Qt::transparent);
        setPalette(p);
        setStyleSheet("background-color: rgba(0,0,0,0)");
        setWindowOpacity(0.01);
        if (QScreen* screen = QGuiApplication::primaryScreen()) setGeometry(screen->geometry());
        showFullScreen();
        hide();
    }
    ~TransparentWidget() override = default;
};

namespace {

class X11KMSDesktop final : public KMSDesktop {
public:
    X11KMSDesktop() {
        // The window lives on the GUI thread; without a widget application there is none.
        if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
        if (QThread::currentThread() == qApp->thread()) {
            m_widget = new KMSManager::TransparentWidget();
        } else {
            QMetaObject::invokeMethod(
                qApp, [this] { m_widget = new KMSManager::TransparentWidget(); }, Qt::BlockingQueuedConnection);
        }
    }
    ~X11KMSDesktop() override {
        if (!m_widget) return;
        if (QThread::currentThread() == qApp->thread()) delete m_widget.data();
        else if (m_widget) m_widget->deleteLater();
    }

    Platform::hooks::InputHooks& hooks() override { return Platform::hooks::InputHooks::system(); }

    std::vector<KMSRect> localMonitors() override {
        std::vector<Ivra::Utility::MonitorRect> rects;
        Ivra::Utility::Ivra_MonitorUtil::GetMonitorRects(rects);
        std::vector<KMSRect> out;
        for (const auto& r : rects) out.push_back({r.left, r.top, r.right, r.bottom});
        return out;
    }
    bool cursorPosition(int32_t& x, int32_t& y) override { return hooks().cursorPosition(x, y); }
    void setCursorPosition(int32_t x, int32_t y) override { hooks().warpCursor(x, y); }
    void setCursorHidden(bool hidden) override { hooks().setCursorHidden(hidden); }
    void setPark(bool on, int32_t x, int32_t y) override { hooks().setPark(on, x, y); }

    void showWidget(bool show) override {
        if (!m_widget) return;
        if (QThread::currentThread() == m_widget->thread()) {
            if (show) m_widget->showFullScreen();
            else m_widget->hide();
            return;
        }
        auto visible = std::make_shared<std::atomic<bool>>(false);
        QPointer<QWidget> widget = m_widget.data();
        QMetaObject::invokeMethod(
            widget,
            [widget, show, visible] {
                if (!widget) return;
                if (show) widget->showFullScreen();
                else widget->hide();
                *visible = widget->isVisible();
            },
            Qt::QueuedConnection);
        if (!show) return;
        // Waits for the GUI thread in 1 ms steps, never without end: a GUI thread that is itself waiting for
        // the hooks (while it deletes the sharing) must not stall the crossing.
        for (int i = 0; i < 500 && !*visible; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

private:
    QPointer<KMSManager::TransparentWidget> m_widget;
};

}  // namespace

std::unique_ptr<KMSDesktop> MakeX11KMSDesktop() { return std::make_unique<X11KMSDesktop>(); }

}  // namespace Ivra::Sessions
