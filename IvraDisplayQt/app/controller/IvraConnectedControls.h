// What the interface shows for one connection: the orientation-animation button, the resolution and
// scaling choices of an extended virtual monitor, and the connection's properties record.
#pragma once

#include "IvraDisplayQt/app/controller/IvraControllerPorts.h"
#include "Subsystems/IvraUI/UiSignals.h"

#include <QHash>
#include <QList>
#include <QString>

#include <mutex>

class IvraSettingsStore;

namespace IvraController {

class ConnectedControls {
public:
    static constexpr int kScalingSteps[] = {100, 125, 150, 175, 200, 225, 250, 300, 350, 400, 450, 500};

    ConnectedControls(UiSignals& ui, IvraSettingsStore& settings, EnginePort& engine, SharedState& state);

    // GUI thread. Pushes the controls of the connection (under the connected-controls lock).
    void setControlsForConnected(const QString& connectionId);
    // The connection's properties record (its own connectionID stays empty).
    UiSignals::ConnectionProperties buildConnectionProperties(const QString& connectionId);
    // The scaling choices of the connection's virtual monitor; the offered values are kept for the check of
    // the interface's later choice.
    void updateDpiSelection(const QString& connectionId);
    // Whether value is one of the steps last offered for the connection.
    bool scalingOffered(const QString& connectionId, int value) const;

    // The device-type text of a connection ("Mac", "iOS", "PC", "Android", "Unknown").
    static QString deviceTypeText(const ConnectionState& c);
    // The stream protocol's client-type code as the interface's client type.
    static UiSignals::ClientType clientTypeForCode(int code);

    // Held while the controls are pushed and while a host stream's stop is handled.
    std::mutex& mutex() { return m_mutex; }

private:
    void pushControls(const QString& connectionId);

    UiSignals& m_ui;
    IvraSettingsStore& m_settings;
    EnginePort& m_engine;
    SharedState& m_state;
    std::mutex m_mutex;
    QHash<QString, QList<int>> m_offeredScaling;
};

}  // namespace IvraController
