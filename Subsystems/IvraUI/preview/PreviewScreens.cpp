#include "Subsystems/IvraUI/preview/PreviewScreens.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cmath>
#include <string>

#include <QBuffer>
#include <QCoreApplication>
#include <QCursor>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QListWidgetItem>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QWidget>
#include <QThread>
#include <QPainter>
#include <QPainterPath>

#include "Subsystems/IvraUI/IvraQmlUi.h"
#include "Subsystems/IvraUI/IvraTheme.h"
#include "Subsystems/IvraUI/Ivra_QMessageBox.h"
#include "Subsystems/IvraUI/UISignalsBridge.h"
#include "Subsystems/IvraUI/UiSignals.h"
#include "Subsystems/IvraVideo/Viewer/Ivra_QtDesktopViewerQML.h"
#include "Subsystems/IvraVideo/Viewer/Ivra_LocalViewerPorts.h"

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

// Two wireless companion devices (a tablet and a phone) with wireless connections on or off.
void WirelessDevices(PreviewSession& s, bool wirelessOn) {
    emit s.hub()->toUI_enableMorvaFromFeatureFlag(true);
    emit s.hub()->toUI_changeSettingsCheckbox(UiSignals::SettingEnableIvraMorva, wirelessOn);
    emit s.hub()->toUI_updatedMorvaDevices(
        {MakeDevice(QStringLiteral("Galaxy Tab S9"), QStringLiteral("Tablet"), QStringLiteral("Android"),
                    QStringLiteral("0b7a-tab"), 4, QStringLiteral("#27ae60")),
         MakeDevice(QStringLiteral("Pixel 8"), QStringLiteral("Phone"), QStringLiteral("Android"),
                    QStringLiteral("19cd-phone"), 5, QStringLiteral("#f2a93b"))});
}

// The account's devices with file transfer and keyboard-and-mouse offered everywhere they are supported.
void DevicesWithAllOptions(PreviewSession& s) {
    s.pushStartupState(true);
    emit s.hub()->toUI_enableKMSFeature(true);
    emit s.hub()->toUI_setFileTransferSetting(UiSignals::FileTransferAllowForAllAccounts);
    emit s.hub()->toUI_updatedRdpDevices(AccountDevices());
}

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


// A window the main QML file made beside the main window (the sign-out and Apple service dialogs).
QWindow* SceneWindow(PreviewSession& s, const char* objectName) {
    QQmlEngine* engine = qmlEngine(s.mainWindow());
    auto* app = qobject_cast<QQmlApplicationEngine*>(engine);
    if (!app || app->rootObjects().isEmpty()) return nullptr;
    return app->rootObjects().first()->findChild<QWindow*>(QString::fromLatin1(objectName));
}

// An object of the interface's own QML made inside an item of the main window, as its owner page makes it.
QObject* MakeIn(PreviewSession& s, QQuickItem* parent, const QByteArray& qml) {
    QQmlEngine* engine = qmlEngine(s.mainWindow());
    if (!engine || !parent) return nullptr;
    QQmlComponent component(engine);
    component.setData("import QtQuick 2.15\nimport com.ivra.globals 1.0\nimport com.ivra.colors 1.0\n" + qml,
                      QUrl(QStringLiteral("qrc:/qml/PreviewMade.qml")));
    QObject* object = component.beginCreate(qmlContext(parent) ? qmlContext(parent) : engine->rootContext());
    if (!object) {
        qWarning("preview: %s", qPrintable(component.errorString()));
        return nullptr;
    }
    if (auto* item = qobject_cast<QQuickItem*>(object)) item->setParentItem(parent);
    object->setParent(parent);
    component.completeCreate();
    s.settle();
    return object;
}

QQuickItem* PageArea(PreviewSession& s) { return qobject_cast<QQuickItem*>(s.find(QStringLiteral("pageArea"))); }

// A popup of the interface opened over the main window.
// The widget message box as the program raises it: the themed widget style sheet, a notice with a link,
// run modally; the picture is taken while it runs, then the box is answered.
Shot WidgetMessageBox(PreviewSession& s) {
    s.pushStartupState(true);
    s.settle();
    const bool light = s.theme() != QLatin1String("dark");
    IvraTheme::InitializeThemeVariables(false, light);
    QFile file(QStringLiteral(":/qss/ivra.qss"));
    QString sheet;
    if (file.open(QIODevice::ReadOnly)) sheet = QString::fromUtf8(file.readAll());
    IvraTheme::ApplyThemeVariables(sheet);

    Ivra::UI::Ivra_QMessageBox box;
    box.m_stayOnTop = false;
    box.m_darkTitleBar = !light;
    box.setStandardButtons(QMessageBox::Ok);
    Shot shot;
    QTimer::singleShot(0, &box, [&box, &s, &shot] {
        s.settle(150);
        shot.image = box.grab().toImage();
        box.done(0);
    });
    box.ShowMessage(QStringLiteral("Ivra Display"),
                    QStringLiteral("The display driver was updated. Restart the PC to finish the update. "
                                   "<a href=\"https://example.com/help\">Learn more</a>"),
                    sheet, QIcon(QStringLiteral(":/Icons/os-pc.png")));
    return shot;
}

