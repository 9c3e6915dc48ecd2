// The interface on a real X display: the main window from main.qml, the window type, the windows the
// bridge makes at run time, every QML file and icon of the resources, and the notification-area icon in a
// real tray host.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QGuiApplication>
#include <QImage>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QScreen>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>

#include <set>

#include <unistd.h>

#include "Platform/windows/windows.h"
#include "Subsystems/IvraUI/IvraQmlUi.h"
#include "Subsystems/IvraUI/UISignalsBridge.h"
#include "Subsystems/IvraUI/WindowPlacement.h"
#include "Subsystems/IvraUI/tests/ui_test_support.h"

// Xlib last: its macros (Bool, Status) clash with Qt's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

using Ivra::UI::Test::WaitFor;

#define REQUIRE_DISPLAY()                                                        \
    if (!Ivra::UI::Test::HaveDisplay()) GTEST_SKIP() << "no X display (Xvfb did not start)"

// The interface as the program makes it, once per test process (its engine and bridge live until the end).
struct Ui {
    explicit Ui(bool showOnStartup = true) : ui(qApp, showOnStartup, 0) {
        QObject::connect(ui.engine(), &QQmlEngine::warnings, [this](const QList<QQmlError>& list) {
            for (const QQmlError& e : list) warnings << e.toString();
        });
    }
    void load() {
        ui.loadMainQmlFile();
        ASSERT_FALSE(ui.engine()->rootObjects().isEmpty());
        window = ui.engine()->rootObjects().first()->findChild<QQuickWindow*>("mainWindow");
        ASSERT_NE(window, nullptr);
        ASSERT_TRUE(WaitFor([this] { return root()->property("finishedLoading").toBool(); }));
    }
    QObject* root() const { return ui.engine()->rootObjects().first(); }
    IvraQmlUi ui;
    QQuickWindow* window = nullptr;
    QStringList warnings;
};

std::string WindowProperty(unsigned long window, const char* name) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return {};
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::string value;
    if (XGetWindowProperty(d, window, XInternAtom(d, name, False), 0, 64, False, AnyPropertyType, &type, &format,
                           &items, &after, &data) == Success &&
        data) {
        value.assign(reinterpret_cast<char*>(data), items);
        XFree(data);
    }
    XCloseDisplay(d);
    return value;
}

// The centre, on the screen, of a window of this process that is embedded below another top-level window.
QPoint EmbeddedIconCentre(Display* d) {
    const Atom pidAtom = XInternAtom(d, "_NET_WM_PID", True);
    QList<Window> pending{DefaultRootWindow(d)};
    while (!pending.isEmpty()) {
        const Window w = pending.takeFirst();
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int n = 0;
        if (!XQueryTree(d, w, &root, &parent, &children, &n)) continue;
        for (unsigned i = 0; i < n; ++i) pending.append(children[i]);
        if (children) XFree(children);
        if (parent == 0 || parent == root || pidAtom == None) continue;
        XWindowAttributes attrs;
        if (!XGetWindowAttributes(d, w, &attrs) || attrs.map_state != IsViewable || attrs.width > 64) continue;
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, w, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) !=
                Success || !data)
            continue;
        const long pid = *reinterpret_cast<long*>(data);
        XFree(data);
        if (pid != getpid()) continue;
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates(d, w, root, attrs.width / 2, attrs.height / 2, &x, &y, &child);
        return QPoint(x, y);
    }
    return QPoint();
}

TEST(IvraMainWindowWindow, DisplayScaleOfDpi) {
    const struct {
        double dpi, scale;
    } rows[] = {{72, 1.0}, {96, 1.0}, {120, 1.25}, {144, 1.5}, {192, 2.0}};
    for (const auto& r : rows) EXPECT_DOUBLE_EQ(IvraMainWindow::scaleForDpi(r.dpi), r.scale) << r.dpi;
}

