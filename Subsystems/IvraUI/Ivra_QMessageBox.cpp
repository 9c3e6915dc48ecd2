#include "Subsystems/IvraUI/Ivra_QMessageBox.h"

#include <QGuiApplication>
#include <QLabel>
#include <QTextDocumentFragment>
#include <QScreen>
#include <QStyle>
#include <QTimerEvent>

#include <algorithm>
#include <cmath>

#include "Subsystems/utility/Ivra_WindowsUtil.h"

namespace Ivra::UI {

Ivra_QMessageBox::Ivra_QMessageBox() : QMessageBox(nullptr) {}

Ivra_QMessageBox::~Ivra_QMessageBox() = default;

void Ivra_QMessageBox::ShowMessage(const QString& title, const QString& text, const QString& styleSheet,
                                   const QIcon& icon) {
    setWindowTitle(title);
    // Links in the blue of the box's theme (4.5:1 on its background), not the desktop's.
    const QString link = m_darkTitleBar ? QStringLiteral("#8cc4ff") : QStringLiteral("#1a4fd6");
    QString themed = text;
    themed.replace(QLatin1String("<a href="), QStringLiteral("<a style=\"color:%1\" href=").arg(link));
    const QString wrapped = QStringLiteral("<p style='line-height:125%'>") + themed + QStringLiteral("</p>");
    setText(wrapped);
    if (wrapped.contains(QLatin1String("<a href="))) {
        setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    }
    setWindowIcon(icon);
    setStyleSheet(styleSheet);
    // The box grows with the display scale rather than wrapping its text into more lines: Qt holds a
    // message box to 500 pixels, so above scale 1 the label asks for the width its text takes, up to 440
    // times the scale.
    const double scale = logicalDpiX() / 96.0;
    auto* label = findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    if (label && scale > 1.05) {
        label->ensurePolished();
        const int plain = label->fontMetrics().horizontalAdvance(QTextDocumentFragment::fromHtml(text).toPlainText());
        label->setMinimumWidth(std::min(plain * 21 / 20, int(std::lround(440 * scale))));
    }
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
