// The object through which the viewer window's scene ("qrc:/qml/DesktopViewer.qml", context object
// "controller") gets its video and cursor state, and through which the window's events reach the viewer.
// It holds state and forwards; it decides only which events it swallows (the window's touch events).
#pragma once

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QString>
#include <QVariantList>

#include <functional>

class QAbstractVideoSurface;
class QEvent;

class DesktopViewerController : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT
    Q_PROPERTY(QAbstractVideoSurface* videoSurface READ videoSurface WRITE setVideoSurface NOTIFY signalVideoSurfaceChanged)
    Q_PROPERTY(QString cursorImage READ cursorImage WRITE setCursorImage NOTIFY cursorImageChanged)
    Q_PROPERTY(float cursorX READ cursorX WRITE setCursorX NOTIFY cursorXChanged)
    Q_PROPERTY(float cursorY READ cursorY WRITE setCursorY NOTIFY cursorYChanged)
    Q_PROPERTY(bool drawCursor READ drawCursor WRITE setDrawCursor NOTIFY drawCursorChanged)
    Q_PROPERTY(bool localCursorIsOutsideImageBounds READ localCursorIsOutsideImageBounds WRITE
                   setLocalCursorIsOutsideImageBounds NOTIFY localCursorIsOutsideImageBoundsChanged)
    Q_PROPERTY(bool secureDesktopLockVisible READ secureDesktopLockVisible WRITE setSecureDesktopLockVisible NOTIFY
                   secureDesktopLockVisibleChanged)
    Q_PROPERTY(int displayOrientation READ displayOrientation WRITE setDisplayOrientation NOTIFY displayOrientationChanged)
    Q_PROPERTY(bool viewerInFakePortraitOrientation READ viewerInFakePortraitOrientation WRITE
                   setViewerInFakePortraitOrientation NOTIFY viewerInFakePortraitOrientationChanged)
    Q_PROPERTY(bool fitScreenOverlayVisible READ fitScreenOverlayVisible WRITE setFitScreenOverlayVisible NOTIFY
                   fitScreenOverlayVisibleChanged)
    // The window menu: shown over the picture, its items (maps of "command", "text", "checked") and the
    // highlighted one.
    Q_PROPERTY(bool windowMenuVisible READ windowMenuVisible NOTIFY windowMenuChanged)
    Q_PROPERTY(QVariantList windowMenuItems READ windowMenuItems NOTIFY windowMenuChanged)
    Q_PROPERTY(int windowMenuIndex READ windowMenuIndex NOTIFY windowMenuChanged)

public:
    using EventCallback = std::function<void(QObject* watched, QEvent* event)>;
    using NativeEventCallback = std::function<bool(const QByteArray& eventType, void* message, long* result)>;

    explicit DesktopViewerController(QObject* parent = nullptr);
    ~DesktopViewerController() override;

    QAbstractVideoSurface* videoSurface() const { return m_videoSurface; }
    // Stops the current surface when a different one (or none) is written; the same surface written again
    // changes nothing, so the output keeps running.
    void setVideoSurface(QAbstractVideoSurface* surface);

    QString cursorImage() const { return m_cursorImage; }
    void setCursorImage(const QString& v);
    float cursorX() const { return m_cursorX; }
    void setCursorX(float v);
    float cursorY() const { return m_cursorY; }
    void setCursorY(float v);
    bool drawCursor() const { return m_drawCursor; }
    void setDrawCursor(bool v);
    bool localCursorIsOutsideImageBounds() const { return m_localCursorIsOutsideImageBounds; }
    void setLocalCursorIsOutsideImageBounds(bool v);
    bool secureDesktopLockVisible() const { return m_secureDesktopLockVisible; }
    void setSecureDesktopLockVisible(bool v);
    int displayOrientation() const { return m_displayOrientation; }
    void setDisplayOrientation(int v);
    bool viewerInFakePortraitOrientation() const { return m_viewerInFakePortraitOrientation; }
    void setViewerInFakePortraitOrientation(bool v);
    bool fitScreenOverlayVisible() const { return m_fitScreenOverlayVisible; }
    void setFitScreenOverlayVisible(bool v);

    bool windowMenuVisible() const { return m_windowMenuVisible; }
    QVariantList windowMenuItems() const { return m_windowMenuItems; }
    int windowMenuIndex() const { return m_windowMenuIndex; }
    void setWindowMenu(bool visible, const QVariantList& items, int index);
    // A click on an item (emits windowMenuItemChosen) and one beside the menu (closes it).
    Q_INVOKABLE void chooseWindowMenuItem(int command) { emit windowMenuItemChosen(command); }
    Q_INVOKABLE void closeWindowMenu() { setWindowMenu(false, m_windowMenuItems, m_windowMenuIndex); }

    void setEventCallback(EventCallback cb) { m_eventCallback = std::move(cb); }
    void setNativeEventCallback(NativeEventCallback cb) { m_nativeEventCallback = std::move(cb); }

    bool eventFilter(QObject* watched, QEvent* event) override;
    bool nativeEventFilter(const QByteArray& eventType, void* message, long* result) override;

signals:
    void cursorImageChanged(QString value);
    void cursorXChanged(float value);
    void cursorYChanged(float value);
    void drawCursorChanged(bool value);
    void localCursorIsOutsideImageBoundsChanged(bool value);
    void secureDesktopLockVisibleChanged(bool value);
    void displayOrientationChanged(int value);
    void viewerInFakePortraitOrientationChanged(bool value);
    void fitScreenOverlayVisibleChanged(bool value);
    void signalVideoSurfaceChanged();
    // The window menu's (after the scene's own change signals).
    void windowMenuChanged();
    void windowMenuItemChosen(int command);

private:
    QAbstractVideoSurface* m_videoSurface = nullptr;
    QString m_cursorImage;
    float m_cursorX = 0;
    float m_cursorY = 0;
    bool m_drawCursor = false;
    bool m_localCursorIsOutsideImageBounds = false;
    bool m_secureDesktopLockVisible = false;
    int m_displayOrientation = 0;
    bool m_viewerInFakePortraitOrientation = false;
    bool m_fitScreenOverlayVisible = false;
    bool m_windowMenuVisible = false;
    QVariantList m_windowMenuItems;
    int m_windowMenuIndex = 0;
    EventCallback m_eventCallback;
    NativeEventCallback m_nativeEventCallback;
};
