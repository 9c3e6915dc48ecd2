// The controller's notices on the desktop: each notification the interface is sent (a device connected,
// a connection about to be made, USB debugging off) is shown by the desktop's notification service
// (org.freedesktop.Notifications on the session bus), titled "Ivra Display", for its duration. The call
// does not wait for the service; where none answers the notice is only logged.
#pragma once

#include "Subsystems/IvraUI/UiSignals.h"

#include <QDBusConnection>
#include <QObject>

namespace IvraController {

class DesktopNotifier final : public QObject {
public:
    DesktopNotifier(UiSignals& ui, QDBusConnection bus);

    void show(const QString& text, int seconds);

private:
    QDBusConnection m_bus;
};

}  // namespace IvraController
