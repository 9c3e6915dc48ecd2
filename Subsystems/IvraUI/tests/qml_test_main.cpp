// The QML tests' program: the real bridge (one per process, as in the program) published to every test
// engine with the program's types and singletons, and a driver that pushes the controller's notifications
// through the signal hub. Requests are watched on the hub itself ("uiSignals").
#include <QApplication>
#include <QQmlContext>
#include <QQmlEngine>
#include <QtQuickTest>

#include <cstdlib>

#include "Subsystems/IvraUI/IvraQmlUi.h"
#include "Subsystems/IvraUI/UISignalsBridge.h"
#include "Subsystems/IvraUI/UiSignals.h"
#include "Subsystems/IvraUI/tests/ui_test_support.h"

namespace {

// What the controller would send, one call per notification the tests need.
class UiTestDriver : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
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

private:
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
