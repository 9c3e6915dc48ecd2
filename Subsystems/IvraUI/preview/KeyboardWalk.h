// A keyboard user's walk through a window: Tab pressed on the X server (XTEST, as a keyboard would), and
// after each press the window's picture looked at for the focus mark of the control that took the focus.
#pragma once

#include <QStringList>

#include <vector>

class QQuickWindow;

namespace Ivra::UI::Preview {

struct WalkStep {
    QString focused;  // the control that holds the focus after the press ("" when none does)
    QStringList faults;  // the item-tree check's faults of the focus and its mark, at that step
};

// Activates window, then presses Tab until the focus comes back to the control it first reached, at most
// maxPresses times; one step a press. Empty when the X server takes no key presses.
std::vector<WalkStep> WalkWithTab(QQuickWindow* window, double scale, int maxPresses);

}  // namespace Ivra::UI::Preview
