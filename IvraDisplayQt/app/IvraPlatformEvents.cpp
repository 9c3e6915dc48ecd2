#include "IvraDisplayQt/app/IvraPlatformEvents.h"

#include "Platform/windows/windows.h"
#include "Subsystems/utility/Ivra_Log.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <unistd.h>

namespace {
const Ivra::Logger::UnitLog s_log{L"ivqt"};
const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kManagerPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");
const QString kSession = QStringLiteral("org.freedesktop.login1.Session");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
}  // namespace

IvraPlatformEvents::IvraPlatformEvents(QDBusConnection bus, Sink sink, HotKeySink hotKeys, QString sessionPath,
                                       QObject* parent)
    : QObject(parent), m_bus(bus), m_sink(std::move(sink)), m_hotKeys(std::move(hotKeys)), m_sessionPath(std::move(sessionPath)) {}

IvraPlatformEvents::~IvraPlatformEvents() {
    if (qApp) qApp->removeEventFilter(this);
}

void IvraPlatformEvents::start(int monitorPollMs) {
    if (m_bus.isConnected()) {
        if (m_sessionPath.isEmpty()) {
            QDBusMessage call = QDBusMessage::createMethodCall(kService, kManagerPath, kManager, QStringLiteral("GetSessionByPID"));
            call << quint32(getpid());
            const QDBusReply<QDBusObjectPath> reply = m_bus.call(call, QDBus::Block, 2000);
            if (reply.isValid()) m_sessionPath = reply.value().path();
        }
        bool ok = m_bus.connect(kService, kManagerPath, kManager, QStringLiteral("PrepareForSleep"), this, SLOT(onPrepareForSleep(bool)));
        ok = m_bus.connect(kService, kManagerPath, kManager, QStringLiteral("PrepareForShutdown"), this,
                           SLOT(onPrepareForShutdown(bool))) && ok;
        ok = m_bus.connect(kService, kManagerPath, kManager, QStringLiteral("SessionRemoved"), this,
                           SLOT(onSessionRemoved(QString, QDBusObjectPath))) && ok;
        if (!m_sessionPath.isEmpty()) {
            ok = m_bus.connect(kService, m_sessionPath, kSession, QStringLiteral("Lock"), this, SLOT(onLock())) && ok;
            ok = m_bus.connect(kService, m_sessionPath, kSession, QStringLiteral("Unlock"), this, SLOT(onUnlock())) && ok;
            ok = m_bus.connect(kService, m_sessionPath, kProperties, QStringLiteral("PropertiesChanged"), this,
                               SLOT(onPropertiesChanged(QString, QVariantMap, QStringList))) && ok;
        }
        m_logind = ok;
        s_log.Normal("Session events from logind: %s (session %s)", ok ? "yes" : "no",
                     m_sessionPath.isEmpty() ? "unknown" : m_sessionPath.toUtf8().constData());
    } else {
        s_log.Normal("Session events from logind: no system bus");
    }
    auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!gui) return;
    gui->installEventFilter(this);
    for (QScreen* s : QGuiApplication::screens()) watchScreen(s);
    connect(gui, &QGuiApplication::screenAdded, this, [this](QScreen* s) {
        watchScreen(s);
        m_sink({IvraWindowSystemEvent::DisplayChange, true});
    });
    connect(gui, &QGuiApplication::screenRemoved, this, [this](QScreen*) { m_sink({IvraWindowSystemEvent::DisplayChange, true}); });
    if (monitorPollMs > 0) {
        m_monitorPower = Platform::windows::MonitorPowerState();
        m_powerTimer = new QTimer(this);
        connect(m_powerTimer, &QTimer::timeout, this, &IvraPlatformEvents::pollMonitorPower);
        m_powerTimer->start(monitorPollMs);
    }
}

void IvraPlatformEvents::watchScreen(QScreen* screen) {
    connect(screen, &QScreen::geometryChanged, this, [this] { m_sink({IvraWindowSystemEvent::DisplayChange, true}); });
}

void IvraPlatformEvents::pollMonitorPower() {
    const int state = Platform::windows::MonitorPowerState();
    if (state < 0 || state == m_monitorPower) return;
    const bool first = m_monitorPower < 0;
    m_monitorPower = state;
    if (!first) m_sink({IvraWindowSystemEvent::MonitorPower, state == 1});
}

bool IvraPlatformEvents::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::ThemeChange:
        if (watched == qApp) m_sink({IvraWindowSystemEvent::ThemeChange, true});
        break;
    case QEvent::ApplicationPaletteChange:
        if (watched == qApp) {
            m_sink({IvraWindowSystemEvent::SysColorChange, true});
            m_sink({IvraWindowSystemEvent::SettingChange, true});
        }
        break;
    case QEvent::ApplicationActivate:
    case QEvent::ApplicationDeactivate:
        if (watched == qApp) m_sink({IvraWindowSystemEvent::AppActivation, event->type() == QEvent::ApplicationActivate});
        break;
    case QEvent::KeyPress: {
        auto* key = static_cast<QKeyEvent*>(event);
        const Qt::KeyboardModifiers m = key->modifiers();
        if ((m & Qt::ControlModifier) && (m & Qt::ShiftModifier) && !key->isAutoRepeat() && m_hotKeys &&
            qobject_cast<QWindow*>(watched)) {
            if (m_hotKeys(key->key())) return true;
        }
        break;
    }
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

void IvraPlatformEvents::onPrepareForSleep(bool sleeping) {
    m_sink({sleeping ? IvraWindowSystemEvent::Suspend : IvraWindowSystemEvent::Resume, sleeping});
}

void IvraPlatformEvents::onPrepareForShutdown(bool shuttingDown) { m_sink({IvraWindowSystemEvent::EndSession, shuttingDown}); }

void IvraPlatformEvents::onSessionRemoved(const QString&, const QDBusObjectPath& path) {
    if (!m_sessionPath.isEmpty() && path.path() == m_sessionPath) m_sink({IvraWindowSystemEvent::EndSession, true});
}

void IvraPlatformEvents::onLock() { m_sink({IvraWindowSystemEvent::SessionLock, false}); }
void IvraPlatformEvents::onUnlock() { m_sink({IvraWindowSystemEvent::SessionUnlock, false}); }

void IvraPlatformEvents::onPropertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList&) {
    if (interface != kSession || !changed.contains(QStringLiteral("Active"))) return;
    const bool active = changed.value(QStringLiteral("Active")).toBool();
    if (active == m_active) return;
    m_active = active;
    m_sink({active ? IvraWindowSystemEvent::SessionUnlock : IvraWindowSystemEvent::SessionLock, true});
}