Shot OpenPopup(PreviewSession& s, const QByteArray& qml) {
    if (QObject* popup = MakeIn(s, s.mainWindow()->contentItem(), qml)) QMetaObject::invokeMethod(popup, "open");
    s.settle(150);
    return MainWindow(s);
}

// The add-device page over My Devices, with the device type clicked.
// The access-code dialog with the given properties and what is typed into its two inputs.
Shot AccessCodeDialog(PreviewSession& s, const char* properties, const char* code, const char* confirm = "") {
    SignedInWithDevices(s);
    Shot shot = OpenPopup(s, QByteArray("AccessCodeDialog { ") + properties + " }");
    if (QObject* field = s.waitFor(QStringLiteral("accessCodeInput"))) field->setProperty("text", code);
    if (QObject* field = s.waitFor(QStringLiteral("confirmAccessCodeInput"))) field->setProperty("text", confirm);
    s.settle();
    return shot;
}

Shot AddDevice(PreviewSession& s, const char* type) {
    SignedInWithDevices(s);
    MakeIn(s, PageArea(s),
           "Rectangle { anchors.fill: parent; color: Colors.mainBackgroundColor; AddDevicePage { anchors.fill: parent } }");
    if (type) s.click(QStringLiteral("deviceType_") + QLatin1String(type));
    s.settle();
    return MainWindow(s);
}

// The Settings page scrolled to its end (the theme, file transfer, the e-mails).
Shot SettingsEnd(PreviewSession& s) {
    s.click(QStringLiteral("settingsButton"));
    if (QObject* flick = s.waitFor(QStringLiteral("settingsFlickable")))
        QMetaObject::invokeMethod(flick, "scrollByNotches", Q_ARG(QVariant, -100));
    s.settle();
    return MainWindow(s);
}

// The settings a computer running the remote-login service shows, with a restart pending.
void ServiceSettings(PreviewSession& s) {
    UiSignals* h = s.hub();
    emit h->toUI_RegistryDisabledRunAsSystemService(false);
    emit h->toUI_isRunningAsSystem(true);
    emit h->toUI_setPrivacyMode(true, false);
    emit h->toUI_showRestartMessage(true);
    emit h->toUI_showPreventSleepSetting(true);
    emit h->toUI_hasScreenSaverPassword(true);
    emit h->toUI_showPhotoshopFixSetting(true);
    emit h->toUI_changeSettingsCheckbox(UiSignals::SettingPreventSleepEnabled, true);
    emit h->toUI_changeSettingsCheckbox(UiSignals::SettingOpenAtLogin, true);
    emit h->toUI_changeSettingsCheckbox(UiSignals::SettingScreenSharingEnabled, true);
    emit h->toUI_changeSettingsCheckbox(UiSignals::SettingsEnableUSBSupport, true);
    s.settle();
}

// Someone asks to connect with this computer's ID and code.
Shot ConnectionRequest(PreviewSession& s, bool fileTransferOnly) {
    s.pushStartupState(true);
    s.settle();
    emit s.hub()->toUI_promptForConnectWithCode(QStringLiteral("1234567890"), QStringLiteral("9876543210"),
                                                QStringLiteral("Jordan Lee"), fileTransferOnly,
                                                QStringLiteral("cwc-7"));
    s.settle(150);
    return MainWindow(s);
}

// The Remote Devices page of a computer with its Device ID and both kinds of access set up.
void RemoteDevicesPage(PreviewSession& s, bool accessOn) {
    SignedInWithDevices(s);
    emit s.hub()->toUI_setConnectWithCodeDeviceID(QStringLiteral("1234567890"), false);
    if (accessOn)
        emit s.hub()->toUI_setConnectWithCodeAccess(true, QStringLiteral("Harbour 7 light!"), true,
                                                    QStringLiteral("Granite#42 ridge"));
    s.click(QStringLiteral("remoteDevicesButton"));
    s.waitFor(QStringLiteral("deviceIdBox"));  // the page loads late on a busy machine
    s.settle();
}

// Another device's ID and code typed into the right panel.
void TypeRemoteDevice(PreviewSession& s, const QString& id, const QString& code) {
    if (QObject* field = s.waitFor(QStringLiteral("deviceIdField"))) field->setProperty("text", id);
    if (QObject* field = s.waitFor(QStringLiteral("accessCodeField"))) field->setProperty("text", code);
    s.settle();
}

