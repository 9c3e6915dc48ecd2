#include "IvraDisplayQt/gui/IvraKMSOverlayWindow.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QPalette>
#include <QScreen>
#include <QThread>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

class TransparentWidget : public QWidget {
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
};

}  // namespace

IvraKMSOverlayWindow::IvraKMSOverlayWindow() {
    // The window lives on the GUI thread; without a widget application there is none.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
    if (QThread::currentThread() == qApp->thread()) {
        m_widget = new TransparentWidget();
    } else {
        QMetaObject::invokeMethod(
            qApp, [this] { m_widget = new TransparentWidget(); }, Qt::BlockingQueuedConnection);
    }
}

IvraKMSOverlayWindow::~IvraKMSOverlayWindow() {
    if (!m_widget) return;
    if (QThread::currentThread() == qApp->thread()) delete m_widget.data();
    else if (m_widget) m_widget->deleteLater();
}

void IvraKMSOverlayWindow::show(bool show) {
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
