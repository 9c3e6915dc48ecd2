// A reviewer's look at a drawn window, made from its item tree and its picture: what a user could not
// read, reach or see. Each fault is one line naming the item (its QML type, objectName and text) and what
// is wrong with it:
//   - a visible Text cut short by eliding (unless the text sets elisionAllowed: names that can be of any
//     length), or cut by a clipping box that does not scroll;
//   - two visible text or control items laid over one another, neither inside the other;
//   - text whose colour differs from what is drawn behind it by less than 4.5:1 (3:1 for large text);
//   - an icon or a check box that differs from its background by less than 3:1;
//   - a control that holds the keyboard focus without a visible focus mark, or a mark in the primary
//     buttons' blue or too faint against its background;
//   - an item that reaches outside its window.
#pragma once

#include <QImage>
#include <QStringList>

class QQuickWindow;

namespace Ivra::UI::Preview {

// The faults of a window's scene as drawn in picture (taken by grabWindow); scale is the display scale
// the sizes were made for (large text is 18 pt, or 14 pt bold, at scale 1).
QStringList CheckItemTree(QQuickWindow* window, const QImage& picture, double scale);

// The contrast ratio of two colours (1 to 21), from their relative luminance.
double ContrastRatio(QRgb a, QRgb b);

}  // namespace Ivra::UI::Preview