TEST(IvraMainWindowWindow, WritesSignalOnlyOnChangeAndANullScreenGivesScaleOne) {
    REQUIRE_DISPLAY();
    IvraMainWindow window;
    QSignalSpy colour(&window, &IvraMainWindow::backgroundBrushColorChanged);
    QSignalSpy scale(&window, &IvraMainWindow::displayScaleChanged);
    window.setBackgroundBrushColor("#242727");
    window.setBackgroundBrushColor("#242727");
    EXPECT_EQ(colour.count(), 1);
    EXPECT_EQ(window.color(), QColor("#242727"));
    window.setDisplayScale(1.5);
    QMetaObject::invokeMethod(&window, "onScreenChanged", Q_ARG(QScreen*, nullptr));
    EXPECT_DOUBLE_EQ(window.displayScale(), 1.0);
    EXPECT_EQ(scale.count(), 2);
    // The native window's id arrives with the native window, and changes once.
    QSignalSpy id(&window, &IvraMainWindow::windowIDChanged);
    window.show();
    ASSERT_TRUE(WaitFor([&] { return window.windowID() != 0; }));
    EXPECT_EQ(window.windowID(), static_cast<qulonglong>(window.winId()));
    EXPECT_EQ(id.count(), 1);
}

TEST(IvraMainWindowWindow, ClosingHidesAndTheProgramGoesOn) {
    REQUIRE_DISPLAY();
    IvraMainWindow window;
    window.resize(200, 100);
    window.show();
    ASSERT_TRUE(WaitFor([&] { return window.isExposed(); }));
    QSignalSpy closed(&window, &IvraMainWindow::windowClosedAction);
    QSignalSpy quit(qApp, &QCoreApplication::aboutToQuit);
    window.close();
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(closed.count(), 1);
    QCoreApplication::processEvents();
    EXPECT_EQ(quit.count(), 0);
    window.show();  // shown again: a new native window
    ASSERT_TRUE(WaitFor([&] { return window.isExposed() && window.windowID() != 0; }));
}

TEST(MainWindowWindow, LoadsWithoutWarningsCentredSizedAndTitled) {
    REQUIRE_DISPLAY();
    QSignalSpy started(UiSignals::instance(), &UiSignals::uiHasStarted);
    QSignalSpy loaded(UiSignals::instance(), &UiSignals::finishedLoadingUI);
    Ui ui;
    emit UiSignals::instance()->toUI_setApplicationName("Ivra Display");
    ui.load();
    EXPECT_EQ(started.count(), 1);
    EXPECT_EQ(loaded.count(), 1);
    EXPECT_TRUE(ui.warnings.isEmpty()) << ui.warnings.join("\n").toStdString();
    ASSERT_TRUE(WaitFor([&] { return ui.window->isExposed(); }));
    EXPECT_EQ(ui.window->title(), "Ivra Display");
    EXPECT_EQ(ui.window->size(), QSize(940, 610));
    EXPECT_EQ(ui.window->minimumSize(), QSize(940, 453));
    const QSize screen = ui.window->screen()->size();
    EXPECT_EQ(ui.window->position(), QPoint(screen.width() / 2 - 470, screen.height() / 2 - 305));
    // The tip box makes the least height the pane's content, and a shorter window grows to it.
    UiSignals* hub = UiSignals::instance();
    emit hub->toUI_setConnectWithCodeUIEnabled(true);
    emit hub->toUI_enableFileTransfer(true);
    emit hub->toUI_userSignedIn();
    ui.window->resize(940, 460);
    ASSERT_TRUE(WaitFor([&] { return ui.window->height() == 460; }));
    emit hub->toUI_showSecureLoginTip(true);
    QQuickItem* pane = ui.window->findChild<QQuickItem*>("navigationPane");
    ASSERT_NE(pane, nullptr);
    // (the pane's columns are laid out before the next frame)
    ASSERT_TRUE(WaitFor([&] {
        return ui.window->minimumHeight() == pane->property("columnHeight").toInt() + 25 &&
               ui.window->minimumHeight() > 460;
    })) << ui.window->minimumHeight();
    EXPECT_TRUE(WaitFor([&] { return ui.window->height() >= ui.window->minimumHeight(); }));
    emit hub->toUI_showSecureLoginTip(false);
    EXPECT_EQ(ui.window->minimumHeight(), 453);
}

TEST(MainWindowWindow, HiddenAtStartUntilTheBridgeShowsIt) {
    REQUIRE_DISPLAY();
    QSignalSpy loaded(UiSignals::instance(), &UiSignals::finishedLoadingUI);
    Ui ui(false);
    ui.load();
    EXPECT_EQ(loaded.count(), 1);
    QCoreApplication::processEvents();
    EXPECT_FALSE(ui.window->isVisible());
    emit UiSignals::instance()->toUI_raiseToFront();  // the tray icon's click does this
    ASSERT_TRUE(WaitFor([&] { return ui.window->isVisible(); }));
    emit UiSignals::instance()->toUI_hide();
    EXPECT_FALSE(ui.window->isVisible());
}