// A thumbnail of a desktop as the host sends it: a PNG in a data URL.
QString DesktopThumbnail(const QColor& wallpaper, int windows) {
    QImage image(420, 240, QImage::Format_RGB32);
    image.fill(wallpaper);
    for (int i = 0; i < windows; ++i) {
        const QRect r(30 + i * 90, 30 + i * 35, 200, 120);
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x)
                image.setPixel(x, y, y < r.top() + 14 ? qRgb(60, 64, 72) : qRgb(240, 241, 244));
    }
    for (int y = 226; y < 240; ++y)
        for (int x = 0; x < 420; ++x) image.setPixel(x, y, qRgb(32, 34, 38));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64());
}

// A viewed connection that mirrors one of the host's displays, which are offered for choosing.
void MirrorChoice(PreviewSession& s, int displays) {
    SignedInWithDevices(s);
    UiSignals::ConnectionProperties record;
    record.name = QStringLiteral("Studio MacBook Pro");
    record.isMirrored = true;
    record.clientType = UiSignals::ClientTypeMacOS;
    emit s.hub()->toUI_connectionStarted(record, QStringLiteral("view-1"));
    const QColor walls[] = {QColor(46, 110, 170), QColor(32, 140, 110), QColor(150, 90, 160)};
    QList<UiSignals::ScreenChoice> list;
    for (int i = 0; i < displays; ++i) {
        UiSignals::ScreenChoice c;
        c.displayID = i;
        c.imageURL = DesktopThumbnail(walls[i % 3], i + 1);
        list.append(c);
    }
    emit s.hub()->toUI_showScreenChoice(list, QStringLiteral("view-1"));
    s.settle(150);
}

// The desktop viewer's ports for a picture: the theme the controller's settings hold, no connection behind
// the window and no input going anywhere.
class PreviewViewerHost : public Video::Viewer::Ivra_LocalViewerHost {
public:
    explicit PreviewViewerHost(bool dark) : m_dark(dark) {}
    void getDesktopViewerSize(int32_t& w, int32_t& h) override { w = 1280, h = 720; }
    void presentDesktopViewerFrame(QImage* image) override { delete image; }
    std::string settingValue(const std::string& key) override {
        if (key != "Theme") return "";
        return std::to_string(m_dark ? UiSignals::ThemeDark : UiSignals::ThemeLight);
    }

private:
    bool m_dark;
};
class PreviewViewerSession : public Video::Viewer::Ivra_UnconnectedViewerSession {
public:
    bool streamSize(int32_t& w, int32_t& h) override {
        w = 1280, h = 720;
        return true;
    }
};
using PreviewViewerUi = Video::Viewer::Ivra_QuietViewerUi;

// A viewer with its ports, kept by the session until the picture is taken.
struct PreviewViewer {
    explicit PreviewViewer(bool dark) : host(dark), viewer(host, session, ui) {}
    PreviewViewerHost host;
    PreviewViewerSession session;
    PreviewViewerUi ui;
    Video::Viewer::Ivra_QtDesktopViewerQML viewer;
};

// A remote desktop as a generated test picture: a wallpaper, a window with a title bar, text-like lines and
// colour bars, and a task bar.
QImage RemoteDesktopPicture(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient wall(0, 0, width, height);
    wall.setColorAt(0, QColor(28, 74, 120));
    wall.setColorAt(1, QColor(88, 150, 190));
    p.fillRect(image.rect(), wall);
    const QRect window(width / 8, height / 8, width * 5 / 8, height * 5 / 8);
    p.fillRect(window, QColor(245, 245, 245));
    p.fillRect(window.x(), window.y(), window.width(), 32, QColor(60, 64, 72));
    p.setPen(Qt::white);
    p.drawText(window.x() + 12, window.y() + 22, QStringLiteral("Quarterly report - Editor"));
    const QColor bars[] = {Qt::white, Qt::yellow, Qt::cyan, Qt::green, Qt::magenta, Qt::red, Qt::blue};
    const int barWidth = (window.width() - 48) / 7;
    for (int i = 0; i < 7; ++i)
        p.fillRect(window.x() + 24 + i * barWidth, window.y() + 56, barWidth, 90, bars[i]);
    for (int y = window.y() + 170; y < window.bottom() - 20; y += 18)
        p.fillRect(window.x() + 24, y, (y * 37) % (window.width() / 2) + window.width() / 3, 6, QColor(90, 90, 90));
    p.fillRect(0, height - 40, width, 40, QColor(20, 22, 26));
    p.fillRect(10, height - 32, 24, 24, QColor(0, 120, 215));
    return image;
}

