// The program's widget message box for notices raised outside the Qt Quick pages: rich text that may hold
// a link, a chosen corner of a chosen screen, an optional automatic close, a themed title bar. Created by
// its caller, filled, run once with ShowMessage, then destroyed by the caller. GUI thread only.
#pragma once

#include <QIcon>
#include <QMessageBox>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

namespace Ivra::UI {

class Ivra_QMessageBox : public QMessageBox {
    Q_OBJECT

public:
    Ivra_QMessageBox();
    ~Ivra_QMessageBox() override;

    // Shows the box and runs it modally; the value of the run is left in m_result.
    void ShowMessage(const QString& title, const QString& text, const QString& styleSheet, const QIcon& icon);

    // Where a box of `size` goes for a corner position (1 top-left, 2 top-right, 3 bottom-right,
    // 4 bottom-left) of `screen`; the bottom corners are raised by `bottomRaise`. False: no move.
    static bool CornerPosition(int position, const QRect& screen, const QSize& size, int bottomRaise, QPoint* topLeft);

    bool m_autoClose = false;
    int m_autoCloseSeconds = 0;
    int m_tickCount = 0;
    int m_timerId = 0;
    bool m_stayOnTop = true;
    bool m_framed = true;
    bool m_darkTitleBar = false;
    int m_position = 0;
    int m_screenIndex = -1;
    int m_result = -1;

protected:
    void timerEvent(QTimerEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    // Moves the box to the rectangle's top-left, raised by the height of its window frame and title bar.
    virtual void MoveAboveBottomEdge(const QRect& rect);

private:
    // The height the window frame adds over the box: the frame's own when the window manager has drawn
    // one, else the style's title bar and two frame edges.
    int FrameHeight() const;
};

}  // namespace Ivra::UI