// The dialogs that load after the first page: asked for before they are there, they open once loaded.
TEST(MainWindowWindow, DialogsAskedForWhileStillLoadingOpenOnceLoaded) {
    REQUIRE_DISPLAY();
    Ui ui;
    ui.ui.loadMainQmlFile();
    ASSERT_FALSE(ui.ui.engine()->rootObjects().isEmpty());
    QObject* root = ui.root();
    ASSERT_EQ(root->findChild<QObject*>("updateAccessCodeDialog"), nullptr) << "loaded before the first page";
    emit ui.ui.bridge()->showUpdateAccessDialog(true, false);
    emit ui.ui.bridge()->showPreventSleepModal();
    QObject* update = nullptr;
    QObject* sleep = nullptr;
    ASSERT_TRUE(WaitFor([&] {
        update = root->findChild<QObject*>("updateAccessCodeDialog");
        sleep = root->findChild<QObject*>("preventSleepPrompt");
        return update && sleep && update->property("opened").toBool() && sleep->property("opened").toBool();
    }));
    EXPECT_TRUE(update->property("attended").toBool());
    EXPECT_FALSE(update->property("showAtStartUp").toBool());
    EXPECT_TRUE(root->property("finishedLoading").toBool());
}

TEST(MainWindowWindow, TitleBarVariantFollowsTheTheme) {
    REQUIRE_DISPLAY();
    Ui ui;
    ui.load();
    ASSERT_TRUE(WaitFor([&] { return ui.window->isExposed(); }));
    const unsigned long id = ui.window->winId();
    emit UiSignals::instance()->toUI_setTheme(UiSignals::ThemeDark, false);
    ASSERT_TRUE(WaitFor([&] { return WindowProperty(id, "_GTK_THEME_VARIANT") == "dark"; }));
    emit UiSignals::instance()->toUI_setTheme(UiSignals::ThemeLight, true);
    ASSERT_TRUE(WaitFor([&] { return WindowProperty(id, "_GTK_THEME_VARIANT") == "light"; }));
    EXPECT_TRUE(ui.ui.bridge()->themedWindowIDs().contains(id));
}

TEST(RuntimeWindowsWindow, GenericMessageBoxEndsTheCallersWaitWhateverTakesItAway) {
    REQUIRE_DISPLAY();
    Ui ui;
    ui.load();
    UiSignals* hub = UiSignals::instance();
    UISignalsBridge* bridge = ui.ui.bridge();
    const struct {
        const char* how;
        std::function<void()> act;
    } rows[] = {
        {"Ok", [&] { QMetaObject::invokeMethod(bridge->genericMessageBox()->findChild<QObject*>("okButton"), "clicked"); }},
        {"the window's close", [&] { bridge->genericMessageBox()->close(); }},
        {"a new box",
         [&] {
             static QEventLoop next;
             emit hub->toUI_showGenericMessageBoxDialog("Second", "Another message", &next);
         }},
    };
    for (const auto& r : rows) {
        QEventLoop wait;
        bool ended = false;
        QTimer::singleShot(0, [&] {
            emit hub->toUI_showGenericMessageBoxDialog("Ivra Display", "<p>Restart the <b>computer</b>.</p>", &wait);
            ASSERT_NE(bridge->genericMessageBox(), nullptr);
            EXPECT_EQ(bridge->genericMessageBox()->property("labelText").toString(), "<p>Restart the <b>computer</b>.</p>");
            QTimer::singleShot(50, [&] { r.act(); });
        });
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, &wait, &QEventLoop::quit);
        guard.start(5000);
        wait.exec();
        ended = guard.isActive();
        EXPECT_TRUE(ended) << "the wait did not end through " << r.how;
    }
    // The caller's loop gone before the box: nothing dangles.
    {
        auto* gone = new QEventLoop;
        emit hub->toUI_showGenericMessageBoxDialog("Ivra Display", "Text", gone);
        delete gone;
        bridge->unblockEventLoop();
    }
}

