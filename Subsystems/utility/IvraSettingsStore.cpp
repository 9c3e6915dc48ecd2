#include "Subsystems/utility/IvraSettingsStore.h"
#include "Subsystems/utility/Ivra_Process.h"

#include "Platform/paths/paths.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_ProcessIdentity.h"
#include "Subsystems/utility/Ivra_RegistrySettings.h"

#include <atomic>

namespace {

const Ivra::Logger::UnitLog s_log{L"systemState"};

const QString kPolicyKey = QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Zaltor\\Ivra Display");

std::unique_ptr<QSettings> MakeStore(const std::string& folder, const char* application) {
    const QString path = QString::fromStdString(folder + "/ivra/" + application + ".ini");
    auto store = std::make_unique<QSettings>(path, QSettings::IniFormat);
    store->setFallbacksEnabled(false);
    return store;
}

}  // namespace

IvraSettingsStore::IvraSettingsStore()
    : IvraSettingsStore([](int waitSeconds) { return Ivra::Utility::GetSIDForCurrentConsoleUser(waitSeconds); }) {}

IvraSettingsStore::IvraSettingsStore(ConsoleUserSidSource consoleUserSid) : m_consoleUserSid(std::move(consoleUserSid)) {
    m_runningAsSystem = Ivra_Process::IsUserSystem();
    const std::string folder = m_runningAsSystem ? Platform::paths::ProgramData() : Platform::paths::RoamingAppData();
    m_main = MakeStore(folder, "ivra");
    m_deviceOptions = MakeStore(folder, "device-options");
    loadPolicy();
}

IvraSettingsStore::~IvraSettingsStore() { close(); }

void IvraSettingsStore::close() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_main) m_main->sync();
    if (m_deviceOptions) m_deviceOptions->sync();
    m_main.reset();
    m_deviceOptions.reset();
    m_policyReader.reset();
}

QSettings* IvraSettingsStore::select(const StoreId& store) {
    switch (int(store)) {
        case MainStore: return m_main.get();
        case DeviceOptionsStore: return m_deviceOptions.get();
        default: return nullptr;
    }
}

QVariant IvraSettingsStore::value(const StoreId& store, const QString& key, const QVariant& defaultValue) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    QSettings* s = select(store);
    if (!s) return QVariant();
    return s->value(key, defaultValue);
}

void IvraSettingsStore::setValue(const StoreId& store, const QString& key, const QVariant& value) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    QSettings* s = select(store);
    if (!s) return;
    s->setValue(key, value);
    s->sync();
}

QVariant IvraSettingsStore::valueOrInit(const StoreId& store, const QString& key, const QVariant& defaultValue) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    QSettings* s = select(store);
    if (!s) return QVariant();
    if (!s->contains(key)) {
        s->setValue(key, defaultValue);
        s->sync();
        return defaultValue;
    }
    return s->value(key);
}

void IvraSettingsStore::beginGroup(const StoreId& store, const QString& group) {
    const int id = int(store);
    if (id != MainStore && id != DeviceOptionsStore) return;
    m_mutex.lock();  // held until the matching endGroup
    QSettings* s = select(store);
    if (!s) {
        m_mutex.unlock();
        return;
    }
    s->beginGroup(group);
    m_groupThread = std::this_thread::get_id();
    ++m_groupDepth[id];
}

void IvraSettingsStore::endGroup(const StoreId& store) {
    const int id = int(store);
    if (id != MainStore && id != DeviceOptionsStore) return;
    m_mutex.lock();
    const bool inGroup = m_groupThread == std::this_thread::get_id() && m_groupDepth[id] > 0;
    if (inGroup) {
        if (QSettings* s = select(store)) s->endGroup();
        --m_groupDepth[id];
        if (m_groupDepth[0] == 0 && m_groupDepth[1] == 0) m_groupThread = std::thread::id();
        m_mutex.unlock();  // the lock of the matching beginGroup
    }
    m_mutex.unlock();
}

IvraSettingsStore::GroupGuard::GroupGuard(IvraSettingsStore& settings, const StoreId& store, const QString& group)
    : m_settings(settings), m_store(store) {
    m_settings.beginGroup(m_store, group);
}

IvraSettingsStore::GroupGuard::~GroupGuard() { m_settings.endGroup(m_store); }

void IvraSettingsStore::reloadPolicy() { loadPolicy(); }

std::wstring IvraSettingsStore::iniFilePath() {
    const std::string folder = m_runningAsSystem ? Platform::paths::ProgramData() : Platform::paths::RoamingAppData();
    if (folder.empty()) return {};
    return QString::fromStdString(folder + "/ivra/ivra.ini").toStdWString();
}

