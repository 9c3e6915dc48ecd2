// Where the interface puts the windows it makes at run time, in virtual-desktop pixels (integer arithmetic,
// truncated), from the target screen's geometry and the window's size.
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

namespace Ivra::UI {

// Centred on the screen.
inline QPoint CentredOn(const QRect& screen, const QSize& window) {
    return {screen.left() + (screen.width() - window.width()) / 2, screen.top() + (screen.height() - window.height()) / 2};
}

// Horizontally centred, its top at 5 % of the screen's height.
inline QPoint NearTopCentre(const QRect& screen, const QSize& window) {
    return {screen.left() + (screen.width() - window.width()) / 2,
            screen.top() + static_cast<int>(screen.height() * 0.05)};
}

// In the top-right corner, 1 % of the width from the right edge and 4 % of the height from the top.
inline QPoint TopRightCorner(const QRect& screen, const QSize& window) {
    return {screen.left() + screen.width() - static_cast<int>(static_cast<float>(screen.width()) * 0.01f) - window.width(),
            screen.top() + static_cast<int>(static_cast<float>(screen.height()) * 0.04f)};
}

}  // namespace Ivra::UI
