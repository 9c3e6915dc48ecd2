#include "IvraDisplayQt/app/controller/IvraTableRequests.h"

#include "IvraDisplayQt/engine/IvraEngine.h"
#include "Subsystems/utility/IvraSettingsStore.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/KnownDeviceList.h"

#include <QGuiApplication>
#include <QUrl>

namespace IvraController {
namespace {
const Ivra::Logger::UnitLog s_log{L"ivqt"};
}  // namespace

TableRequests::TableRequests(UiSignals& ui, IvraSettingsStore& settings, IvraEngine& engine, ServicesPort& services)
    : m_ui(ui), m_settings(settings), m_engine(engine), m_services(services) {
    connect(&ui, &UiSignals::getUpdatedSettings, this, [this] { getUpdatedSettings(); });
    connect(&ui, &UiSignals::setAutoconnect, this, [this](QString uuid, bool on) { setAutoconnect(uuid, on); });
    connect(&ui, &UiSignals::setFileTransferCwCfolder, this, [this](QString folder) { setFileTransferCwCFolder(folder); });
    connect(&ui, &UiSignals::applyAdobeAutofix, this, [this](bool apply) { applyAdobeAutofix(apply); });
    connect(&ui, &UiSignals::styleSheetChanged, this, [this](QString sheet) { styleSheetChanged(sheet); });
    // Page visits are only logged.
    connect(&ui, &UiSignals::connectWithCodeButtonSelected, this,
            [] { s_log.Detailed("handleConnectWithCodeButtonClicked"); });
    connect(&ui, &UiSignals::fileTransferPageSelected, this, [] { s_log.Normal("handlefileTransferPageSelected"); });
}

void TableRequests::getUpdatedSettings() {
    s_log.Normal("IvraDisplayQt::handleGetUpdatedSettings");
    // The account's remote-desktop preferences come back through the account's flow.
    m_engine.requestAccountPreferences();
    emit m_ui.toUI_changeSettingsCheckbox(UiSignals::SettingOpenAtLogin, m_services.openAtLogin());
}

void TableRequests::setAutoconnect(const QString& uuid, bool autoconnect) {
    s_log.Normal("IvraDisplayQt::handleSetAutoconnect %s", autoconnect ? "on" : "off");
    if (autoconnect) {
        m_engine.setAutoconnect(true);
        return;
    }
    KnownDeviceList known;
    known.removeDevice(uuid);
}

void TableRequests::setFileTransferCwCFolder(const QString& folder) {
    s_log.Detailed("IvraDisplayQt::handleSetFileTransferCwCFolder(QString folder) %s", folder.toUtf8().constData());
    emit m_ui.toUI_setFileTransferCwCFolder(folder);
    m_settings.setValue(IvraSettingsStore::MainStore, QStringLiteral("IvraCwcAttendedAccessRootFolder"), folder);
}

void TableRequests::applyAdobeAutofix(bool apply) {
    const bool applied = m_services.applyPhotoshopFix(apply);
    emit m_ui.toUI_changeSettingsCheckbox(UiSignals::SettingAutoPhotoshopFix, applied);
}

}  // namespace IvraController
