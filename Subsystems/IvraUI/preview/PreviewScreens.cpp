#include "Subsystems/IvraUI/preview/PreviewScreens.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSystemTrayIcon>
#include <QWidget>
#include <QThread>

#include "Subsystems/IvraUI/IvraQmlUi.h"
#include "Subsystems/IvraUI/UISignalsBridge.h"
#include "Subsystems/IvraUI/UiSignals.h"

namespace Ivra::UI::Preview {

namespace {

// Loaders still loading anywhere in the scene.
bool AnyLoaderLoading(QObject* root) {
    for (QObject* object : root->findChildren<QObject*>()) {
        if (qstrcmp(object->metaObject()->className(), "QQuickLoader") == 0 && object->property("status").toInt() == 2)
            return true;
    }
    return false;
}

UiSignals::DeviceDetails MakeDevice(const QString& name, const QString& type, const QString& os, const QString& uuid,
                                    int image, const QString& colour) {
    UiSignals::DeviceDetails d;
    d.name = name;
    d.deviceType = type;
    d.os = os;
    d.uuid = uuid;
    d.imageIndex = image;
    d.color = colour;
    d.ipAddress = QStringLiteral("192.0.2.") + QString::number(10 + image);
    d.supportsFileTranfer = true;
    d.supportsKMS = type.contains(QLatin1String("Windows"));
    return d;
}

// Three devices of the account, of mixed kinds.
QList<UiSignals::DeviceDetails> AccountDevices() {
    return {MakeDevice(QStringLiteral("Office PC"), QStringLiteral("Windows 11"), QStringLiteral("Pro"),
                       QStringLiteral("7f1c0a52-office"), 1, QStringLiteral("#6bb1e3")),
            MakeDevice(QStringLiteral("Studio MacBook Pro"), QStringLiteral("MacBook Pro"), QStringLiteral("macOS 14"),
                       QStringLiteral("a31d99e0-studio"), 2, QStringLiteral("#1de7b7")),
            MakeDevice(QStringLiteral("Kitchen iPad"), QStringLiteral("iPad"), QStringLiteral("iPadOS 17"),
                       QStringLiteral("c5e2b7f4-kitchen"), 3, QStringLiteral("#f2a93b"))};
}

void SignedInWithDevices(PreviewSession& s) {
    s.pushStartupState(true);
    emit s.hub()->toUI_updatedRdpDevices(AccountDevices());
    s.settle();
}

Shot MainWindow(PreviewSession& s) { return {s.mainWindow(), nullptr}; }

// A host connection: this PC extends its desktop onto a tablet, with live figures.
void RunningConnection(PreviewSession& s) {
    UiSignals::ConnectionProperties record;
    record.name = QStringLiteral("Kitchen iPad");
    record.connectionType = UiSignals::ConnectionTypeMorva;
    record.isHost = true;
    record.isExtended = true;
    record.clientType = UiSignals::ClientTypeiOS;
    emit s.hub()->toUI_startingConnection(record.name, true);
    emit s.hub()->toUI_connectionStarted(record, QStringLiteral("conn-1"));
    UiSignals::ConnectionStatistics stats;
    stats.connectionType = UiSignals::SenderTypeExtend;
    stats.connectionMode = QStringLiteral("Wi-Fi");
    stats.encoder = QStringLiteral("x264");
    stats.encodeTime = QStringLiteral("4.1 ms");
    stats.currentLatency = QStringLiteral("18 ms");
    stats.averageLatency = QStringLiteral("21 ms");
    stats.encryptionType = QStringLiteral("AES256");
    emit s.hub()->toUI_updateConnectionStatistics(stats, QStringLiteral("conn-1"));
}

const std::vector<Screen> kScreens = {
    {QStringLiteral("main-signed-out"), QStringLiteral("The main window while nobody is signed in"), true,
     [](PreviewSession& s) {
         s.pushStartupState(false);
         s.settle();
         return MainWindow(s);
     }},
    {QStringLiteral("main-devices"), QStringLiteral("Signed in, on My Devices, with the secure-login tip"), true,
     [](PreviewSession& s) {
         SignedInWithDevices(s);
         return MainWindow(s);
     }},
    {QStringLiteral("main-devices-focus"), QStringLiteral("My Devices reached from the keyboard (focus mark)"), true,
     [](PreviewSession& s) {
         SignedInWithDevices(s);
         s.pressKey(Qt::Key_Tab);
         s.pressKey(Qt::Key_Tab);
         s.settle();
         return MainWindow(s);
     }},
    {QStringLiteral("main-profile-menu"), QStringLiteral("The account menu opened from the profile controls"), true,
     [](PreviewSession& s) {
         SignedInWithDevices(s);
         s.click(QStringLiteral("profileDropdown"));
         s.settle(150);
         return MainWindow(s);
     }},
    {QStringLiteral("main-remote-devices"), QStringLiteral("The Remote Devices page chosen in the pane"), true,
     [](PreviewSession& s) {
         SignedInWithDevices(s);
         s.click(QStringLiteral("remoteDevicesButton"));
         s.settle();
         return MainWindow(s);
     }},
    {QStringLiteral("main-settings"), QStringLiteral("The Settings page chosen in the pane"), true,
     [](PreviewSession& s) {
         SignedInWithDevices(s);
         s.click(QStringLiteral("settingsButton"));
         s.settle();
         return MainWindow(s);
     }},
    {QStringLiteral("main-connected"), QStringLiteral("A running connection: the connection page, Remote Devices disabled"),
     true,
     [](PreviewSession& s) {
         SignedInWithDevices(s);
         RunningConnection(s);
         s.settle();
         return MainWindow(s);
     }},
    {QStringLiteral("main-alerts"), QStringLiteral("Network, firewall and Apple-service alerts on My Devices"), true,
     [](PreviewSession& s) {
         SignedInWithDevices(s);
         emit s.hub()->toUI_showSecureLoginTip(false);
         emit s.hub()->toUI_offlineStatusUpdated(true);
         emit s.hub()->toUI_setFireWallWarningDisabled(false);
         emit s.hub()->toUI_setAMDSWarningLabel(QStringLiteral(
             "Apple devices on USB need the Apple Mobile Device Service. <a href=\"help\">How to install it</a>"));
         s.settle();
         return MainWindow(s);
     }},
    {QStringLiteral("dialog-generic-message"), QStringLiteral("A message of the controller's own, waited on"), false,
     [](PreviewSession& s) {
         s.pushStartupState(true);
         static QEventLoop wait;  // the controller's loop; the picture is taken while it would wait
         emit s.hub()->toUI_showGenericMessageBoxDialog(
             QStringLiteral("Ivra Display"),
             QStringLiteral("<p>The display driver was updated.</p><p>Please <b>restart the computer</b> before "
                            "extending your desktop onto a tablet, so the new driver is used.</p>"),
             &wait);
         s.settle(150);
         return Shot{s.bridge()->genericMessageBox(), nullptr};
     }},
    {QStringLiteral("dialog-gpu-driver"), QStringLiteral("The outdated graphics driver warning"), false,
     [](PreviewSession& s) {
         s.pushStartupState(true);
         emit s.hub()->toUI_showGPUDriverOutdatedDialog(
             QStringLiteral("Your graphics driver is older than the version Ivra needs for hardware encoding. "
                            "Please update it."));
         s.settle(150);
         return Shot{s.bridge()->gpuDriverDialog(), nullptr};
     }},
    {QStringLiteral("tray-menu"), QStringLiteral("The notification-area icon's menu"), false,
     [](PreviewSession& s) {
         s.pushStartupState(true);
         s.settle();
         return Shot{nullptr, s.bridge()->trayIcon()->contextMenu()};
     }},
};

}  // namespace

PreviewSession::PreviewSession(const QString& theme) {
    m_ui = std::make_unique<IvraQmlUi>(QCoreApplication::instance(), true, 0);
    emit UiSignals::instance()->toUI_setTheme(theme == QLatin1String("dark") ? UiSignals::ThemeDark : UiSignals::ThemeLight,
                                              false);
    m_ui->loadMainQmlFile();
    settle();
}

PreviewSession::~PreviewSession() = default;

UiSignals* PreviewSession::hub() const { return UiSignals::instance(); }
UISignalsBridge* PreviewSession::bridge() const { return m_ui->bridge(); }

QQuickWindow* PreviewSession::mainWindow() const {
    const QList<QObject*> roots = m_ui->engine()->rootObjects();
    if (roots.isEmpty()) return nullptr;
    return roots.first()->findChild<QQuickWindow*>(QStringLiteral("mainWindow"));
}

QObject* PreviewSession::find(const QString& objectName) const {
    QQuickWindow* window = mainWindow();
    if (!window) return nullptr;
    if (objectName == QLatin1String("mainWindow")) return window;
    if (QObject* found = window->findChild<QObject*>(objectName)) return found;
    for (QQuickItem* item : window->contentItem()->findChildren<QQuickItem*>()) {
        if (item->objectName() == objectName) return item;
    }
    // Items made inside components hang below their visual parents only.
    QList<QQuickItem*> pending{window->contentItem()};
    while (!pending.isEmpty()) {
        QQuickItem* item = pending.takeFirst();
        if (item->objectName() == objectName) return item;
        pending.append(item->childItems());
    }
    return nullptr;
}

void PreviewSession::pushStartupState(bool signedIn) {
    UiSignals* h = hub();
    emit h->toUI_setApplicationName(QStringLiteral("Ivra Display"));
    emit h->toUI_updateVersionNumber(QStringLiteral("3.0.9.1"));
    emit h->toUI_localizationCode(QStringLiteral("en-US"));
    emit h->toUI_setFireWallWarningDisabled(true);
    emit h->toUI_setConnectWithCodeUIEnabled(true);
    emit h->toUI_enableFileTransfer(true);
    emit h->toUI_setFileTransferSetting(UiSignals::FileTransferAllowForThisAccountOnly);
    emit h->toUI_showSecureLoginTip(true);
    if (signedIn) {
        emit h->toUI_updateAccountEmail(QStringLiteral("alex.morgan@example.com"));
        emit h->toUI_userSignedIn();
    } else {
        emit h->toUI_userSignedOut();
    }
}

void PreviewSession::settle(int minimumMs) {
    QQuickWindow* window = mainWindow();
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        const bool loading = window && AnyLoaderLoading(window->contentItem());
        if (!loading && clock.elapsed() >= minimumMs) break;
        QThread::msleep(5);
    }
}