TEST(RuntimeWindowsWindow, WithoutAnEngineNothingIsMadeAndNothingWaitsForever) {
    REQUIRE_DISPLAY();
    UISignalsBridge bridge(nullptr, 0);  // no QML context: no window can be made
    QEventLoop wait;
    bool quit = false;
    QObject::connect(&wait, &QObject::destroyed, [] {});
    QTimer::singleShot(0, [&] { bridge.handle_toUI_showGenericMessageBoxDialog("t", "m", &wait); });
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &wait, &QEventLoop::quit);
    guard.start(3000);
    wait.exec();
    quit = guard.isActive();
    EXPECT_TRUE(quit);
    EXPECT_EQ(bridge.genericMessageBox(), nullptr);
    bridge.handle_toUI_showGPUDriverOutdatedDialog("old");
    EXPECT_EQ(bridge.gpuDriverDialog(), nullptr);
}

TEST(RuntimeWindowsWindow, GpuWarningOncePerRunCentredOnThePrimaryScreen) {
    REQUIRE_DISPLAY();
    Ui ui;
    ui.load();
    emit UiSignals::instance()->toUI_showGPUDriverOutdatedDialog("Update the driver.");
    QWindow* first = ui.ui.bridge()->gpuDriverDialog();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->property("labelText").toString(), "Update the driver.");
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    EXPECT_EQ(first->position(), Ivra::UI::CentredOn(screen, first->size()));
    ASSERT_TRUE(WaitFor([&] { return first->isExposed(); }));
    first->close();
    emit UiSignals::instance()->toUI_showGPUDriverOutdatedDialog("Again");
    EXPECT_EQ(ui.ui.bridge()->gpuDriverDialog(), first);
    EXPECT_FALSE(first->isVisible());
}

TEST(RuntimeWindowsWindow, EscapeClosesADialog) {
    REQUIRE_DISPLAY();
    Ui ui;
    ui.load();
    emit UiSignals::instance()->toUI_showGPUDriverOutdatedDialog("Update the driver.");
    QWindow* dialog = ui.ui.bridge()->gpuDriverDialog();
    ASSERT_NE(dialog, nullptr);
    dialog->requestActivate();
    ASSERT_TRUE(WaitFor([&] { return dialog->isExposed() && dialog->isActive(); }));
    QTest::keyClick(dialog, Qt::Key_Escape);
    EXPECT_TRUE(WaitFor([&] { return !dialog->isVisible(); }));
}

// The controller's request opens the display choice of a viewed connection with two displays or more,
// once, centred on the primary screen; its Cancel and Escape close it, and the bridge forgets it.
TEST(RuntimeWindowsWindow, MirrorDisplaySelectionOpensOnceAndClosesByItsCancelOrEscape) {
    REQUIRE_DISPLAY();
    Ui ui;
    ui.load();
    UiSignals* hub = UiSignals::instance();
    UISignalsBridge* bridge = ui.ui.bridge();
    UiSignals::ConnectionProperties record;
    record.name = "Studio";
    record.isMirrored = true;
    emit hub->toUI_connectionStarted(record, "m1");
    QList<UiSignals::ScreenChoice> one{{}};
    one[0].displayID = 0;
    emit hub->toUI_showScreenChoice(one, "m1");
    emit hub->toUI_showMirrorDisplaySelectionDialog();
    EXPECT_EQ(bridge->mirrorSelectionDialog(), nullptr) << "one display leaves nothing to choose";
    QList<UiSignals::ScreenChoice> two{{}, {}};
    two[0].displayID = 0;
    two[1].displayID = 1;
    emit hub->toUI_showScreenChoice(two, "m1");
    for (const char* closeBy : {"cancel", "escape"}) {
        emit hub->toUI_showMirrorDisplaySelectionDialog();
        QWindow* dialog = bridge->mirrorSelectionDialog();
        ASSERT_NE(dialog, nullptr) << closeBy;
        emit hub->toUI_showMirrorDisplaySelectionDialog();
        EXPECT_EQ(bridge->mirrorSelectionDialog(), dialog) << "a second request makes no second window";
        EXPECT_TRUE(bridge->mirrorDisplayDialogOpen());
        EXPECT_EQ(dialog->size(), QSize(500, 280));
        EXPECT_EQ(dialog->position(), Ivra::UI::CentredOn(QGuiApplication::primaryScreen()->geometry(), dialog->size()));
        EXPECT_TRUE(dialog->flags() & Qt::WindowStaysOnTopHint);
        EXPECT_EQ(dialog->modality(), Qt::ApplicationModal);
        auto* quick = qobject_cast<QQuickWindow*>(dialog);
        ASSERT_NE(quick, nullptr);
        ASSERT_TRUE(WaitFor([&] { return dialog->isExposed(); }));
        QPointer<QWindow> watched(dialog);
        if (std::string(closeBy) == "cancel") {
            QQuickItem* cancel = nullptr;
            QList<QQuickItem*> pending{quick->contentItem()};
            while (!pending.isEmpty() && !cancel) {
                QQuickItem* item = pending.takeFirst();
                if (item->objectName() == "mirrorSelectionDialogCancel") cancel = item;
                pending.append(item->childItems());
            }
            ASSERT_NE(cancel, nullptr);
            EXPECT_TRUE(cancel->isVisible());
            QMetaObject::invokeMethod(cancel, "clicked");
        } else {
            dialog->requestActivate();
            ASSERT_TRUE(WaitFor([&] { return dialog->isActive(); }));
            QTest::keyPress(dialog, Qt::Key_Escape);  // the window goes on the press
        }
        EXPECT_TRUE(WaitFor([&] { return !bridge->mirrorDisplayDialogOpen(); })) << closeBy;
        EXPECT_EQ(bridge->mirrorSelectionDialog(), nullptr);
        EXPECT_TRUE(WaitFor([&] { return watched.isNull(); })) << "the window is freed";
    }
    emit hub->toUI_connectionEnded("m1");
}

