// The controller's notices on the desktop's notification service: a private session bus with a
// notification service of the test's own; the notice arrives titled, for its duration, its text not read
// as markup; without a service, nothing waits.
#include "IvraDisplayQt/app/controller/IvraDesktopNotifier.h"
#include "controller_doubles.h"
#include "IvraDisplayQt/tests/child_process.h"

#include <QDBusConnection>
#include <QElapsedTimer>

#include <gtest/gtest.h>

using namespace IvraController;
using namespace ControllerTest;

class NotificationService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Notice {
        QString app, summary, body;
        int timeout = 0;
    };
    QList<Notice> notices;
public slots:
    uint Notify(const QString& app, uint, const QString&, const QString& summary, const QString& body,
                const QStringList&, const QVariantMap&, int timeout) {
        notices.append({app, summary, body, timeout});
        return uint(notices.size());
    }
};

TEST(DesktopNotifier, NoticesReachTheDesktopsServiceTitledAndAsPlainText) {
    App();
    IvraTest::ChildProcess daemon({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"}, {});
    const std::string address = daemon.readLine(5000);
    if (address.empty()) GTEST_SKIP() << "dbus-daemon did not start";
    QDBusConnection serviceBus = QDBusConnection::connectToBus(QString::fromStdString(address), QStringLiteral("notices-service"));
    QDBusConnection programBus = QDBusConnection::connectToBus(QString::fromStdString(address), QStringLiteral("notices-program"));
    ASSERT_TRUE(serviceBus.isConnected() && programBus.isConnected());
    NotificationService service;
    ASSERT_TRUE(serviceBus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &service,
                                          QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(serviceBus.registerService(QStringLiteral("org.freedesktop.Notifications")));

    UiSignals& ui = *UiSignals::instance();
    {
        DesktopNotifier notifier(ui, programBus);
        emit ui.toUI_showNotification(QStringLiteral("Connecting to <b>Tab</b>\x07"), 10);
        QElapsedTimer t;
        t.start();
        while (service.notices.isEmpty() && t.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        ASSERT_EQ(service.notices.size(), 1);
        EXPECT_EQ(service.notices[0].app, QStringLiteral("Ivra Display"));
        EXPECT_EQ(service.notices[0].summary, QStringLiteral("Ivra Display"));
        EXPECT_EQ(service.notices[0].body, QStringLiteral("Connecting to &lt;b&gt;Tab&lt;/b&gt;"));
        EXPECT_EQ(service.notices[0].timeout, 10000);
    }
    // The service went away: the notice is dropped at once, the GUI thread is not held.
    serviceBus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
    DesktopNotifier notifier(ui, programBus);
    QElapsedTimer t;
    t.start();
    emit ui.toUI_showNotification(QStringLiteral("New Connection"), 10);
    EXPECT_LT(t.elapsed(), 500);
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    EXPECT_EQ(service.notices.size(), 1);
    QDBusConnection::disconnectFromBus(QStringLiteral("notices-service"));
    QDBusConnection::disconnectFromBus(QStringLiteral("notices-program"));
}

#include "desktop_notifier_test.moc"
