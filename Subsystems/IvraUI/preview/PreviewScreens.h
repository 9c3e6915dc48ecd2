// The screens of the interface as a reviewer sees them, each reached the way the program reaches it: the
// scenario pushes the controller's notifications through the signal hub (and, where a screen is reached
// by the user, clicks or types into the real QML), and names the window to take a picture of.
//
// To add a screen: write a scenario function in PreviewScreens.cpp and add a row to the table there.
#pragma once

#include <QImage>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

class IvraQmlUi;
class QObject;
class QQuickItem;
class QQuickWindow;
class QWidget;
class QWindow;
class UiSignals;
class UISignalsBridge;

namespace Ivra::UI::Preview {

// One running interface: the real QML engine, bridge and main window, and the means to drive them.
class PreviewSession {
public:
    // Makes the interface and loads main.qml; the theme is pushed as the controller pushes it at start.
    explicit PreviewSession(const QString& theme);
    ~PreviewSession();

    // "light" or "dark", as given.
    const QString& theme() const { return m_theme; }
    UiSignals* hub() const;
    UISignalsBridge* bridge() const;
    QQuickWindow* mainWindow() const;
    // An object of the main window's scene by its objectName, or null.
    QObject* find(const QString& objectName) const;
    // The state the controller pushes when the interface has started, signed in or not.
    void pushStartupState(bool signedIn);
    // Runs the event loop until asynchronous loading is done and the window has drawn the result.
    void settle(int minimumMs = 60);
    // find(), waiting (up to five seconds) for a page that loads in the background to make the object.
    QObject* waitFor(const QString& objectName);
    // A click into the middle of an item of the main window, as the mouse would.
    void click(const QString& objectName);
    // A key press and release into the window that has the focus.
    void pressKey(int key, int modifiers = 0);
    // Holds an object a scenario made (a window beside the interface's) until the session ends; kept
    // objects go before the interface does.
    void keep(std::shared_ptr<void> object);

private:
    QString m_theme;
    std::unique_ptr<IvraQmlUi> m_ui;
    std::vector<std::shared_ptr<void>> m_kept;
};

// What a scenario leaves to be taken: a window of the scene, a widget (the tray menu), or a picture the
// scenario took itself (a modal widget box, drawn while it runs).
struct Shot {
    QWindow* window = nullptr;
    QWidget* widget = nullptr;
    QImage image;
};

struct Screen {
    QString name;         // the picture is <name>-<theme>.png
    QString description;
    bool mainWindowSize;  // a main-window screen: 940x610 at scale 1
    std::function<Shot(PreviewSession&)> scenario;
};

// A private X server of 1920x1080 times scale, ended with this process; its display is put into DISPLAY.
// Returns its process id, or -1 when it did not start.
int StartPrivateXvfb(double scale);

const std::vector<Screen>& Screens();
const Screen* FindScreen(const QString& name);

// Runs one screen's scenario in a fresh session and takes its picture (null image on failure); inspect, if
// given, sees the window of the scene with its picture before the session ends (null for widget shots).
QImage Render(const Screen& screen, const QString& theme,
              const std::function<void(QQuickWindow*, const QImage&)>& inspect = {});

}  // namespace Ivra::UI::Preview