// A window left out of screen capture is marked so for the capture layer, and the mark can be taken back.
TEST(RuntimeWindowsWindow, DisplayAffinityIsRecordedOnTheWindow) {
    REQUIRE_DISPLAY();
    IvraMainWindow window;
    window.resize(300, 60);
    window.show();
    ASSERT_TRUE(WaitFor([&] { return window.isExposed(); }));
    const auto id = static_cast<uint32_t>(window.winId());
    EXPECT_FALSE(Platform::windows::IsExcludedFromCapture(id));
    ASSERT_TRUE(Platform::windows::SetWindowDisplayAffinity(id, 0x11));
    EXPECT_TRUE(Platform::windows::IsExcludedFromCapture(id));
    ASSERT_TRUE(Platform::windows::SetWindowDisplayAffinity(id, 0));
    EXPECT_FALSE(Platform::windows::IsExcludedFromCapture(id));
    EXPECT_FALSE(Platform::windows::SetWindowDisplayAffinity(0, 0x11));
}

TEST(RuntimeWindowsWindow, Placement) {
    const QRect second(1920, 0, 1280, 1024);
    EXPECT_EQ(Ivra::UI::TopRightCorner(second, QSize(480, 140)), QPoint(1920 + 1280 - 12 - 480, 40));
    EXPECT_EQ(Ivra::UI::CentredOn(second, QSize(600, 160)), QPoint(1920 + 340, 432));
    EXPECT_EQ(Ivra::UI::NearTopCentre(QRect(0, 0, 1920, 1080), QSize(400, 60)), QPoint(760, 54));
}

// Every QML file of the resources makes its object without a warning.
TEST(QmlFilesWindow, EveryFileLoadsWithoutWarnings) {
    REQUIRE_DISPLAY();
    Ui ui;
    ui.load();
    QQmlEngine* engine = ui.ui.engine();
    QStringList files;
    for (const QFileInfo& f : QDir(":/qml").entryInfoList({"*.qml"}, QDir::Files)) files << f.fileName();
    ASSERT_GE(files.size(), 40);
    for (const QString& file : files) {
        SCOPED_TRACE(file.toStdString());
        QFile source(":/qml/" + file);
        ASSERT_TRUE(source.open(QIODevice::ReadOnly));
        if (source.readAll().contains("pragma Singleton")) continue;  // made through their imports
        ui.warnings.clear();
        QQmlComponent component(engine, QUrl("qrc:/qml/" + file));
        ASSERT_TRUE(WaitFor([&] { return !component.isLoading(); }));
        ASSERT_FALSE(component.isError()) << component.errorString().toStdString();
        auto* context = new QQmlContext(engine->rootContext());
        QObject* object = component.create(context);
        ASSERT_NE(object, nullptr);
        QCoreApplication::processEvents();
        EXPECT_TRUE(ui.warnings.isEmpty()) << ui.warnings.join("\n").toStdString();
        delete object;
        delete context;
    }
    ASSERT_TRUE(files.contains("main.qml"));
}

