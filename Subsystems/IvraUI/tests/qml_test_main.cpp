// The QML tests' program: the real bridge (one per process, as in the program) published to every test
// engine with the program's types and singletons, and a driver that pushes the controller's notifications
// through the signal hub. Requests are watched on the hub itself ("uiSignals").
#include <QAccessible>
#include <QApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QQmlContext>
#include <QQmlEngine>
#include <QWindow>
#include <QtQuickTest>

#include <cstdlib>
#include <utility>

#include "Subsystems/IvraUI/IvraQmlUi.h"
#include "Subsystems/IvraUI/UISignalsBridge.h"
#include "Subsystems/IvraUI/UiSignals.h"
#include "Subsystems/IvraUI/tests/ui_test_support.h"

namespace {

// What the controller would send, one call per notification the tests need.
class UiTestDriver : public QObject {
    Q_OBJECT

public:
    explicit UiTestDriver(QObject* parent = nullptr) : QObject(parent) {
        // The answers to connection requests, as "<result> <control>" lines.
        connect(hub(), &UiSignals::connectWithCodeResponse, this,
                [this](UiSignals::ConnectWithCodeResult result, UiSignals::ConnectWithCodeDetails details, QString) {
                    m_cwcAnswers.append(QString::number(result) + (details.control ? " control" : " view"));
                });
    }
    Q_INVOKABLE QStringList takeCwcAnswers() { return std::exchange(m_cwcAnswers, {}); }

    // What a screen reader hears for an item: the name and role its accessible interface reports.
    Q_INVOKABLE QString accessibleName(QObject* item) const {
        QAccessibleInterface* iface = item ? QAccessible::queryAccessibleInterface(item) : nullptr;
        return iface ? iface->text(QAccessible::Name) : QString();
    }
    Q_INVOKABLE int accessibleRole(QObject* item) const {
        QAccessibleInterface* iface = item ? QAccessible::queryAccessibleInterface(item) : nullptr;
        return iface ? static_cast<int>(iface->role()) : -1;
    }
    // The window the keyboard types into; a window's "active" is true also while its transient parent has it.
    Q_INVOKABLE QWindow* keyboardWindow() const { return QGuiApplication::focusWindow(); }
    // Links the interface asks the desktop to open (no browser is started in the tests).
    Q_INVOKABLE QStringList takeOpenedUrls() { return std::exchange(m_openedUrls, {}); }
    Q_INVOKABLE void openUrl(const QUrl& url) { m_openedUrls.append(url.toString()); }
    Q_INVOKABLE void reportSetting(int setting, bool checked) {
        emit hub()->toUI_changeSettingsCheckbox(static_cast<UiSignals::SettingsNames>(setting), checked);
    }
    Q_INVOKABLE void promptForConnectWithCode(const QString& requester, bool fileTransferOnly) {
        emit hub()->toUI_promptForConnectWithCode(QStringLiteral("1234567890"), QStringLiteral("9876543210"), requester,
                                                  fileTransferOnly, QStringLiteral("cwc-1"));
    }
    Q_INVOKABLE void waitForEmailVerification(const QString& email) {
        emit hub()->toUI_updateAccountEmail(email);
        emit hub()->toUI_waitForEmailVerification();
    }
    Q_INVOKABLE void signIn(const QString& email) {
        emit hub()->toUI_updateAccountEmail(email);
        emit hub()->toUI_userSignedIn();
    }
    Q_INVOKABLE void signOut() { emit hub()->toUI_userSignedOut(); }
    Q_INVOKABLE void setTheme(bool dark) {
        emit hub()->toUI_setTheme(dark ? UiSignals::ThemeDark : UiSignals::ThemeLight, false);
    }
    Q_INVOKABLE void showSecureLoginTip(bool show) { emit hub()->toUI_showSecureLoginTip(show); }
    Q_INVOKABLE void enableConnectWithCode(bool on) { emit hub()->toUI_setConnectWithCodeUIEnabled(on); }
    Q_INVOKABLE void enableFileTransfer(bool available, int setting) {
        emit hub()->toUI_enableFileTransfer(available);
        emit hub()->toUI_setFileTransferSetting(static_cast<UiSignals::FileTransferSetting>(setting));
    }
    Q_INVOKABLE void startConnection(const QString& id, const QString& name, bool cwc, bool fileTransferOnly,
                                     bool fileTransferEnabled, bool disabledByRemote) {
        UiSignals::ConnectionProperties c;
        c.name = name;
        c.isHost = true;
        c.isConnectWithCode = cwc;
        c.isFileTransferOnly = fileTransferOnly;
        c.isFileTransferEnabled = fileTransferEnabled;
        c.fileTransferDisabledByRemoteDevice = disabledByRemote;
        emit hub()->toUI_connectionStarted(c, id);
    }
    Q_INVOKABLE void startingConnection(const QString& name) { emit hub()->toUI_startingConnection(name, true); }
    Q_INVOKABLE void endConnection(const QString& id) { emit hub()->toUI_connectionEnded(id); }
    Q_INVOKABLE void networkIssue(bool issue) { emit hub()->toUI_networkIssueDetected(issue); }
    Q_INVOKABLE void offline(bool offline) { emit hub()->toUI_offlineStatusUpdated(offline); }
    Q_INVOKABLE void firewallConfigured(bool configured) { emit hub()->toUI_setFireWallWarningDisabled(configured); }
    Q_INVOKABLE void raiseToFront() { emit hub()->toUI_raiseToFront(); }
    Q_INVOKABLE void hide() { emit hub()->toUI_hide(); }
    Q_INVOKABLE void setVersion(const QString& version) { emit hub()->toUI_updateVersionNumber(version); }
    // Device lists: each entry a map with the record's field names (name, nickname, deviceType, os, uuid,
    // imageIndex, color, supportsFileTranfer, supportsKMS).
    Q_INVOKABLE void updateDevices(bool wireless, const QVariantList& devices) {
        QList<UiSignals::DeviceDetails> list;
        for (const QVariant& v : devices) {
            const QVariantMap m = v.toMap();
            UiSignals::DeviceDetails d;
            d.name = m.value("name").toString();
            d.nickname = m.value("nickname").toString();
            d.deviceType = m.value("deviceType").toString();
            d.os = m.value("os").toString();
            d.uuid = m.value("uuid").toString();
            d.imageIndex = m.value("imageIndex", 0).toInt();
            d.color = m.value("color", "#6bb1e3").toString();
            d.supportsFileTranfer = m.value("supportsFileTranfer").toBool();
            d.supportsKMS = m.value("supportsKMS").toBool();
            list.append(d);
        }
        if (wireless)
            emit hub()->toUI_updatedMorvaDevices(list);
        else
            emit hub()->toUI_updatedRdpDevices(list);
    }
    // A connection with the record's fields given by name (isHost, isMirrored, isExtended, isKMS,
    // isFileTransferOnly, isConnectWithCode, connectionType), and its statistics texts.
    Q_INVOKABLE void startConnectionWith(const QString& id, const QString& name, const QVariantMap& m) {
        UiSignals::ConnectionProperties c;
        c.name = name;
        c.isHost = m.value("isHost").toBool();
        c.isMirrored = m.value("isMirrored").toBool();
        c.isExtended = m.value("isExtended").toBool();
        c.isKMS = m.value("isKMS").toBool();
        c.isFileTransferOnly = m.value("isFileTransferOnly").toBool();
        c.isConnectWithCode = m.value("isConnectWithCode").toBool();
        c.connectionType = static_cast<UiSignals::ConnectionType>(m.value("connectionType").toInt());
        emit hub()->toUI_connectionStarted(c, id);
    }
    Q_INVOKABLE void updateStatistics(const QString& id, const QVariantMap& m) {
        UiSignals::ConnectionStatistics s;
        s.connectionMode = m.value("connectionMode").toString();
        s.encoder = m.value("encoder").toString();
        s.averageFrameTime = m.value("averageFrameTime").toString();
        s.medianFrameTime = m.value("medianFrameTime").toString();
        emit hub()->toUI_updateConnectionStatistics(s, id);
    }
    Q_INVOKABLE void enableKMS(bool on) { emit hub()->toUI_enableKMSFeature(on); }
    Q_INVOKABLE void setWireless(bool setting, bool featureFlag, bool registryDisabled) {
        emit hub()->toUI_changeSettingsCheckbox(UiSignals::SettingEnableIvraMorva, setting);
        emit hub()->toUI_enableMorvaFromFeatureFlag(featureFlag);
        emit hub()->toUI_registryIvraMorvaDisabled(registryDisabled);
    }

