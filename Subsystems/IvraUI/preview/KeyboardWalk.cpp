#include "Subsystems/IvraUI/preview/KeyboardWalk.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QThread>

#include <functional>
#include <vector>

#include "Subsystems/IvraUI/preview/ItemTreeCheck.h"

// Xlib after Qt: its macros would clash with Qt's names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace Ivra::UI::Preview {

namespace {

void Run(int ms, const std::function<bool()>& done = {}) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (done && done()) return;
        QThread::msleep(5);
    }
}

QString Name(const QQuickItem* item) {
    if (!item) return QString();
    QString type = QString::fromLatin1(item->metaObject()->className());
    const int qml = type.indexOf(QLatin1String("_QML"));
    if (qml > 0) type.truncate(qml);
    if (type.startsWith(QLatin1String("QQuick"))) type = type.mid(6);
    return item->objectName().isEmpty() ? type : type + QLatin1Char('#') + item->objectName();
}

bool AboutFocus(const QString& fault) {
    return fault.startsWith(QLatin1String("no visible focus mark")) || fault.startsWith(QLatin1String("focus mark")) ||
           fault.startsWith(QLatin1String("the keyboard focus is on a hidden"));
}

}  // namespace

std::vector<WalkStep> WalkWithTab(QQuickWindow* window, double scale, int maxPresses) {
    std::vector<WalkStep> steps;
    Display* display = XOpenDisplay(nullptr);
    if (!display || !window) return steps;
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor)) {
        XCloseDisplay(display);
        return steps;
    }
    window->requestActivate();
    Run(2000, [window] { return window->isActive(); });
    const KeyCode tab = XKeysymToKeycode(display, XK_Tab);
    QQuickItem* first = nullptr;
    for (int press = 0; press < maxPresses; ++press) {
        QQuickItem* before = window->activeFocusItem();
        XTestFakeKeyEvent(display, tab, True, CurrentTime);
        XTestFakeKeyEvent(display, tab, False, CurrentTime);
        XFlush(display);
        Run(400, [window, before] { return window->activeFocusItem() != before; });
        Run(60);  // the mark's own drawing
        WalkStep step;
        QQuickItem* focused = window->activeFocusItem();
        step.focused = Name(focused);
        for (const QString& fault : CheckItemTree(window, window->grabWindow(), scale))
            if (AboutFocus(fault)) step.faults << fault;
        steps.push_back(step);
        if (!first) first = focused;
        else if (focused == first) break;
    }
    XCloseDisplay(display);
    return steps;
}

}  // namespace Ivra::UI::Preview
