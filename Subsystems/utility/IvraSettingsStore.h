// The program's settings: two INI stores (main "ivra" and "device-options") under one mutex, the
// machine policy read from "HKEY_LOCAL_MACHINE\SOFTWARE\Zaltor\Ivra Display", and the user's dark-mode
// and locale settings.
//
// Files: <roaming application data>/ivra/ivra.ini and .../ivra/device-options.ini, or the same under
// the program-data folder when the process runs as SYSTEM. Every write is synchronised to its file.
#pragma once

#include <QSettings>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Ivra::Utility {
class Ivra_RegistrySettings;
}

class IvraSettingsStore {
public:
    // 0 the main store, 1 the device-options store; any other value selects nothing.
    enum StoreId : int { MainStore = 0, DeviceOptionsStore = 1 };

    // The security identifier of the user at the console (wait in seconds), used when running as
    // SYSTEM to reach that user's registry.
    using ConsoleUserSidSource = std::function<std::wstring(int waitSeconds)>;

    // With GetSIDForCurrentConsoleUser as the console user's source, or with the source given.
    IvraSettingsStore();
    explicit IvraSettingsStore(ConsoleUserSidSource consoleUserSid);
    ~IvraSettingsStore();
    IvraSettingsStore(const IvraSettingsStore&) = delete;
    IvraSettingsStore& operator=(const IvraSettingsStore&) = delete;

    // Writes both stores to their files and releases them; later calls do nothing.
    void close();

    QVariant value(const StoreId& store, const QString& key, const QVariant& defaultValue = QVariant());
    void setValue(const StoreId& store, const QString& key, const QVariant& value);
    // When the key is absent: stores the default, writes the file and returns the default.
    QVariant valueOrInit(const StoreId& store, const QString& key, const QVariant& defaultValue);

    // A key group of the store applies to this thread's accesses until endGroup; the store stays locked
    // for other threads meanwhile. Prefer GroupGuard, which cannot leave the store locked.
    void beginGroup(const StoreId& store, const QString& group);
    void endGroup(const StoreId& store);

    // beginGroup for the life of the guard.
    class GroupGuard {
    public:
        GroupGuard(IvraSettingsStore& settings, const StoreId& store, const QString& group);
        ~GroupGuard();
        GroupGuard(const GroupGuard&) = delete;
        GroupGuard& operator=(const GroupGuard&) = delete;

    private:
        IvraSettingsStore& m_settings;
        StoreId m_store;
    };

    void reloadPolicy();
    std::wstring iniFilePath();

    bool& disableRDP() { return m_disableRDP; }
    bool& disableRDPProxy() { return m_disableRDPProxy; }
    bool& disableMorva() { return m_disableMorva; }
    bool& obfuscateCwCEmail() { return m_obfuscateCwCEmail; }
    bool& disableCwC() { return m_disableCwC; }
    bool& disableFileTransfer() { return m_disableFileTransfer; }
    bool& disableClipboardSync() { return m_disableClipboardSync; }
    bool& disableSecureRemoteLogin() { return m_disableSecureRemoteLogin; }
    bool& disablePreventSleep() { return m_disablePreventSleep; }
    bool& disableConnectionPreventSleep() { return m_disableConnectionPreventSleep; }

    bool isOsUsingDarkmode();
    QString currentLocale();

    // Machine policy, false unless the policy sets them. The controller reads the three flags without
    // accessors directly.
    bool m_disableRDP = false;
    bool m_disableRDPProxy = false;
    bool m_disableMorva = false;
    bool m_disableFirewallCheck = false;
    bool m_disableAnalyticsPrompt = false;
    bool m_disableAutoUpdate = false;
    bool m_obfuscateCwCEmail = false;
    bool m_disableCwC = false;
    bool m_disableFileTransfer = false;
    bool m_disableClipboardSync = false;
    bool m_disableSecureRemoteLogin = false;
    bool m_disablePreventSleep = false;
    bool m_disableConnectionPreventSleep = false;

private:
    QSettings* select(const StoreId& store);
    void loadPolicy();
    bool readPolicyBool(const QString& name, bool defaultValue);
    std::wstring userKeyRoot();
    QVariant readUserValue(const std::wstring& subKey, const QString& name);

    ConsoleUserSidSource m_consoleUserSid;
    bool m_runningAsSystem = false;
    std::unique_ptr<QSettings> m_main;
    std::unique_ptr<QSettings> m_deviceOptions;
    std::recursive_mutex m_mutex;
    std::unique_ptr<Ivra::Utility::Ivra_RegistrySettings> m_policyReader;
    // The thread inside a group and how deep, so that a stray endGroup never unlocks what it does not hold.
    std::thread::id m_groupThread;
    int m_groupDepth[2] = {0, 0};
};
