#include "IvraDisplayQt/app/IvraAndroidDriverPage.h"

#include "IvraDisplayQt/app/IvraDisplayQt.h"
#include "Subsystems/IvraUI/UiSignals.h"

#include <QListWidgetItem>

#include <vector>

IvraAndroidDriverPage::IvraAndroidDriverPage(UiSignals& ui, IvraMessagePort& messages, IvraElevation& elevation,
                                             IvraPowerControl& power, Platform::usb::Backend* bus,
                                             std::function<void()> exitApplication)
    : m_ui(ui),
      m_messages(messages),
      m_helper(*this, elevation, power, bus),
      m_exitApplication(std::move(exitApplication)) {
    connect(&m_ui, &UiSignals::androidFilterCheckboxChanged, this, &IvraAndroidDriverPage::listDevices);
    connect(&m_ui, &UiSignals::androidInstallDriver, this, &IvraAndroidDriverPage::installDriver);
}

void IvraAndroidDriverPage::listDevices(bool knownVendorsOnly) {
    const auto devices = m_helper.handleAndroidFilterCheckboxChanged(knownVendorsOnly);
    if (!devices) return;  // the page keeps its list
    std::vector<QListWidgetItem> items;
    items.reserve(devices->size());
    for (const AndroidUsbDevice& d : *devices) {
        QListWidgetItem item(d.description);
        item.setData(Qt::UserRole, d.instanceId);
        items.push_back(item);
    }
    emit m_ui.toUI_listOfAndroidDevices(items);
}

void IvraAndroidDriverPage::installDriver(const QString& deviceId) {
    if (m_helper.handleAndroidInstallDriver(deviceId) == IvraAndroidDriverHelper::InstallResult::RebootFailed &&
        m_exitApplication)
        m_exitApplication();
}

bool IvraAndroidDriverPage::showYesNoPrompt(const std::wstring& title, const std::wstring& text, bool) {
    return m_messages.askYesNo(QString::fromStdWString(title), QString::fromStdWString(text), tr("Yes"), tr("No"));
}

void IvraAndroidDriverPage::showGenericMessage(const std::wstring& title, const std::wstring& text) {
    m_messages.showWarning(QString::fromStdWString(title), QString::fromStdWString(text));
}