// The remote side's arrow cursor.
QPixmap ArrowCursor() {
    QImage image(32, 32, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath arrow;
    arrow.moveTo(1, 1);
    arrow.lineTo(1, 24);
    arrow.lineTo(7, 18);
    arrow.lineTo(11, 28);
    arrow.lineTo(15, 26);
    arrow.lineTo(11, 17);
    arrow.lineTo(19, 17);
    arrow.closeSubpath();
    p.setPen(QPen(Qt::black, 1.5));
    p.setBrush(Qt::white);
    p.drawPath(arrow);
    return QPixmap::fromImage(image);
}

enum class ViewerState { Picture, SecureDesktop, Adjusting };

// The desktop viewer page of a viewed connection, driven as the connection drives it: the picture through
// its present path, then the remote cursor's image and position.
Shot ViewerPage(PreviewSession& s, ViewerState state) {
    auto held = std::make_shared<PreviewViewer>(s.theme() == QLatin1String("dark"));
    s.keep(held);
    Video::Viewer::Ivra_QtDesktopViewerQML& viewer = held->viewer;
    QQuickWindow* window = viewer.GetWindow();
    if (!window) return {};
    viewer.Initialize(1280, 720, nullptr);
    viewer.ResetFrame();
    viewer.Start();
    QElapsedTimer clock;
    clock.start();
    while (!window->isExposed() && clock.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    viewer.PresentImage(new QImage(RemoteDesktopPicture(1280, 720)));
    viewer.SetCursorImage(ArrowCursor(), 1, 1, 1280, 720);
    viewer.SetCursorPosition(0.56f, 0.47f, false);
    if (state == ViewerState::SecureDesktop) viewer.ShowSecureDesktopLock();
    if (state == ViewerState::Adjusting) viewer.setFitScreenOverlayVisible(true);
    s.settle(200);
    return {window, nullptr};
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
    {QStringLiteral("signin-verification"), QStringLiteral("Sign-in page while a new account waits for its e-mail"),
     true,
     [](PreviewSession& s) {
         s.pushStartupState(false);
         emit s.hub()->toUI_updateAccountEmail(QStringLiteral("jordan.lee@example.com"));
         emit s.hub()->toUI_waitForEmailVerification();
         s.settle();
         return MainWindow(s);
     }},
    {QStringLiteral("signin-server-chooser"), QStringLiteral("Sign-in page with the server chooser (five logo clicks)"),
     true,
     [](PreviewSession& s) {
         s.pushStartupState(false);
         emit s.hub()->toUI_setSignInServerIndex(1);
         s.settle();
         for (int i = 0; i < 5; ++i) s.click(QStringLiteral("signInLogo"));
         return MainWindow(s);
     }},
    {QStringLiteral("dialog-sign-out"), QStringLiteral("The sign-out question"), false,
     [](PreviewSession& s) {
         s.pushStartupState(true);
         s.settle();
         s.bridge()->promptUserSignOut();
         s.settle(150);
         return Shot{SceneWindow(s, "signOutDialog"), nullptr};
     }},
    {QStringLiteral("main-settings-service"), QStringLiteral("Settings of a computer running the remote-login service"),
     true,
     [](PreviewSession& s) {
         SignedInWithDevices(s);
         ServiceSettings(s);
         s.click(QStringLiteral("settingsButton"));
         if (QObject* flick = s.waitFor(QStringLiteral("settingsFlickable"))) flick->setProperty("contentY", 560);
         s.settle();
         return MainWindow(s);
     }},
    {QStringLiteral("main-settings-end"), QStringLiteral("The end of the Settings page: theme, file transfer, e-mails"),
     true,
     [](PreviewSession& s) {
         SignedInWithDevices(s);
         return SettingsEnd(s);
     }},
    {QStringLiteral("main-android-installer"), QStringLiteral("The Android driver installer with a device chosen"), true,
     [](PreviewSession& s) {
         SignedInWithDevices(s);
         s.click(QStringLiteral("settingsButton"));
         s.click(QStringLiteral("settingAndroidButton"));
         s.bridge()->setAndroidDevices({QStringLiteral("Pixel 8 (Google Inc.) USB\\VID_18D1&PID_4EE7"),
                                        QStringLiteral("Galaxy Tab S9 (Samsung) USB\\VID_04E8&PID_6860"),
                                        QStringLiteral("Redmi Note 13 (Xiaomi) USB\\VID_2717&PID_FF48")});
         s.settle();
         if (QObject* list = s.waitFor(QStringLiteral("androidDeviceList"))) list->setProperty("checkedIndex", 1);
         s.settle();
         return MainWindow(s);
     }},
    {QStringLiteral("main-add-device"), QStringLiteral("The add-device page before a type is chosen"), true,
     [](PreviewSession& s) { return AddDevice(s, nullptr); }},
    {QStringLiteral("main-add-device-mac"), QStringLiteral("The add-device page for a Mac: two download links"), true,
     [](PreviewSession& s) { return AddDevice(s, "mac"); }},
    {QStringLiteral("main-add-device-ios"), QStringLiteral("The add-device page for an iPhone or iPad: QR code and store"),
     true, [](PreviewSession& s) { return AddDevice(s, "ios"); }},
    {QStringLiteral("main-add-device-chromebook"), QStringLiteral("The add-device page for a Chromebook: link and store"),
     true, [](PreviewSession& s) { return AddDevice(s, "chromebook"); }},
    {QStringLiteral("dialog-access-code"), QStringLiteral("Setting an unattended access code: strong, not matching"),
     true, [](PreviewSession& s) { return AccessCodeDialog(s, "attended: false", "Summer 2024", "Summer"); }},
    {QStringLiteral("dialog-access-code-short"),
     QStringLiteral("Unattended access refused for a short code kept from an earlier version: a new code, weak"), true,
     [](PreviewSession& s) { return AccessCodeDialog(s, "attended: false; shortCodeRefused: true", "summer24"); }},
    {QStringLiteral("dialog-access-code-weak"), QStringLiteral("Setting an attended access code: weak"), true,
     [](PreviewSession& s) { return AccessCodeDialog(s, "attended: true", "summer24"); }},
    {QStringLiteral("dialog-same-code"), QStringLiteral("The notice that a saved code equals the other code"), true,
     [](PreviewSession& s) {
         SignedInWithDevices(s);
         emit s.bridge()->showUpdateAccessDialog(true, false);
         s.settle(150);
         return MainWindow(s);
     }},
    {QStringLiteral("dialog-same-code-startup"), QStringLiteral("The start-up notice that both codes are the same"), true,
     [](PreviewSession& s) {
         SignedInWithDevices(s);
         emit s.bridge()->showUpdateAccessDialog(false, true);
         s.settle(150);
         return MainWindow(s);
     }},
    {QStringLiteral("dialog-prevent-sleep"), QStringLiteral("The offer to switch on prevent sleep and screen sharing"),
     true,
     [](PreviewSession& s) {
         SignedInWithDevices(s);
         emit s.bridge()->showPreventSleepModal();
         s.settle(150);
         return MainWindow(s);
     }},
    {QStringLiteral("dialog-cwc-request"), QStringLiteral("Someone asks to connect to this computer"), true,
     [](PreviewSession& s) { return ConnectionRequest(s, false); }},
    {QStringLiteral("dialog-cwc-file-transfer"), QStringLiteral("Someone asks for file transfer only"), true,
     [](PreviewSession& s) { return ConnectionRequest(s, true); }},
    {QStringLiteral("dialog-network"), QStringLiteral("What to do about an unstable network"), true,
     [](PreviewSession& s) {
         SignedInWithDevices(s);
         return OpenPopup(s, "NetworkAlertDialog {}");
     }},
    {QStringLiteral("dialog-amds"), QStringLiteral("Apple devices on USB: the Apple device service must be installed"),
     false,
     [](PreviewSession& s) {
         s.pushStartupState(true);
         s.settle();
         emit s.bridge()->showAMDSDialog(true);
         s.settle(150);
         return Shot{SceneWindow(s, "amdsDialog"), nullptr};
     }},
    {QStringLiteral("dialog-photoshop-fix"), QStringLiteral("The offer to set Photoshop up for the stylus"), false,
     [](PreviewSession& s) {
         s.pushStartupState(true);
         emit s.hub()->toUI_showAdobeAutofixDialog(0);
         s.settle(150);
         return Shot{s.bridge()->adobeAutofixDialog(), nullptr};
     }},
    {QStringLiteral("dialog-protected-content"), QStringLiteral("Protected content blanked in a stream"), false,
     [](PreviewSession& s) {
         s.pushStartupState(true);
         emit s.hub()->toUI_showProtectedContentDialog(0);
         s.settle(150);
         return Shot{s.bridge()->protectedContentDialog(), nullptr};
     }},
    {QStringLiteral("dialog-message-box"), QStringLiteral("The widget message box for notices outside the pages"),
     false, WidgetMessageBox},
    {QStringLiteral("tray-menu"), QStringLiteral("The notification-area icon's menu"), false,
     [](PreviewSession& s) {
         s.pushStartupState(true);
         s.settle();
         return Shot{nullptr, s.bridge()->trayIcon()->contextMenu()};
     }},
    {QStringLiteral("devices-empty"), QStringLiteral("My Devices before any device was seen: how to add one"), true,
     [](PreviewSession& s) {
         s.pushStartupState(true);
         emit s.hub()->toUI_showSecureLoginTip(false);
         s.settle();
         return MainWindow(s);
     }},
    {QStringLiteral("devices-mixed"),
     QStringLiteral("A Windows PC, a Mac and an iPad of the account, and two wireless devices"), true,
     [](PreviewSession& s) {
         DevicesWithAllOptions(s);
         WirelessDevices(s, true);
         emit s.hub()->toUI_showSecureLoginTip(false);
         s.settle();
         return MainWindow(s);
     }},
    {QStringLiteral("devices-wireless-off"),
     QStringLiteral("Wireless devices while wireless connections are switched off in the settings"), true,
     [](PreviewSession& s) {
         s.pushStartupState(true);
         WirelessDevices(s, false);
         emit s.hub()->toUI_showSecureLoginTip(false);
         s.settle();
         return MainWindow(s);
     }},
    {QStringLiteral("devices-long-name"),
     QStringLiteral("A device with a very long nickname holding markup characters (shown as written, elided)"), true,
     [](PreviewSession& s) {
         DevicesWithAllOptions(s);
         QList<UiSignals::DeviceDetails> devices = AccountDevices();
         devices[0].nickname = QStringLiteral("<b>Design</b> workstation on the third floor, east wing");
         emit s.hub()->toUI_updatedRdpDevices(devices);
         emit s.hub()->toUI_showSecureLoginTip(false);
         s.settle();
         return MainWindow(s);
     }},
    {QStringLiteral("connections-mirror-statistics"),
     QStringLiteral("A running mirror session with its statistics, its settings opened"), true,
     [](PreviewSession& s) {
         SignedInWithDevices(s);
         UiSignals::ConnectionProperties record;
         record.name = QStringLiteral("Office PC");
         record.connectionType = UiSignals::ConnectionTypeRDP;
         record.isHost = true;
         record.isMirrored = true;
         record.clientType = UiSignals::ClientTypeWindows;
         emit s.hub()->toUI_connectionStarted(record, QStringLiteral("conn-m"));
         UiSignals::ConnectionStatistics stats;
         stats.connectionType = UiSignals::SenderTypeMirror;
         stats.connectionMode = QStringLiteral("Direct (LAN)");
         stats.encoder = QStringLiteral("H.264, hardware");
         stats.encodeTime = QStringLiteral("3.2 ms");
         stats.currentLatency = QStringLiteral("16 ms");
         stats.averageLatency = QStringLiteral("19 ms");
         stats.encryptionType = QStringLiteral("AES256");
         stats.averageFrameTime = QStringLiteral("16.7 ms");
         stats.medianFrameTime = QStringLiteral("16.6 ms");
         emit s.hub()->toUI_updateConnectionStatistics(stats, QStringLiteral("conn-m"));
         s.settle();
         emit s.bridge()->expandConnectionItem(QStringLiteral("conn-m"));
         s.settle();
         return MainWindow(s);
     }},
    {QStringLiteral("floating-connection-window"),
     QStringLiteral("The floating window while another person controls this PC with an access code"), false,
     [](PreviewSession& s) {
         SignedInWithDevices(s);
         UiSignals::ConnectionProperties record;
         record.name = QStringLiteral("Jordan's laptop");
         record.isHost = true;
         record.isMirrored = true;
         record.isConnectWithCode = true;
         emit s.hub()->toUI_connectionStarted(record, QStringLiteral("cwc-1"));
         emit s.hub()->toUI_showConnectWithCodeConnectionStatus(true, true, true, QStringLiteral("jordan@example.com"),
                                                                QStringLiteral("1234567890"));
         s.settle(150);
         return Shot{s.bridge()->floatingWindow(), nullptr};
     }},
    {QStringLiteral("devices-notification"),
     QStringLiteral("The strip announcing a new device while another page is shown"), true,
     [](PreviewSession& s) {
         SignedInWithDevices(s);
         s.click(QStringLiteral("settingsButton"));
         QList<UiSignals::DeviceDetails> devices = AccountDevices();
         devices.append(MakeDevice(QStringLiteral("Living Room PC"), QStringLiteral("Windows 10"),
                                   QStringLiteral("Home"), QStringLiteral("d00d-living"), 6, QStringLiteral("#5b6bd6")));
         emit s.hub()->toUI_updatedRdpDevices(devices);
         s.settle(700);
         return MainWindow(s);
     }},
    {QStringLiteral("remote-devices-access"),
     QStringLiteral("Remote Devices: this PC's new Device ID, attended and unattended access with their codes"), true,
     [](PreviewSession& s) {
         RemoteDevicesPage(s, true);
         s.bridge()->setShowNewDeviceIDNotification(true);
         s.settle(100);
         return MainWindow(s);
     }},
    {QStringLiteral("remote-devices-connect"),
     QStringLiteral("Remote Devices: another device's ID (grouped) and code typed, file transfer only offered"), true,
     [](PreviewSession& s) {
         RemoteDevicesPage(s, false);
         emit s.hub()->toUI_setFileTransferSetting(UiSignals::FileTransferAllowForAllAccounts);
         TypeRemoteDevice(s, QStringLiteral("98-7654-3210"), QStringLiteral("Sunrise 2024!"));
         return MainWindow(s);
     }},
    {QStringLiteral("remote-devices-invalid"),
     QStringLiteral("Remote Devices: the ID or code was refused (red entries and the error line)"), true,
     [](PreviewSession& s) {
         RemoteDevicesPage(s, true);
         TypeRemoteDevice(s, QStringLiteral("9876543210"), QStringLiteral("wrong code"));
         if (QObject* button = s.waitFor(QStringLiteral("cwcConnectButton"))) QMetaObject::invokeMethod(button, "clicked");
         emit s.hub()->toUI_connectWithCodeResponse(UiSignals::ConnectWithCodeInvalid, {}, QString());
         s.settle(150);
         return MainWindow(s);
     }},
    {QStringLiteral("dialog-cwc-connecting"),
     QStringLiteral("The connecting dialog while the other device is asked to accept"), true,
     [](PreviewSession& s) {
         RemoteDevicesPage(s, false);
         TypeRemoteDevice(s, QStringLiteral("9876543210"), QStringLiteral("Sunrise 2024!"));
         if (QObject* button = s.waitFor(QStringLiteral("cwcConnectButton"))) QMetaObject::invokeMethod(button, "clicked");
         s.bridge()->setCwcState(UISignalsBridge::CwcWaitingForApproval);
         s.settle(150);
         return MainWindow(s);
     }},
    {QStringLiteral("dialog-cwc-rejected"), QStringLiteral("The connecting dialog after the other side said no"), true,
     [](PreviewSession& s) {
         RemoteDevicesPage(s, false);
         TypeRemoteDevice(s, QStringLiteral("9876543210"), QStringLiteral("Sunrise 2024!"));
         if (QObject* button = s.waitFor(QStringLiteral("cwcConnectButton"))) QMetaObject::invokeMethod(button, "clicked");
         emit s.hub()->toUI_connectWithCodeResponse(UiSignals::ConnectWithCodeRejected, {}, QString());
         s.settle(150);
         return MainWindow(s);
     }},
    {QStringLiteral("dialog-regenerate-id"), QStringLiteral("The question before this PC's Device ID is replaced"), true,
     [](PreviewSession& s) {
         RemoteDevicesPage(s, true);
         s.bridge()->regenerateIdClicked();  // what "Regenerate Device ID" asks for
         s.waitFor(QStringLiteral("regenerateNoButton"));
         s.settle(150);
         return MainWindow(s);
     }},
    {QStringLiteral("remote-devices-two-pcs"),
     QStringLiteral("Two PCs of the account offered for remote connections, beside the Remote Devices entry"), true,
     [](PreviewSession& s) {
         DevicesWithAllOptions(s);
         emit s.hub()->toUI_updatedRdpDevices(
             {MakeDevice(QStringLiteral("Office PC"), QStringLiteral("Windows 11"), QStringLiteral("Pro"),
                         QStringLiteral("7f1c0a52-office"), 1, QStringLiteral("#6bb1e3")),
              MakeDevice(QStringLiteral("Workshop PC"), QStringLiteral("Windows 10"), QStringLiteral("Home"),
                         QStringLiteral("4e88b1c3-workshop"), 6, QStringLiteral("#5b6bd6"))});
         emit s.hub()->toUI_showSecureLoginTip(false);
         s.settle();
         return MainWindow(s);
     }},
    {QStringLiteral("remote-devices-long-name"),
     QStringLiteral("A request from a requester with a very long name holding markup, over Remote Devices"), true,
     [](PreviewSession& s) {
         RemoteDevicesPage(s, true);
         emit s.hub()->toUI_promptForConnectWithCode(
             QStringLiteral("1234567890"), QStringLiteral("9876543210"),
             QStringLiteral("<b>Jordan</b> Lee-Castellanos, design workstation on the third floor"), false,
             QStringLiteral("cwc-9"));
         s.settle(150);
         return MainWindow(s);
     }},
    {QStringLiteral("connections-mirror-selection"),
     QStringLiteral("A viewed connection waiting for the display to mirror (thumbnails in its row)"), true,
     [](PreviewSession& s) {
         MirrorChoice(s, 3);
         return MainWindow(s);
     }},
    {QStringLiteral("dialog-mirror-selection"), QStringLiteral("The window that asks which of two displays to mirror"),
     false,
     [](PreviewSession& s) {
         MirrorChoice(s, 2);
         emit s.hub()->toUI_showMirrorDisplaySelectionDialog();
         s.settle(200);
         return Shot{s.bridge()->mirrorSelectionDialog(), nullptr};
     }},
    {QStringLiteral("main-settings-system-theme"),
     QStringLiteral("The end of the Settings page with the theme following the system's"), true,
     [](PreviewSession& s) {
         SignedInWithDevices(s);
         emit s.hub()->toUI_setTheme(UiSignals::ThemeUseSystem, s.theme() == QLatin1String("dark"));
         return SettingsEnd(s);
     }},
    {QStringLiteral("signin-no-browser"),
     QStringLiteral("Sign In where no web browser could be opened: the address to copy"), true,
     [](PreviewSession& s) {
         s.pushStartupState(false);
         s.settle();
         emit s.hub()->toUI_accountPageNotOpened(
             QStringLiteral("https://account.ivradisplay.example/sign-in?device_name=office&device_type=Linux"
                            "&state=3f9c2a71d04e"));
         s.settle();
         return MainWindow(s);
     }},
    {QStringLiteral("signin-settings"),
     QStringLiteral("The settings reached before signing in (those that need no account)"), true,
     [](PreviewSession& s) {
         s.pushStartupState(false);
         s.settle();
         s.click(QStringLiteral("settingsButton"));
         s.settle();
         return MainWindow(s);
     }},
    {QStringLiteral("viewer-page"),
     QStringLiteral("The desktop viewer window showing a remote desktop's picture and the remote cursor"), false,
     [](PreviewSession& s) { return ViewerPage(s, ViewerState::Picture); }},
    {QStringLiteral("viewer-page-secure-desktop"),
     QStringLiteral("The desktop viewer while the remote computer shows its secure desktop"), false,
     [](PreviewSession& s) { return ViewerPage(s, ViewerState::SecureDesktop); }},
    {QStringLiteral("viewer-page-adjusting"),
     QStringLiteral("The desktop viewer's overlay while the remote resolution is adjusted"), false,
     [](PreviewSession& s) { return ViewerPage(s, ViewerState::Adjusting); }},
};

}  // namespace

PreviewSession::PreviewSession(const QString& theme) : m_theme(theme) {
    // The pointer out of every window's way, so no picture shows a hovered control by chance.
    if (QScreen* screen = QGuiApplication::primaryScreen())
        QCursor::setPos(screen, screen->geometry().bottomRight());
    m_ui = std::make_unique<IvraQmlUi>(QCoreApplication::instance(), true, 0);
    emit UiSignals::instance()->toUI_setTheme(theme == QLatin1String("dark") ? UiSignals::ThemeDark : UiSignals::ThemeLight,
                                              false);
    m_ui->loadMainQmlFile();
    settle();
}

PreviewSession::~PreviewSession() = default;

void PreviewSession::keep(std::shared_ptr<void> object) { m_kept.push_back(std::move(object)); }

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

QObject* PreviewSession::waitFor(const QString& objectName) {
    QElapsedTimer clock;
    clock.start();
    QObject* found = find(objectName);
    while (!found && clock.elapsed() < 5000) {
        settle(20);
        found = find(objectName);
    }
    return found;
}

void PreviewSession::click(const QString& objectName) {
    auto* item = qobject_cast<QQuickItem*>(waitFor(objectName));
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

int StartPrivateXvfb(double scale) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const std::string fd = std::to_string(fds[1]);
    const std::string size = std::to_string(int(std::ceil(1920 * scale))) + "x" + std::to_string(int(std::ceil(1080 * scale))) + "x24";
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        close(fds[0]);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 2);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", size.c_str(), "-nolisten", "tcp",
               "-noreset", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (pid > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (pid <= 0 || number.empty()) return -1;
    setenv("DISPLAY", (":" + number).c_str(), 1);
    return pid;
}

const std::vector<Screen>& Screens() { return kScreens; }

const Screen* FindScreen(const QString& name) {
    for (const Screen& screen : kScreens) {
        if (screen.name == name) return &screen;
    }
    return nullptr;
}

QImage Render(const Screen& screen, const QString& theme,
              const std::function<void(QQuickWindow*, const QImage&)>& inspect) {
    PreviewSession session(theme);
    const Shot shot = screen.scenario(session);
    QImage picture = shot.image;
    if (picture.isNull() && shot.widget) picture = shot.widget->grab().toImage();
    if (!picture.isNull()) {
        if (inspect) inspect(nullptr, picture);
        return picture;
    }
    auto* window = qobject_cast<QQuickWindow*>(shot.window);
    if (!window) return QImage();
    if (!window->isVisible()) window->show();
    session.settle();
    picture = window->grabWindow();
    if (inspect) inspect(window, picture);
    return picture;
}

}  // namespace Ivra::UI::Preview
