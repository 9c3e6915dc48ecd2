#include "Subsystems/utility/IvraSettingsStore.h"
#include "Subsystems/web/IvraWebManager.h"

void ApplyWebServiceSettings(IvraWebManager& manager, IvraSettingsStore& settings) {
    const QString base = settings.value(IvraSettingsStore::MainStore, kSettingServicesBaseURL, QString()).toString();
    const QString caFile = settings.value(IvraSettingsStore::MainStore, kSettingServicesCAFile, QString()).toString();
    manager.SetServicesBaseOverride(base.toStdWString());
    manager.SetTrustedCAFile(caFile.toStdString());
}
