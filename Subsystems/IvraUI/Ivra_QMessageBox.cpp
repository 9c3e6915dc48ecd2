#include "Subsystems/IvraUI/Ivra_QMessageBox.h"

#include <QGuiApplication>
#include <QScreen>
#include <QStyle>
#include <QTimerEvent>

#include "Subsystems/utility/Ivra_WindowsUtil.h"

namespace Ivra::UI {

Ivra_QMessageBox::Ivra_QMessageBox() : QMessageBox(nullptr) {}

Ivra_QMessageBox::~Ivra_QMessageBox() = default;

void Ivra_QMessageBox::ShowMessage(const QString& title, const QString& text, const QString& styleSheet,
                                   const QIcon& icon) {
    setWindowTitle(title);
    const QString wrapped = QStringLiteral("<p style='line-height:125%'>") + text + QStringLiteral("</p>");
    setText(wrapped);
    if (wrapped.contains(QLatin1String("<a href="))) {
        setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    }
    setWindowIcon(icon);
    setStyleSheet(styleSheet);
    Qt::WindowFlags flags = windowFlags();
    if (m_stayOnTop) flags |= Qt::WindowStaysOnTopHint;
    if (!m_framed) flags |= Qt::FramelessWindowHint;
    setWindowFlags(flags);
    Utility::Ivra_WindowsUtil::SetDarkTitleBar(static_cast<Utility::IvraWindowHandle>(winId()), m_darkTitleBar);
    m_result = exec();
}

void Ivra_QMessageBox::showEvent(QShowEvent* event) {
    QMessageBox::showEvent(event);
    if (!m_autoClose) return;
    m_tickCount = 0;
    m_timerId = startTimer(1000, Qt::CoarseTimer);
}

void Ivra_QMessageBox::timerEvent(QTimerEvent* event) {
    QMessageBox::timerEvent(event);
    if (!m_autoClose || event->timerId() != m_timerId) return;
    if (++m_tickCount >= m_autoCloseSeconds) done(0);
}

bool Ivra_QMessageBox::CornerPosition(int position, const QRect& screen, const QSize& size, int bottomRaise,
                                      QPoint* topLeft) {
    QRect rect(QPoint(0, 0), size);
    switch (position) {
    case 1: rect.moveTopLeft(screen.topLeft()); break;
    case 2: rect.moveTopRight(screen.topRight()); break;
    case 3: rect.moveBottomRight(screen.bottomRight()); break;
    case 4: rect.moveBottomLeft(screen.bottomLeft()); break;
    default: return false;
    }
    *topLeft = rect.topLeft();
    if (position >= 3) topLeft->ry() -= bottomRaise;
    return true;
}

void Ivra_QMessageBox::resizeEvent(QResizeEvent* event) {
    QMessageBox::resizeEvent(event);
    const QList<QScreen*> screens = QGuiApplication::screens();
    // A screen index that names no screen (the screen was unplugged, or none was chosen): the primary one.
    QScreen* screen = m_screenIndex >= 0 && m_screenIndex < screens.size() ? screens.at(m_screenIndex)
                                                                            : QGuiApplication::primaryScreen();
    if (!screen) return;
    QPoint at;
    if (!CornerPosition(m_position, screen->geometry(), size(), 0, &at)) return;
    if (m_position >= 3)
        MoveAboveBottomEdge(QRect(at, size()));
    else
        move(at);
}

int Ivra_QMessageBox::FrameHeight() const {
    if (!m_framed) return 0;
    const int drawn = frameGeometry().height() - geometry().height();
    if (drawn > 0) return drawn;
    const QStyle* s = style();
    return s->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, this) +
           2 * s->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, this);
}

void Ivra_QMessageBox::MoveAboveBottomEdge(const QRect& rect) { move(rect.left(), rect.top() - FrameHeight()); }

}  // namespace Ivra::UI
