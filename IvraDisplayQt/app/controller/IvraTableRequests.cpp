#include "IvraDisplayQt/app/controller/IvraTableRequests.h"

#include "IvraDisplayQt/engine/IvraEngine.h"
#include "Subsystems/IvraUI/Ivra_QMessageBox.h"
#include "Subsystems/utility/IvraSettingsStore.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Process.h"
#include "Subsystems/utility/KnownDeviceList.h"

#include <QCheckBox>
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
    connect(&ui, &UiSignals::toUI_showMessageBox, this,
            [this](UiSignals::MessageBoxOptions options) { showMessageBox(options); });
    // Page visits are only counted (the program reports no analytics of its own).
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

void TableRequests::showMessageBox(const UiSignals::MessageBoxOptions& o) {
    Ivra::UI::Ivra_QMessageBox box;
    box.m_autoClose = o.autoClose != 0;
    box.m_autoCloseSeconds = o.autoCloseSeconds;
    box.m_stayOnTop = true;
    box.m_framed = o.framed;
    box.m_position = o.position;
    box.m_screenIndex = o.screenIndex;
    box.setWindowOpacity(o.opacity);
    const int theme = m_settings.value(IvraSettingsStore::MainStore, QStringLiteral("Theme"), 0).toInt();
    box.m_darkTitleBar = theme == 2 || (theme == 0 && m_services.systemDarkMode());
    QCheckBox* check = nullptr;
    if (o.showCheckbox) {
        check = new QCheckBox(o.checkboxText, &box);
        box.setCheckBox(check);
    }
    if (o.yesNoWithHelp) {
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.setDefaultButton(QMessageBox::Yes);
    }
    box.ShowMessage(o.title, o.text, m_messageBoxStyleSheet, QGuiApplication::windowIcon());
    if (o.yesNoWithHelp && box.m_result == QMessageBox::Yes) {
        // Only a web page: the address is the program's own, but nothing else is started from here.
        const QUrl url(QString::fromStdWString(o.helpUrl));
        const bool web = url.isValid() && (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"));
        if (!web || !Ivra::Utility::Ivra_Process::OpenURL(o.helpUrl)) s_log.Normal("Failed to open Stylus Application Help URL!");
    }
    if (check && !o.checkboxSettingKey.isEmpty())
        m_settings.setValue(IvraSettingsStore::MainStore, o.checkboxSettingKey, check->isChecked());
}

}  // namespace IvraController
