// The interface's smaller requests of the main object's table that no other part takes: the settings page
// asking for its values again, the account's auto-connect choice for a device, the folder of files sent by
// code, the drawing-program stylus fix, the page visits that are only counted, the style sheet of the
// program's message boxes, and the message boxes themselves (the program's widget message box).
#pragma once

#include "IvraDisplayQt/app/controller/IvraControllerPorts.h"
#include "IvraDisplayQt/app/controller/IvraControllerSettings.h"

#include <QObject>
#include <QString>

class IvraEngine;
class IvraSettingsStore;

namespace IvraController {

class TableRequests final : public QObject {
public:
    // GUI thread; the requests are connected here and served as long as this object lives.
    TableRequests(UiSignals& ui, IvraSettingsStore& settings, IvraEngine& engine, ServicesPort& services);

    void getUpdatedSettings();
    void setAutoconnect(const QString& uuid, bool autoconnect);
    void setFileTransferCwCFolder(const QString& folder);
    void applyAdobeAutofix(bool apply);
    void styleSheetChanged(const QString& styleSheet) { m_messageBoxStyleSheet = styleSheet; }
    // Shows the box and returns when it closes (the box is modal).

private:
    UiSignals& m_ui;
    IvraSettingsStore& m_settings;
    IvraEngine& m_engine;
    ServicesPort& m_services;
    QString m_messageBoxStyleSheet;
};

}  // namespace IvraController
