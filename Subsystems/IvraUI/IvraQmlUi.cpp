#include "Subsystems/IvraUI/IvraQmlUi.h"

#include <QDebug>
#include <QGuiApplication>
#include <QIcon>
#include <QPlatformSurfaceEvent>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlEngine>
#include <QScreen>

#include <algorithm>

#include "Subsystems/IvraUI/ConnectionModels.h"
#include "Subsystems/IvraUI/UISignalsBridge.h"

// Resource initialisers live in the global namespace.
static void InitUiResources() { Q_INIT_RESOURCE(ivra_ui); }

// IvraMainWindow -----------------------------------------------------------------------------------------

IvraMainWindow::IvraMainWindow(QWindow* parent) : QQuickWindow(parent) {
    setIcon(QIcon(QStringLiteral(":/Icons/d-icon.png")));
    // The native window exists once the window is first shown; its id arrives then (see event()).
    if (handle()) setWindowID(static_cast<qulonglong>(winId()));
    if (QScreen* s = screen()) {
        setScreenSize(s->size());
        followScreenDpi(s);
    }
    connect(this, &QWindow::screenChanged, this, &IvraMainWindow::onScreenChanged);
    connect(this, &IvraMainWindow::backgroundBrushColorChanged, this, [this](const QString& value) {
        const QColor colour(value);
        if (colour.isValid()) setColor(colour);
    });
}

double IvraMainWindow::scaleForDpi(double dpi) { return std::max(1.0, dpi / 96.0); }

void IvraMainWindow::setDisplayScale(double value) {
    if (m_displayScale == value) return;
    m_displayScale = value;
    emit displayScaleChanged(value);
}

void IvraMainWindow::setWindowID(qulonglong value) {
    if (m_windowID == value) return;
    m_windowID = value;
    emit windowIDChanged(value);
}

void IvraMainWindow::setBackgroundBrushColor(const QString& value) {
    if (m_backgroundBrushColor == value) return;
    m_backgroundBrushColor = value;
    emit backgroundBrushColorChanged(value);
}

void IvraMainWindow::setScreenSize(const QSize& value) {
    if (m_screenSize == value) return;
    m_screenSize = value;
    emit screenSizeChanged(value);
}

void IvraMainWindow::followScreenDpi(QScreen* screen) {
    disconnect(m_dpiConnection);
    m_lastScreen = screen;
    if (!screen) return;
    setDisplayScale(scaleForDpi(screen->logicalDotsPerInch()));
    // A change of the screen's DPI while the window stays on it.
    m_dpiConnection = connect(screen, &QScreen::logicalDotsPerInchChanged, this,
                              [this](qreal dpi) { setDisplayScale(scaleForDpi(dpi)); });
}

void IvraMainWindow::onScreenChanged(QScreen* newScreen) {
    if (QScreen* current = screen()) setScreenSize(current->size());
    if (newScreen) {
        followScreenDpi(newScreen);
    } else {
        disconnect(m_dpiConnection);
        m_lastScreen = nullptr;
        setDisplayScale(1.0);
    }
}

bool IvraMainWindow::event(QEvent* event) {
    switch (event->type()) {
    case QEvent::WinIdChange:
        setWindowID(static_cast<qulonglong>(winId()));
        break;
    case QEvent::PlatformSurface: {
        const auto* surface = static_cast<QPlatformSurfaceEvent*>(event);
        if (surface->surfaceEventType() == QPlatformSurfaceEvent::SurfaceCreated)
            setWindowID(static_cast<qulonglong>(winId()));
        else
            setWindowID(0);
        break;
    }
    case QEvent::Close:
        // Hidden before the close proceeds, so closing a window never ends the program.
        setVisible(false);
        emit windowClosedAction();
        break;
    default:
        break;
    }
    return QQuickWindow::event(event);
}

bool IvraMainWindow::nativeEvent(const QByteArray& eventType, void* message, long* result) {
    // X11 needs nothing here: the background colour, the window id and DPI changes arrive as Qt events.
    return QQuickWindow::nativeEvent(eventType, message, result);
}

// IvraQmlUi ----------------------------------------------------------------------------------------------

IvraQmlUi::IvraQmlUi(QObject* application, bool showOnStartup)
    : IvraQmlUi(application, showOnStartup, UISignalsBridge::kInitialStartupPeriodMs) {}

IvraQmlUi::IvraQmlUi(QObject* application, bool showOnStartup, int initialStartupPeriodMs)
    : m_showOnStartup(showOnStartup) {
    m_engine = new QQmlApplicationEngine();
    QObject::connect(
        m_engine, &QQmlApplicationEngine::objectCreated, application,
        [](QObject* object, const QUrl& url) {
            if (!object) qDebug().noquote() << "Failed to load QML file:" << url.toString();
        },
        Qt::AutoConnection);
    QObject::connect(
        m_engine, &QQmlEngine::warnings, m_engine,
        [](const QList<QQmlError>& warnings) {
            for (const QQmlError& error : warnings) qDebug().noquote() << "QML warning: " + error.toString();
        },
        Qt::DirectConnection);
    m_bridge = new UISignalsBridge(nullptr, initialStartupPeriodMs);
    m_bridge->setShowOnStartup(showOnStartup);
    registerResources();
    setUpEngine(m_engine, m_bridge);
}

IvraQmlUi::~IvraQmlUi() { shutDownEngine(); }

void IvraQmlUi::shutDownEngine() {
    delete m_engine;
    m_engine = nullptr;
}

void IvraQmlUi::registerResources() {
    static const bool once = [] {
        InitUiResources();
        return true;
    }();
    (void)once;
}

void IvraQmlUi::setUpEngine(QQmlEngine* engine, UISignalsBridge* bridge) {
    registerResources();
    static const bool typesOnce = [] {
        qmlRegisterType<IvraMainWindow>("com.ivra.ivraMainWindow", 1, 0, "IvraMainWindow");
        // The window's inherited members of every revision (closing, visibility, transientParent, ...).
        qmlRegisterRevision<QWindow, 15>("com.ivra.ivraMainWindow", 1, 0);
        qmlRegisterRevision<QQuickWindow, 15>("com.ivra.ivraMainWindow", 1, 0);
        return true;
    }();
    (void)typesOnce;
    engine->rootContext()->setContextProperty(QStringLiteral("uiSignalsBridge"), bridge);
    static const bool bridgeTypesOnce = [] {
        qmlRegisterType<UISignalsBridge>("com.ivra.uisignalsbridge", 1, 0, "UISignalsBridge");
        qmlRegisterType<ConnectionStatistics>("com.ivra.connectionstatistics", 1, 0, "ConnectionStatistics");
        return true;
    }();
    (void)bridgeTypesOnce;
    bridge->initializeQmlContext(engine);
    static const bool singletonsOnce = [] {
        qmlRegisterSingletonType(QUrl(QStringLiteral("qrc:/qml/Globals.qml")), "com.ivra.globals", 1, 0, "Globals");
        qmlRegisterSingletonType(QUrl(QStringLiteral("qrc:/qml/Colors.qml")), "com.ivra.colors", 1, 0, "Colors");
        return true;
    }();
    (void)singletonsOnce;
}

void IvraQmlUi::loadMainQmlFile(const QUrl& url) {
    m_engine->load(url);
    if (m_engine->rootObjects().isEmpty())
        qDebug() << "QML UI Test: engine.rootObjects().isEmpty(), can't show main QML file!";
    m_bridge->announceUiStarted();
}