// Every icon and image the QML names is in the resources, at a size that stays sharp at scale 2.
TEST(QmlFilesWindow, EveryIconAndImageNamedExists) {
    REQUIRE_DISPLAY();
    IvraQmlUi::registerResources();
    std::set<QString> named;
    const QRegularExpression literal("qrc:/((Icons|Images)/[A-Za-z0-9_./-]+\\.(png|ico))");
    const QRegularExpression base("iconBase: \"([a-z-]+)\"");
    std::set<QString> navigationBases, buttonBases;
    for (const QFileInfo& f : QDir(":/qml").entryInfoList({"*.qml"}, QDir::Files)) {
        QFile source(f.filePath());
        ASSERT_TRUE(source.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(source.readAll());
        for (auto m = literal.globalMatch(text); m.hasNext();) named.insert(m.next().captured(1));
        for (auto m = base.globalMatch(text); m.hasNext();) {
            const QString name = m.next().captured(1);
            (f.fileName().startsWith("Navigation") || f.fileName().startsWith("Profile") ? navigationBases : buttonBases)
                .insert(name);
        }
    }
    // The names the components compose from a base, a state and the theme.
    for (const QString& b : navigationBases)
        for (const char* state : {"checked", "default"})
            for (const char* theme : {"light", "dark"}) named.insert(QString("Icons/%1-%2-%3.png").arg(b, state, theme));
    for (const QString& b : buttonBases)
        for (const char* theme : {"light", "dark"}) named.insert(QString("Icons/%1-%2.png").arg(b, theme));
    for (const char* stem : {"checkbox-checked", "checkbox-unchecked", "checkbox-disabled", "eye-pressed", "eye-default",
                             "double-star", "copy", "green-check"})
        for (const char* theme : {"light", "dark"}) named.insert(QString("Icons/%1-%2.png").arg(stem, theme));
    for (const char* os : {"os-apple", "os-android", "os-chromebook", "os-pc", "os-mac"})
        named.insert(QString("Icons/%1.png").arg(os));
    named.insert("Icons/d-icon.png");
    named.insert("Icons/ivra_icon.ico");
    EXPECT_GE(named.size(), 60u);
    for (const QString& name : named) {
        const QImage image(":/" + name);
        EXPECT_FALSE(image.isNull()) << name.toStdString() << " is missing or unreadable";
        if (!image.isNull() && !name.endsWith(".ico")) {
            EXPECT_GE(image.width(), 40) << name.toStdString();
        }
    }
    // The tray icon holds the sizes trays ask for.
    const QIcon tray(":/Icons/ivra_icon.ico");
    EXPECT_GE(tray.availableSizes().size(), 5);
}

TEST(TrayWindow, ARealTrayHostShowsTheIconAndAClickOnItRaisesTheWindow) {
    REQUIRE_DISPLAY();
    if (!Ivra::UI::Test::StartTrayHost()) GTEST_SKIP() << "trayer cannot run";
    if (!WaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000))
        GTEST_SKIP() << "no tray host came up";
    Ui ui;
    ui.load();
    QSystemTrayIcon* icon = ui.ui.bridge()->trayIcon();
    ASSERT_TRUE(WaitFor([&] { return icon->geometry().isValid() && icon->geometry().width() > 0; }, 10000));
    QSignalSpy raise(UiSignals::instance(), &UiSignals::toUI_raiseToFront);
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    // The icon is a small window of this process embedded in the tray host's window.
    QPoint centre;
    ASSERT_TRUE(WaitFor([&] {
        centre = EmbeddedIconCentre(d);
        return !centre.isNull();
    }, 10000));
    XTestFakeMotionEvent(d, -1, centre.x(), centre.y(), 0);
    XTestFakeButtonEvent(d, 1, True, 0);
    XTestFakeButtonEvent(d, 1, False, 0);
    XFlush(d);
    XCloseDisplay(d);
    ASSERT_TRUE(WaitFor([&] { return raise.count() > 0; }));
    ASSERT_TRUE(WaitFor([&] { return ui.window->isVisible(); }));
}

}  // namespace