void IvraSettingsStore::loadPolicy() {
    s_log.Normal(L"Loading Ivra Registry Settings located at [%ls]", kPolicyKey.toStdWString().c_str());
    m_policyReader = std::make_unique<Ivra::Utility::Ivra_RegistrySettings>(kPolicyKey);
    switch (m_policyReader->status()) {
        case QSettings::NoError:
            m_disableRDP = readPolicyBool(QStringLiteral("DisableRDP"), false);
            m_disableRDPProxy = readPolicyBool(QStringLiteral("DisableRDPProxy"), false);
            m_disableMorva = readPolicyBool(QStringLiteral("DisableMorva"), false);
            m_disableFirewallCheck = readPolicyBool(QStringLiteral("DisableFirewallCheck"), false);
            m_disableAnalyticsPrompt = readPolicyBool(QStringLiteral("DisableAnalyticsPrompt"), false);
            m_disableAutoUpdate = readPolicyBool(QStringLiteral("DisableAutoUpdate"), false);
            m_obfuscateCwCEmail = readPolicyBool(QStringLiteral("ObfuscateCwCEmail"), false);
            m_disableCwC = readPolicyBool(QStringLiteral("DisableCwC"), false);
            m_disableFileTransfer = readPolicyBool(QStringLiteral("DisableFileTransfer"), false);
            m_disableClipboardSync = readPolicyBool(QStringLiteral("DisableClipboardSync"), false);
            m_disableSecureRemoteLogin = readPolicyBool(QStringLiteral("DisableSecureRemoteLogin"), false);
            m_disablePreventSleep = readPolicyBool(QStringLiteral("DisablePreventSleep"), false);
            m_disableConnectionPreventSleep = readPolicyBool(QStringLiteral("DisableConnectionPreventSleep"), false);
            break;
        case QSettings::AccessError:
            s_log.Normal(L"Access error: Insufficient permissions to read registry settings.");
            break;
        case QSettings::FormatError:
            s_log.Normal(L"Format error: Registry format is invalid.");
            break;
        default:
            s_log.Normal(L"Unknown error accessing registry settings.");
            break;
    }
    m_policyReader.reset();
}

bool IvraSettingsStore::readPolicyBool(const QString& name, bool defaultValue) {
    const std::wstring wname = name.toStdWString();
    if (m_policyReader && m_policyReader->contains(name)) {
        const bool value = m_policyReader->value(name).toBool();
        s_log.Normal(L"Registry Setting [%ls] is [%s]", wname.c_str(), value ? "TRUE" : "FALSE");
        return value;
    }
    s_log.Normal(L"Registry Setting [%ls] not found. Using default value [%s]", wname.c_str(),
                 defaultValue ? "TRUE" : "FALSE");
    return defaultValue;
}

// Empty when running as SYSTEM and no user is at the console: there is then no user key to read.
std::wstring IvraSettingsStore::userKeyRoot() {
    if (!m_runningAsSystem) return L"HKEY_CURRENT_USER";
    const std::wstring sid = m_consoleUserSid ? m_consoleUserSid(3) : std::wstring();
    return sid.empty() ? std::wstring() : L"HKEY_USERS\\" + sid;
}

QVariant IvraSettingsStore::readUserValue(const std::wstring& subKey, const QString& name) {
    const std::wstring root = userKeyRoot();
    if (root.empty()) return QVariant();
    const Ivra::Utility::Ivra_RegistrySettings reader(QString::fromStdWString(root + subKey));
    return reader.value(name);
}

bool IvraSettingsStore::isOsUsingDarkmode() {
    s_log.Normal(L"isOsUsingDarkmode()");
    const QString text = readUserValue(L"\\Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                                       QStringLiteral("AppsUseLightTheme"))
                             .toString();
    s_log.Normal(L"AppsUseLightTheme = '%ls'", text.toStdWString().c_str());
    bool zero = false;
    if (text.startsWith(QLatin1Char('0'))) {
        bool ok = false;
        zero = text.toInt(&ok) == 0 && ok;
    }
    if (text == QLatin1String("false") || zero) {
        s_log.Normal(L"DarkModeIsOn:  Yes, based on registry.");
        return true;
    }
    s_log.Normal(L"DarkModeIsOn:  No, based on registry.");
    return false;
}

QString IvraSettingsStore::currentLocale() {
    s_log.Normal(L"currentLocale()");
    const QString locale = readUserValue(L"\\Control Panel\\International", QStringLiteral("localeName")).toString();
    if (!locale.isEmpty()) {
        setValue(MainStore, QStringLiteral("Locale"), locale);
        s_log.Normal(L"Locale set to '%ls'", locale.toStdWString().c_str());
        return locale;
    }
    const QString cached = value(MainStore, QStringLiteral("Locale")).toString();
    if (!cached.isEmpty()) {
        s_log.Normal(L"Unable to get localization from registry. Using cached value from ini file.");
        return cached;
    }
    s_log.Normal(L"Unable to get localization from registry or ini. Defaulting to english.");
    return QStringLiteral("en-us");
}