void PreviewSession::click(const QString& objectName) {
    auto* item = qobject_cast<QQuickItem*>(find(objectName));
    if (!item || !item->window()) {
        qWarning("preview: nothing named %s to click", qPrintable(objectName));
        return;
    }
    const QPointF at = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QQuickWindow* window = item->window();
    QMouseEvent press(QEvent::MouseButtonPress, at, window->mapToGlobal(at.toPoint()), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(window, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, window->mapToGlobal(at.toPoint()), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &release);
    settle();
}

void PreviewSession::pressKey(int key, int modifiers) {
    QWindow* window = QGuiApplication::focusWindow();
    if (!window) window = mainWindow();
    if (!window) return;
    QKeyEvent press(QEvent::KeyPress, key, Qt::KeyboardModifiers(modifiers));
    QCoreApplication::sendEvent(window, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::KeyboardModifiers(modifiers));
    QCoreApplication::sendEvent(window, &release);
    settle(20);
}

const std::vector<Screen>& Screens() { return kScreens; }

const Screen* FindScreen(const QString& name) {
    for (const Screen& screen : kScreens) {
        if (screen.name == name) return &screen;
    }
    return nullptr;
}

QImage Render(const Screen& screen, const QString& theme) {
    PreviewSession session(theme);
    const Shot shot = screen.scenario(session);
    if (shot.widget) return shot.widget->grab().toImage();
    auto* window = qobject_cast<QQuickWindow*>(shot.window);
    if (!window) return QImage();
    if (!window->isVisible()) window->show();
    session.settle();
    return window->grabWindow();
}

}  // namespace Ivra::UI::Preview
