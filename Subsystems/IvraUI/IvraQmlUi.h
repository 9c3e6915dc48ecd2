// The Qt Quick interface on the screen: the QML engine with the program's types, singletons, fonts and
// context objects, the interface bridge, and the window type that QML makes for the main window and every
// message dialog.
#pragma once

#include <QQuickWindow>
#include <QSize>
#include <QString>
#include <QUrl>

class QQmlApplicationEngine;
class QQmlEngine;
class QScreen;
class UISignalsBridge;

// A top-level Qt Quick window that knows its display scale, its native window id and its screen size, and
// fills its background with a colour QML gives it. Closing it only hides it: the program goes on in the
// notification area.
class IvraMainWindow : public QQuickWindow {
    Q_OBJECT
    Q_PROPERTY(double displayScale READ displayScale WRITE setDisplayScale NOTIFY displayScaleChanged)
    Q_PROPERTY(qulonglong windowID READ windowID WRITE setWindowID NOTIFY windowIDChanged)
    Q_PROPERTY(QString backgroundBrushColor READ backgroundBrushColor WRITE setBackgroundBrushColor NOTIFY
                   backgroundBrushColorChanged)
    Q_PROPERTY(QSize screenSize READ screenSize WRITE setScreenSize NOTIFY screenSizeChanged)

public:
    explicit IvraMainWindow(QWindow* parent = nullptr);

    // max(1, dpi / 96): a screen below 96 DPI is never drawn smaller than at 96 DPI.
    static double scaleForDpi(double dpi);

    double displayScale() const { return m_displayScale; }
    void setDisplayScale(double value);
    qulonglong windowID() const { return m_windowID; }
    void setWindowID(qulonglong value);
    QString backgroundBrushColor() const { return m_backgroundBrushColor; }
    void setBackgroundBrushColor(const QString& value);
    QSize screenSize() const { return m_screenSize; }
    void setScreenSize(const QSize& value);

signals:
    void displayScaleChanged(double value);
    void windowIDChanged(qulonglong value);
    void backgroundBrushColorChanged(QString value);
    void screenSizeChanged(QSize value);
    void windowClosedAction();

protected slots:
    void onScreenChanged(QScreen* newScreen);

protected:
    bool event(QEvent* event) override;
    bool nativeEvent(const QByteArray& eventType, void* message, long* result) override;

private:
    void followScreenDpi(QScreen* screen);

    double m_displayScale = 1.0;
    qulonglong m_windowID = 0;
    QString m_backgroundBrushColor;
    QSize m_screenSize;
    QScreen* m_lastScreen = nullptr;
    QMetaObject::Connection m_dpiConnection;
};

class IvraQmlUi {
public:
    static constexpr const char* kMainQmlUrl = "qrc:/qml/main.qml";

    IvraQmlUi(QObject* application, bool showOnStartup);
    // The same with another start-up period before network problems may raise their alert (tools, tests).
    IvraQmlUi(QObject* application, bool showOnStartup, int initialStartupPeriodMs);
    // Ends the engine when shutDownEngine() has not (a tool's or test's interface).
    ~IvraQmlUi();
    IvraQmlUi(const IvraQmlUi&) = delete;
    IvraQmlUi& operator=(const IvraQmlUi&) = delete;

    // Loads the root file, then announces the interface as started whether or not it loaded.
    void loadMainQmlFile(const QUrl& url = QUrl(QString::fromLatin1(kMainQmlUrl)));

    QQmlApplicationEngine* engine() const { return m_engine; }
    // Ends the engine (its windows and its type loader's thread) before the application object goes: a
    // loader thread still loading a component while the process exits would crash it. Once, at the end.
    void shutDownEngine();
    UISignalsBridge* bridge() const { return m_bridge; }

    // The program's QML types, context objects and singletons on an engine: what the constructor does after
    // making the bridge; also for engines that tests make.
    static void setUpEngine(QQmlEngine* engine, UISignalsBridge* bridge);
    // The interface's resources (QML, icons, images, fonts); safe to call more than once.
    static void registerResources();

private:
    QQmlApplicationEngine* m_engine = nullptr;  // lives until shutDownEngine() or the destructor
    UISignalsBridge* m_bridge = nullptr;        // lives until the process ends
    bool m_showOnStartup = false;
};
