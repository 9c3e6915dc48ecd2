#include "Subsystems/utility/machine_identity/Ivra_MachineIdentity.h"

#include "Platform/random/random.h"
#include "Subsystems/utility/IvraSettingsStore.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_RegistrySettings.h"
#include "Subsystems/utility/IvraPasswordHash.h"

#include <cstdio>

namespace {

const Ivra::Logger::UnitLog s_log{L"ivraguid"};

const QString kMachineIdKey = QStringLiteral("IvraMachineID");
const QString kAnalyticsIdKey = QStringLiteral("AnalyticsTrackingID");

QVariant Stored(IvraSettingsStore& store, const QString& key) { return store.value(IvraSettingsStore::MainStore, key); }

void Store(IvraSettingsStore& store, const QString& key, const QVariant& value) {
    store.setValue(IvraSettingsStore::MainStore, key, value);
}

}  // namespace

std::string FormatMachineIdSource(const uint8_t u[16]) {
    const uint32_t data1 = uint32_t(u[0]) | (uint32_t(u[1]) << 8) | (uint32_t(u[2]) << 16) | (uint32_t(u[3]) << 24);
    const unsigned data2 = unsigned(u[4]) | (unsigned(u[5]) << 8);
    const unsigned data3 = unsigned(u[6]) | (unsigned(u[7]) << 8);
    unsigned long long tail = 0;
    for (int i = 7; i >= 0; --i) tail = (tail << 8) | u[8 + i];
    char buf[64];
    snprintf(buf, sizeof(buf), "%08X-%04X-%04X-%16llX", unsigned(data1), data2, data3, tail);
    return buf;
}

void SaveMachineID(IvraSettingsStore& settings, const std::string& identity) {
    s_log.Normal("Saving machine ID '%s'", identity.c_str());
    Store(settings, kMachineIdKey, QString::fromStdString(identity));
}

std::string LoadMachineID(IvraSettingsStore& settings) {
    const std::string id = Stored(settings, kMachineIdKey).toString().toStdString();
    if (id.empty()) {
        s_log.Normal(L"Previously saved machine ID was not found.");
    } else {
        s_log.Normal("Loaded previously saved machine ID '%s'", id.c_str());
    }
    return id;
}

std::string GetRegistryMachineGuid() {
    const Ivra::Utility::Ivra_RegistrySettings reader(
        QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography"));
    const std::string guid = reader.value(QStringLiteral("MachineGuid")).toString().toStdString();
    if (guid.empty()) {
        s_log.Normal(L"Local machine does not have a crypt ID in the registry.");
        return {};
    }
    const std::string id = HashAccountPassword(guid);
    s_log.Normal("Loaded machine crypt ID from registry '%s'", id.c_str());
    return id;
}

std::string GenerateRandomMachineID() {
    uint8_t uuid[16] = {};
    if (!Platform::random::Uuid(uuid)) Platform::random::Bytes(uuid, sizeof(uuid));
    const std::string id = HashAccountPassword(FormatMachineIdSource(uuid));
    s_log.Normal("Generated random machine ID:  '%s'", id.c_str());
    return id;
}

std::wstring CreateAnalyticsID() { return QString::fromStdString(Platform::random::TimeUuidText()).toStdWString(); }

void SaveAnalyticsID(IvraSettingsStore& settings, const std::wstring& identity) {
    Store(settings, kAnalyticsIdKey, QString::fromStdWString(identity));
}

std::wstring LoadAnalyticsID(IvraSettingsStore& settings) {
    const std::wstring id = Stored(settings, kAnalyticsIdKey).toString().toStdWString();
    if (id.empty()) {
        s_log.Normal(L"Previously saved analytics ID was not found.");
    } else {
        s_log.Normal(L"Loaded previously saved analytics ID '%ls'", id.c_str());
    }
    return id;
}
