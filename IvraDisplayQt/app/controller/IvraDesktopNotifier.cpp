#include "IvraDisplayQt/app/controller/IvraDesktopNotifier.h"

#include "IvraDisplayQt/app/controller/IvraControllerPorts.h"
#include "Subsystems/utility/Ivra_Log.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace IvraController {
namespace {
const Ivra::Logger::UnitLog s_log{L"ivqt"};
}  // namespace

DesktopNotifier::DesktopNotifier(UiSignals& ui, QDBusConnection bus) : m_bus(std::move(bus)) {
    connect(&ui, &UiSignals::toUI_showNotification, this, [this](QString text, int seconds) { show(text, seconds); });
}

void DesktopNotifier::show(const QString& text, int seconds) {
    if (!m_bus.isConnected()) {
        s_log.Normal("No desktop notification service: %s", text.toUtf8().constData());
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    // The service may read markup in the body: a device's name is shown as it is, not as markup.
    call << QStringLiteral("Ivra Display") << uint(0) << QStringLiteral("ivra") << QStringLiteral("Ivra Display")
         << PlainText(text).toHtmlEscaped() << QStringList() << QVariantMap() << int(seconds > 0 ? seconds * 1000 : -1);
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [text](QDBusPendingCallWatcher* w) {
        const QDBusPendingReply<uint> reply = *w;
        if (reply.isError())
            s_log.Normal("The desktop did not show the notice (%s): %s", reply.error().name().toUtf8().constData(),
                         text.toUtf8().constData());
        w->deleteLater();
    });
}

}  // namespace IvraController