    // Connect with code: this computer's ID and access as the controller reports them, and the answer to
    // an outgoing request (a UiSignals::ConnectWithCodeResult).
    Q_INVOKABLE void setConnectWithCodeDeviceID(const QString& id) { emit hub()->toUI_setConnectWithCodeDeviceID(id); }
    Q_INVOKABLE void setConnectWithCodeAccess(bool attended, const QString& attendedCode, bool unattended,
                                              const QString& unattendedCode) {
        emit hub()->toUI_setConnectWithCodeAccess(attended, attendedCode, unattended, unattendedCode);
    }
    Q_INVOKABLE void connectWithCodeResponse(int result) {
        emit hub()->toUI_connectWithCodeResponse(static_cast<UiSignals::ConnectWithCodeResult>(result), {}, QString());
    }

    // The displays a viewed connection may mirror: ids 0..count-1, each with a small picture.
    Q_INVOKABLE void showScreenChoice(const QString& id, int count) {
        QList<UiSignals::ScreenChoice> list;
        for (int i = 0; i < count; ++i) {
            UiSignals::ScreenChoice c;
            c.displayID = i;
            c.imageURL = QStringLiteral("qrc:/Icons/os-pc.png");
            list.append(c);
        }
        emit hub()->toUI_showScreenChoice(list, id);
    }

private:
    QStringList m_cwcAnswers;
    QStringList m_openedUrls;
    static UiSignals* hub() { return UiSignals::instance(); }
};

class Setup : public QObject {
    Q_OBJECT

public slots:
    void qmlEngineAvailable(QQmlEngine* engine) {
        static UISignalsBridge* bridge = [] {
            auto* b = new UISignalsBridge(nullptr, 0);
            b->setTitleBarThemer({});
            return b;
        }();
        static UiTestDriver* driver = new UiTestDriver();
        IvraQmlUi::setUpEngine(engine, bridge);
        QDesktopServices::setUrlHandler(QStringLiteral("https"), driver, "openUrl");
        QDesktopServices::setUrlHandler(QStringLiteral("http"), driver, "openUrl");
        engine->rootContext()->setContextProperty("uiTestDriver", driver);
        engine->rootContext()->setContextProperty("uiSignals", UiSignals::instance());
    }
};

}  // namespace

int main(int argc, char** argv) {
    // A display of its own: no other test's windows or focus get in the way of the keyboard tests.
    Ivra::UI::Test::StartPrivateXvfb();
    Ivra::UI::Test::UseFreshRoots();
    ::setenv("QSG_RENDER_LOOP", "basic", 0);
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    Setup setup;
    const int result = quick_test_main_with_setup(argc, argv, "ivra_ui", nullptr, &setup);
    Ivra::UI::Test::StopPrivateXvfb();
    return result;
}

#include "qml_test_main.moc"
