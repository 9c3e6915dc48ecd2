// The window system's events from their Linux sources, turned into the main object's records:
//   logind (system bus): PrepareForSleep(true/false) -> Suspend/Resume; PrepareForShutdown(true/false) and
//     the removal of this session -> EndSession (false: the end was cancelled); the session's Lock/Unlock
//     and its Active property -> SessionLock/SessionUnlock;
//   the X server's display power management, polled -> MonitorPower;
//   screens added, removed or changed -> DisplayChange;
//   the application's theme and palette -> ThemeChange and SettingChange;
//   keys pressed with Ctrl and Shift -> the diagnostic hot keys.
#pragma once

#include "IvraDisplayQt/app/IvraDisplayQt.h"

#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>

class QScreen;
class QTimer;

class IvraPlatformEvents : public QObject {
    Q_OBJECT

public:
    using Sink = std::function<void(const IvraWindowSystemEvent&)>;
    using HotKeySink = std::function<bool(int qtKey)>;

    // bus: where logind is (the system bus in the program). sessionPath: this session's logind object; empty:
    // asked of logind by this process's id.
    IvraPlatformEvents(QDBusConnection bus, Sink sink, HotKeySink hotKeys, QString sessionPath = QString(),
                       QObject* parent = nullptr);
    ~IvraPlatformEvents() override;

    // Starts listening: logind at once; screens, theme, keys and the monitors' power when a GUI application
    // object exists (pollMs 0: no power polling).
    void start(int monitorPollMs = 2000);
    QString sessionPath() const { return m_sessionPath; }
    bool logindConnected() const { return m_logind; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void onPrepareForSleep(bool sleeping);
    void onPrepareForShutdown(bool shuttingDown);
    void onSessionRemoved(const QString& id, const QDBusObjectPath& path);
    void onLock();
    void onUnlock();
    void onPropertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList& invalidated);

private:
    void watchScreen(QScreen* screen);
    void pollMonitorPower();

    QDBusConnection m_bus;
    Sink m_sink;
    HotKeySink m_hotKeys;
    QString m_sessionPath;
    bool m_logind = false;
    bool m_active = true;
    int m_monitorPower = -1;
    QTimer* m_powerTimer = nullptr;
};
